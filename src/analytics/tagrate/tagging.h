// The process-wide query-tagging switch (option disable-tagging). It starts from the option
// and can be turned off while the agent runs (the high-tag-rate guard does so); once off it
// stays off until restart. Thread-safe (an atomic).
#pragma once

namespace nv::analytics::tagrate {

// True once tagging is off.
bool TaggingDisabled();
void SetTaggingDisabled(bool disabled);

}  // namespace nv::analytics::tagrate
