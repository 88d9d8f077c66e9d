// The queue of query samples on their way to the backend: filled by the sample capture
// (off-host) or the sniffer link (on-host), read by the explainer or the sample sender.
// Ownership passes with the sample.
#pragma once

#include <memory>

#include "api/records.h"
#include "core/chan.h"

namespace nv::analytics {

using QuerySamplePtr = std::unique_ptr<api::QuerySample>;
using QuerySampleQueue = Chan<QuerySamplePtr>;
inline constexpr size_t kQuerySampleQueueCapacity = 256;

}  // namespace nv::analytics
