// The outcome of the sample filter chain for one execution: a small bit set that each filter
// refines in turn. Plain value; free to copy.
#pragma once

#include <cstdint>
#include <string>

namespace nv::analytics::samples {

class Result {
 public:
  static constexpr uint8_t kDrop = 0x01;         // no sample; ends the chain
  static constexpr uint8_t kSample = 0x02;       // take a sample
  static constexpr uint8_t kImportant = 0x04;    // worth a sample on its own merits
  static constexpr uint8_t kAudit = 0x08;        // counted against the audit budget
  static constexpr uint8_t kRateLimited = 0x10;  // a sample was withheld by the limit filter
  static constexpr uint8_t kUnimportant = 0x20;  // no text or no real duration

  constexpr Result() = default;
  constexpr explicit Result(uint8_t bits) : bits_(bits) {}

  constexpr uint8_t bits() const { return bits_; }
  constexpr Result With(uint8_t bits) const { return Result(static_cast<uint8_t>(bits_ | bits)); }
  constexpr Result Without(uint8_t bits) const {
    return Result(static_cast<uint8_t>(bits_ & ~bits));
  }

  constexpr bool Drop() const { return (bits_ & kDrop) != 0; }
  constexpr bool Sample() const { return (bits_ & kSample) != 0; }
  constexpr bool Important() const { return (bits_ & kImportant) != 0; }
  // UNIMPORTANT counts only while IMPORTANT is not set.
  constexpr bool Unimportant() const {
    return (bits_ & (kUnimportant | kImportant)) == kUnimportant;
  }
  // AUDIT counts only together with IMPORTANT.
  constexpr bool Audit() const { return (bits_ & (kAudit | kImportant)) == (kAudit | kImportant); }
  constexpr bool RateLimited() const { return (bits_ & kRateLimited) != 0; }

  // "[PASSTHROUGH]" for no bits, otherwise the names that count joined by "|" in brackets:
  // "[DROP|UNIMPORTANT]". Allocates; for logs and tests.
  std::string String() const;

  friend constexpr bool operator==(Result, Result) = default;

 private:
  uint8_t bits_ = 0;
};

}  // namespace nv::analytics::samples
