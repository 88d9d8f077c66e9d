// The records exchanged with the backend API, and their JSON form: exact member names and
// order, members left out when empty where marked, 64-bit identifiers as decimal strings where
// marked, byte fields as base64. Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/json_out.h"
#include "core/result.h"
#include "core/ts.h"

namespace nv::api {

struct AgentTaskStatus {
  std::string name, status, event;
  Ts ts = 0;
};

// Check-in body.
struct AgentStatus {
  int pid = 0;
  std::string version;
  Ts started = 0;
  std::string sha;
  Ts ts = 0;
  std::vector<AgentTaskStatus> tasks;
};

struct AgentFeature {
  std::string name, description, state, severity, state_extra;
  std::map<std::string, std::string> attributes;  // omitted when empty
  Ts ts = 0;
};

struct Event {
  Ts start = 0;
  std::string uuid;
  uint64_t host = 0;
  std::string type;
  std::string category;  // omitted when empty
  std::string group;
  std::string metric;
  double duration = 0;
  std::string level;
  double score = 0;
  uint64_t digest = 0;  // string form
  std::string message;
  std::string meta;
  std::string action;     // omitted when empty
  uint32_t alert = 0;     // omitted when empty
  bool internal = false;  // omitted when empty
  bool resolved = false;  // omitted when empty
};

struct Tag {
  std::string key, value;
};

struct TagsPayload {
  std::vector<Tag> additions;
  std::vector<std::string> removals;
};

// One option as reported to the API; an absent value is written as null.
struct ConfigElem {
  std::optional<std::string> value;
  std::string source;      // omitted when empty
  bool sensitive = false;  // omitted when empty
};

struct ConfigData {
  std::map<std::string, ConfigElem> elems;
};

// A new query digest.
struct Query {
  uint64_t id = 0;  // string form
  Ts created = 0;
  std::string type;
  std::string digest;
  std::map<std::string, std::vector<std::string>> tags;
};

struct RuleResult {
  std::string id;
  std::string message;  // omitted when empty
};

struct ExplainError {
  int code = 0;
  std::string code_str;
  std::string message;
};

struct QuerySample {
  uint64_t query = 0;  // string form
  std::string database, user, origin, application_name;
  uint64_t host = 0;
  Ts ts = 0;
  double latency = 0;
  std::string text;  // bytes, base64
  bool truncated = false;
  std::string sample_error;      // omitted when empty
  uint32_t sample_warnings = 0;  // omitted when empty
  nlohmann::json plan;           // omitted when null
  std::vector<RuleResult> failed_rules;
  std::optional<ExplainError> explain_error;    // omitted when absent
  std::string connection_id;                    // omitted when empty
  std::map<std::string, std::string> internal;  // never written
  std::string text_empty_reason;                // omitted when empty

  // Whether the sample may be explained: complete text, no sampling error.
  bool CanExplain() const { return !truncated && sample_error.empty() && !text.empty(); }
};

// A health assertion about the agent's environment.
struct Assert {
  uint64_t id = 0;
  uint64_t host = 0;
  uint32_t assert_type = 0;
  Ts check_ts = 0;
  uint32_t last_seen = 0;
  bool passed = false;
  uint8_t suppressed = 0;
  uint32_t user_suppressed = 0;
  std::string condition, message, severity;
  uint64_t objects_id = 0;  // omitted when empty
  std::string objects;      // any JSON text, omitted when empty
};

// Writers. Lists and maps that are empty are written as null (an unset list), except where a
// member is left out when empty.
void Write(JsonOut& o, const AgentTaskStatus& v);
void Write(JsonOut& o, const AgentStatus& v);
void Write(JsonOut& o, const AgentFeature& v);
void Write(JsonOut& o, const Event& v);
void Write(JsonOut& o, const Tag& v);
void Write(JsonOut& o, const TagsPayload& v);
void Write(JsonOut& o, const ConfigElem& v);
void Write(JsonOut& o, const ConfigData& v);
void Write(JsonOut& o, const Query& v);
void Write(JsonOut& o, const RuleResult& v);
void Write(JsonOut& o, const ExplainError& v);
void Write(JsonOut& o, const QuerySample& v);
void Write(JsonOut& o, const Assert& v);
inline void Write(JsonOut& o, const std::map<std::string, std::string>& v) {
  if (v.empty()) return o.Null();
  o.StringMap(v);
}
inline void Write(JsonOut& o, const std::string& v) { o.String(v); }

template <class T>
void Write(JsonOut& o, const std::vector<T>& v) {
  if (v.empty()) return o.Null();
  o.BeginArray();
  for (const auto& x : v) Write(o, x);
  o.EndArray();
}

// The compact JSON text of a value; the error of an unwritable value (NaN).
template <class T>
Result<std::string> ToJson(const T& v) {
  JsonOut o;
  Write(o, v);
  if (!o.error().ok()) return o.error();
  return o.Take();
}

}  // namespace nv::api
