// The server-neutral query event: one executed statement as the query analytics see it.
// A server's reader (src/vitess/querylog) turns its log lines into objects that implement
// this interface; the family statistics, the sample filter chain and the digest queue read
// only through it.
//
// Lifetime: the views returned by an event stay valid until the event is next changed. The
// pipeline reuses one event object per line (no allocation per statement), so a consumer that
// keeps anything beyond the call copies it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/clock.h"
#include "digest/tags.h"

namespace nv::analytics {

using digest::Tag;

class QueryEvent {
 public:
  virtual ~QueryEvent() = default;

  // "query", "execute", "fetch", ...; its first letter picks the family table.
  virtual std::string_view Action() const = 0;
  virtual uint64_t AffectedRows() const = 0;
  virtual std::string_view ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual std::string_view ConnectionId() const = 0;
  virtual std::string_view Database() const = 0;
  virtual std::string_view Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual Duration GetDuration() const = 0;  // "Duration" (the name is the core time type)
  // The error code; empty when the statement did not fail.
  virtual std::string_view Error() const = 0;
  virtual uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual Duration LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual std::string_view Origin() const = 0;
  // The family: digest::QueryId of the digest; 0 is no family.
  virtual uint64_t QueryID() const = 0;
  virtual uint64_t SentRows() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual std::span<const Tag> Tags() const = 0;
  virtual std::string_view Text() const = 0;
  virtual std::string_view TextEmptyReason() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual Time Timestamp() const = 0;
  virtual std::string_view User() const = 0;
  virtual std::string_view Verb() const = 0;
  virtual uint32_t Warnings() const = 0;

  // Optional extras of events that carry an explain plan (none of the query-log events do).
  virtual std::string_view Plan() const { return {}; }
};

}  // namespace nv::analytics
