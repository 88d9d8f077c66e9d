// Decoder of the sniffer's sample stream: the self-describing gob stream format of Go's
// encoding/gob (length-prefixed messages carrying type definitions once, then values).
// Record fields are matched by name onto api::QuerySample, so a peer with extra or missing
// fields still works; unknown fields of any type are skipped (non-nil interface values are
// refused). Every length, the type table and the nesting depth are bounded, and the message
// buffer is reused, so a record costs only the record itself. Not thread-safe: one decoder
// per connection.
//
// Usage:
//   SampleDecoder dec(source);
//   api::QuerySample s;
//   while (true) { Error err = dec.Next(s); if (!err.ok()) break; Use(s); }
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "core/error.h"
#include "core/result.h"

namespace nv::vitess::sniffer {

// Where the decoder reads its bytes.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes, waiting for at least one; 0 at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// A source over bytes held in memory (tests and fuzzing).
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view data, size_t chunk = SIZE_MAX)
      : data_(data), chunk_(chunk) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
  size_t chunk_;
};

struct GobLimits {
  size_t max_message = 1 << 20;       // bytes of one message
  size_t max_types = 256;             // type definitions per stream
  size_t max_type_bytes = 256 << 10;  // bytes of all type definitions together
  size_t max_elements = 4096;         // elements of a decoded list or map
  int max_depth = 32;                 // nesting of skipped values
};

class SampleDecoder {
 public:
  explicit SampleDecoder(ByteSource& in, GobLimits limits = {});

  // Reads type definitions up to the next record and decodes it into `out` (reset first).
  // At the end of the stream between messages the error is "EOF"; inside a message
  // "unexpected EOF"; a read error is passed on; anything malformed, over a limit or of an
  // incompatible type is an error starting "gob: ". After an error the stream is unusable.
  Error Next(api::QuerySample& out);

  // The wire type kinds; the first eight are the predefined type ids.
  enum class Kind : uint8_t {
    kNone = 0,
    kBool = 1,
    kInt = 2,
    kUint = 3,
    kFloat = 4,
    kBytes = 5,
    kString = 6,
    kComplex = 7,
    kInterface = 8,
    kArray,
    kSlice,
    kStruct,
    kMap,
    kEncoder,  // a type that encodes itself: a byte count and the bytes
  };

 private:
  struct Field {
    std::string name;
    int64_t id = 0;
  };
  struct Type {
    Kind kind = Kind::kNone;
    std::string name;
    int64_t elem = 0, key = 0, len = 0;
    std::vector<Field> fields;
  };
  class Buf;

  void ReadMessage(bool first);
  bool ReadStreamByte(uint8_t& b);
  void ReadStreamFull(char* dst, size_t n);
  void DefineType(Buf& b, int64_t id);
  const Type* Lookup(int64_t id) const;
  Kind KindOf(int64_t id) const;
  const std::vector<uint8_t>& Plan(int64_t id, int role);
  void DecodeRecord(Buf& b, int64_t id, api::QuerySample& out);
  void DecodeField(Buf& b, uint8_t target, int64_t id, api::QuerySample& out);
  // The compound fields: a list of texts or {ID, Message} structs, the explain error struct,
  // and the map of texts.
  void DecodeFailedRules(Buf& b, int64_t id, std::vector<api::RuleResult>& out);
  void DecodeExplainError(Buf& b, int64_t id, api::ExplainError& out);
  void DecodeInternal(Buf& b, std::map<std::string, std::string>& out);
  void Skip(Buf& b, int64_t id, int depth);

  ByteSource& in_;
  const GobLimits limits_;
  std::vector<char> inbuf_;
  size_t in_pos_ = 0, in_len_ = 0;
  std::string msg_;  // the current message, reused
  std::map<int64_t, Type> types_;
  size_t type_bytes_ = 0;
  std::map<int64_t, std::vector<uint8_t>> plans_;  // (id * 4 + role) -> target per wire field
};

}  // namespace nv::vitess::sniffer
