// Decoding for the aggregator stand-in: a stream decoder that cuts length-prefixed binary
// buffers out of a byte stream however it was split across reads, a datagram decoder that
// tells binary buffers from text lines, and the one-line form printed for each point.
// Thread-compatible.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "telemetry/wire_format.h"

namespace nv::standin {

using telemetry::DecodedObservation;

class StreamDecoder {
 public:
  // Adds bytes read from the stream and appends the points of every buffer completed by
  // them. Returns an error once the stream is malformed (the connection should be dropped).
  Error Feed(std::span<const uint8_t> data, std::vector<DecodedObservation>& out);
  // Bytes held back for an incomplete buffer.
  size_t pending() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
};

// Decodes one datagram: a binary buffer when its first two bytes announce its own length,
// else text lines.
Error DecodeDatagram(std::span<const uint8_t> data, std::vector<DecodedObservation>& out);

// "host=<id> ts=<seconds or -> <name> <value> <type letter>"; times print in nanoseconds.
std::string FormatPoint(const DecodedObservation& o);

}  // namespace nv::standin
