// Where the sample capture hands each event's (family, digest) pair: the digest queue that
// sends every newly seen family's digest to the backend once.
#pragma once

#include <cstdint>
#include <string_view>

namespace nv::analytics {

enum class QueueStatus : uint8_t {
  kQueued = 1,   // newly queued for sending
  kIgnored = 2,  // empty input or already known
  kFull = 3,     // not queued: the queue is full (offered again the next time it is seen)
};

// Thread-safe: may be called from any task.
class DigestSink {
 public:
  virtual ~DigestSink() = default;
  virtual QueueStatus QueueQueryDigest(uint64_t id, std::string_view digest) = 0;
};

}  // namespace nv::analytics
