/*
 * Carries one API call from JSON text to an ApiResult. DoRequest compresses the body, builds the
 * URL and headers, sends the request, turns a missing response or a status above 299 into an
 * error, then hands the parsed answer to the caller's decoder. The answer body is a stream that is
 * consumed once, so it is read either for the decoder or for the payload warning, and what remains
 * is drained. An error already set is kept when decoding fails too.
 */
#include "api/request.h"

#include "api/gzip.h"
#include "core/gofmt.h"
#include "core/json_parse.h"
#include "log/log.h"

namespace nv::api {
namespace {

std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // Unsigned, so a byte above 127 is a valid argument for isalnum and splits into two values of
    // 0 to 15: 0xC3 becomes %C3. A literal plus becomes %2B, which keeps it apart from an encoded
    // space.
    unsigned char c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

const char* JsonKind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

// Reads the rest of a body, keeping at most `keep` bytes; returns the full length.
size_t ReadCounting(net::Response& r, std::string& kept, size_t keep) {
  size_t total = 0;
  if (!r.body) return 0;
  std::string chunk;
  while (r.body->Read(chunk).ok() && !chunk.empty()) {
    total += chunk.size();
    // With keep at 50, chunks of 30 and 40 bytes leave 50 kept and return 70: reading goes on past
    // the limit to get the full length.
    if (kept.size() < keep) kept.append(chunk, 0, std::min(chunk.size(), keep - kept.size()));
  }
  return total;
}

// Reads the rest of a body into `text` up to `limit` bytes. A longer body is cancelled
// unread, `text` cleared, and true returned.
bool ReadBounded(net::Response& r, std::string& text, size_t limit) {
  if (!r.body) return false;
  std::string chunk;
  while (r.body->Read(chunk).ok() && !chunk.empty()) {
    // Tested before appending, so text does not grow past limit; a body of exactly limit bytes
    // still passes.
    if (text.size() + chunk.size() > limit) {
      r.body->Cancel();
      text.clear();
      return true;
    }
    text += chunk;
  }
  return false;
}

}  // namespace

WarnFunc ProcessWarnLogger() {
  // Taking both arguments selects the WarnFunc constructor that forwards the position, so the log
  // can show the place that raised the warning, not this lambda.
  return [](const std::string& line, SourceLocation where) {
    log::Warnf(log::Format("%s", where), line);
  };
}

std::string EncodeQuery(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::string FirstSegment(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string_view seg = path.substr(0, path.find('/'));
  return seg.empty() ? "_" : std::string(seg);
}

Error DecodeStringMap(const nlohmann::json& j, std::map<std::string, std::string>& out) {
  if (j.is_null()) return Error();
  if (!j.is_object()) {
    return Error(std::string("json: cannot unmarshal ") + JsonKind(j) +
                 " into Go value of type map[string]string");
  }
  for (const auto& [k, v] : j.items()) {
    // A null member is skipped: its key is not added, and an entry already in out keeps its value.
    if (v.is_null()) continue;
    if (!v.is_string()) {
      return Error(std::string("json: cannot unmarshal ") + JsonKind(v) +
                   " into Go value of type string");
    }
    out[k] = v.get<std::string>();
  }
  return Error();
}

Error DecodeIntMap(const nlohmann::json& j, std::map<std::string, int64_t>& out) {
  if (j.is_null()) return Error();
  if (!j.is_object()) {
    return Error(std::string("json: cannot unmarshal ") + JsonKind(j) +
                 " into Go value of type map[string]int");
  }
  for (const auto& [k, v] : j.items()) {
    if (v.is_null()) continue;
    if (v.is_number_integer()) {
      // The parser stores a non-negative integer as unsigned, so 9223372036854775808 arrives here
      // as an integer but does not fit an int64_t.
      if (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX) {
        return Error("json: cannot unmarshal number " + v.dump() + " into Go value of type int");
      }
      out[k] = v.get<int64_t>();
      continue;
    }
    if (v.is_number()) {
      return Error("json: cannot unmarshal number " + v.dump() + " into Go value of type int");
    }
    return Error(std::string("json: cannot unmarshal ") + JsonKind(v) +
                 " into Go value of type int");
  }
  return Error();
}

std::map<std::string, std::string> DefaultHeaders(const std::string& token,
                                                  const std::string& user_agent) {
  return {{"Accept", "application/json"},
          {"Cache-Control", "no-cache, no-store"},
          {"Pragma", "no-cache"},
          {"Authorization", "Bearer " + token},
          {"User-Agent", user_agent}};
}

ApiResult DoRequest(const RequestContext& ctx, std::string_view method, std::string_view path,
                    const std::map<std::string, std::string>& query,
                    const std::optional<std::string>& body, const Decoder& decode) {
  ApiResult out;
  // Read-only mode reports success without compressing, sending or counting anything. The method
  // is compared exactly, so "get" would be taken as a write.
  if (ctx.read_only && method != "GET" && method != "HEAD") {
    out.response = ApiResponse{200, "200 OK", {}};
    return out;
  }
  net::Request req;
  uint64_t bytes_sent = 0;
  // Presence decides, not length: an empty string is still compressed and sent.
  if (body) {
    auto gz = Gzip(*body, ctx.compression_level);
    if (!gz) {
      out.error = gz.error();
      return out;
    }
    req.body = std::move(*gz);
    // The compressed size, read while req still owns the body; req is moved into Do below.
    bytes_sent = req.body.size();
  }
  std::string q = EncodeQuery(query);
  req.method = std::string(method);
  req.url = Sprintf("%s/%s%s%s", ctx.base_uri, ctx.version, path, q.empty() ? "" : "?" + q);
  if (ctx.headers) {
    for (const auto& [k, v] : *ctx.headers) req.headers.Set(k, v);
  }
  req.headers.Set("Content-Type", "application/json");
  if (body) req.headers.Set("Content-Encoding", "gzip");

  auto sent = ctx.http.Do(std::move(req));
  out.error = sent.error;
  std::optional<net::Response>& resp = sent.response;
  // Keeps the rule that a result has a response, an error or both.
  if (!resp && out.error.ok()) out.error = Error("HTTP nil response");
  if (resp) out.response = ApiResponse{resp->status_code, resp->status, resp->headers};
  if (resp && out.error.ok() && resp->status_code > 299) {
    out.error = ctx.status_with_bytes
                    ? Errorf("HTTP Status Code: %s [sending %d bytes]", resp->status, bytes_sent)
                    : Error("HTTP Status Code: " + resp->status);
  }
  bool decoded = false;
  // This runs for an error status too, so the decoder still sees such an answer, though the status
  // error stays the one reported. An answer without a declared length is tried as well.
  if (resp && decode && resp->content_length != 0 && method != "HEAD") {
    decoded = true;
    std::string text;
    bool too_large = ReadBounded(*resp, text, kMaxAnswerBytes);
    Error derr;
    if (too_large) {
      derr = Errorf("answer too large to decode: more than %d bytes", kMaxAnswerBytes);
    } else if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
      // An empty answer is the end of input; it matters only when a length was declared.
      if (resp->content_length > 0) derr = Error("unexpected EOF");
    } else {
      // Bounded, and a syntax error names the position only: answers carry credentials.
      nlohmann::json doc;
      derr = ParseJson(text, doc);
      if (derr.ok()) derr = decode(doc);
    }
    if (!derr.ok() && out.error.ok()) out.error = derr;
  }
  if (ctx.count) ctx.count(FirstSegment(path), bytes_sent);
  if (resp) {
    // The warning is for a successful call whose body was not decoded; in the other cases the rest
    // of the body is just emptied.
    if (!out.error.ok() || decoded || !ctx.log) {
      resp->Drain();
    } else {
      std::string head;
      size_t total = ReadCounting(*resp, head, 50);
      if (total > 0) {
        for (char& c : head) {
          // Where char is signed, bytes above 127 are negative and caught by the first test,
          // elsewhere by the second, so the logged sample is printable ASCII.
          if (c < 32 || c > 126) c = '.';
        }
        ctx.log(Sprintf("%s %s unexpected payload[%d] %q", method, path, total, head));
      }
    }
  }
  return out;
}

}  // namespace nv::api
