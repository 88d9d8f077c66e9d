/*
 * Turns API records into JSON through one Write overload per record type. Each overload opens an
 * object, emits members in the order of its statements and closes the object, so moving a line
 * changes the bytes sent. Nested records and lists go back through Write, where the vector
 * template in records.h writes null for an empty list. Nothing is returned: an unwritable float
 * leaves its error in the JsonOut, and ToJson checks for it once the whole record is written.
 */
#include "api/records.h"

namespace nv::api {

void Write(JsonOut& o, const AgentTaskStatus& v) {
  o.BeginObject();
  o.Key("name"), o.String(v.name);
  o.Key("status"), o.String(v.status);
  o.Key("event"), o.String(v.event);
  o.Key("ts"), o.Uint(v.ts);
  o.EndObject();
}

void Write(JsonOut& o, const AgentStatus& v) {
  o.BeginObject();
  o.Key("pid"), o.Int(v.pid);
  o.Key("version"), o.String(v.version);
  o.Key("started"), o.Uint(v.started);
  o.Key("sha"), o.String(v.sha);
  o.Key("ts"), o.Uint(v.ts);
  o.Key("tasks"), Write(o, v.tasks);
  o.EndObject();
}

void Write(JsonOut& o, const AgentFeature& v) {
  o.BeginObject();
  o.Key("name"), o.String(v.name);
  o.Key("description"), o.String(v.description);
  o.Key("state"), o.String(v.state);
  o.Key("severity"), o.String(v.severity);
  o.Key("extra"), o.String(v.state_extra);
  // The comma operator keeps name and value in one statement, so the if governs both. Split in two
  // without braces, the value would be written even when its name is left out.
  if (!v.attributes.empty()) o.Key("attributes"), o.StringMap(v.attributes);
  o.Key("ts"), o.Uint(v.ts);
  o.EndObject();
}

void Write(JsonOut& o, const Event& v) {
  o.BeginObject();
  o.Key("start"), o.Uint(v.start);
  o.Key("uuid"), o.String(v.uuid);
  o.Key("host"), o.Uint(v.host);
  o.Key("type"), o.String(v.type);
  if (!v.category.empty()) o.Key("category"), o.String(v.category);
  o.Key("group"), o.String(v.group);
  o.Key("metric"), o.String(v.metric);
  o.Key("duration"), o.Float(v.duration);
  o.Key("level"), o.String(v.level);
  o.Key("score"), o.Float(v.score);
  // A string, since a reader that holds numbers as doubles is exact only up to 2^53;
  // 18446744073709551615 would lose digits.
  o.Key("digest"), o.UintAsString(v.digest);
  o.Key("message"), o.String(v.message);
  o.Key("meta"), o.String(v.meta);
  if (!v.action.empty()) o.Key("action"), o.String(v.action);
  if (v.alert != 0) o.Key("alert"), o.Uint(v.alert);
  if (v.internal) o.Key("internal"), o.Bool(true);
  if (v.resolved) o.Key("resolved"), o.Bool(true);
  o.EndObject();
}

void Write(JsonOut& o, const Tag& v) {
  o.BeginObject();
  o.Key("key"), o.String(v.key);
  o.Key("value"), o.String(v.value);
  o.EndObject();
}

void Write(JsonOut& o, const TagsPayload& v) {
  o.BeginObject();
  o.Key("additions"), Write(o, v.additions);
  o.Key("removals"), Write(o, v.removals);
  o.EndObject();
}

void Write(JsonOut& o, const ConfigElem& v) {
  o.BeginObject();
  o.Key("value");
  // A present but empty value is written as "", which keeps it distinct from the null of an absent
  // one.
  if (v.value) {
    o.String(*v.value);
  } else {
    o.Null();
  }
  if (!v.source.empty()) o.Key("source"), o.String(v.source);
  if (v.sensitive) o.Key("sensitive"), o.Bool(true);
  o.EndObject();
}

void Write(JsonOut& o, const ConfigData& v) {
  o.BeginObject();
  o.Key("Elems");
  // An empty map gives {"Elems":null}, not {"Elems":{}}.
  if (v.elems.empty()) {
    o.Null();
  } else {
    o.BeginObject();
    for (const auto& [name, elem] : v.elems) o.Key(name), Write(o, elem);
    o.EndObject();
  }
  o.EndObject();
}

void Write(JsonOut& o, const Query& v) {
  o.BeginObject();
  o.Key("id"), o.UintAsString(v.id);
  o.Key("created"), o.Uint(v.created);
  o.Key("type"), o.String(v.type);
  o.Key("digest"), o.String(v.digest);
  o.Key("tags");
  if (v.tags.empty()) {
    o.Null();
  } else {
    o.BeginObject();
    // A tag with an empty value list is written as null through the vector template, as in
    // {"app":null}.
    for (const auto& [name, values] : v.tags) o.Key(name), Write(o, values);
    o.EndObject();
  }
  o.EndObject();
}

void Write(JsonOut& o, const RuleResult& v) {
  o.BeginObject();
  o.Key("id"), o.String(v.id);
  if (!v.message.empty()) o.Key("message"), o.String(v.message);
  o.EndObject();
}

void Write(JsonOut& o, const ExplainError& v) {
  o.BeginObject();
  o.Key("code"), o.Int(v.code);
  o.Key("codeStr"), o.String(v.code_str);
  o.Key("message"), o.String(v.message);
  o.EndObject();
}

void Write(JsonOut& o, const QuerySample& v) {
  o.BeginObject();
  o.Key("query"), o.UintAsString(v.query);
  o.Key("db"), o.String(v.database);
  o.Key("user"), o.String(v.user);
  o.Key("origin"), o.String(v.origin);
  o.Key("applicationName"), o.String(v.application_name);
  o.Key("host"), o.Uint(v.host);
  o.Key("ts"), o.Uint(v.ts);
  o.Key("latency"), o.Float(v.latency);
  // Base64 carries the text byte for byte; String would replace invalid UTF-8 with U+FFFD.
  o.Key("text"), o.Bytes(v.text);
  o.Key("truncated"), o.Bool(v.truncated);
  if (!v.sample_error.empty()) o.Key("sampleerror"), o.String(v.sample_error);
  if (v.sample_warnings != 0) o.Key("samplewarnings"), o.Uint(v.sample_warnings);
  // Any writes numbers as 64-bit floats, so an integer above 2^53 in the plan may be rounded:
  // 9007199254740993 becomes 9007199254740992.
  if (!v.plan.is_null()) o.Key("plan"), o.Any(v.plan);
  o.Key("FailedRules"), Write(o, v.failed_rules);
  if (v.explain_error) o.Key("explainError"), Write(o, *v.explain_error);
  if (!v.connection_id.empty()) o.Key("connectionId"), o.String(v.connection_id);
  if (!v.text_empty_reason.empty()) o.Key("textEmptyReason"), o.String(v.text_empty_reason);
  o.EndObject();
}

void Write(JsonOut& o, const Assert& v) {
  o.BeginObject();
  o.Key("id"), o.Uint(v.id);
  o.Key("host"), o.Uint(v.host);
  o.Key("assertType"), o.Uint(v.assert_type);
  o.Key("checkTs"), o.Uint(v.check_ts);
  o.Key("lastSeen"), o.Uint(v.last_seen);
  o.Key("passed"), o.Bool(v.passed);
  // Uint widens the uint8_t, so 6 is written as a number and not as a character code.
  o.Key("suppressed"), o.Uint(v.suppressed);
  o.Key("userSuppressed"), o.Uint(v.user_suppressed);
  o.Key("condition"), o.String(v.condition);
  o.Key("message"), o.String(v.message);
  o.Key("severity"), o.String(v.severity);
  if (v.objects_id != 0) o.Key("objectsID"), o.Uint(v.objects_id);
  // Raw copies the text as is, so objects must already hold valid JSON or the whole record becomes
  // unreadable. The condition also keeps an empty string from being written as null.
  if (!v.objects.empty()) o.Key("objects"), o.Raw(v.objects);
  o.EndObject();
}

}  // namespace nv::api
