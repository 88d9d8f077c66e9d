// The request routine shared by the backend API client and the security gateway client:
// JSON body, gzip, URL, headers, time-out, redirect refusal, status errors, JSON answers,
// byte counting and the unexpected-payload warning. Thread-safe (all state is passed in).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/source_location.h"
#include "net/http.h"

namespace nv::api {

// The HTTP answer of a call; its body has been read and closed when the call returns.
struct ApiResponse {
  int status_code = 0;
  std::string status;  // "200 OK"
  net::Headers headers;
};

// The outcome of a call: a response, an error, or both (an error status keeps its response).
struct ApiResult {
  std::optional<ApiResponse> response;
  Error error;
};

// Receives one warning line (the unexpected-payload warning) with the position of the code
// that reports it, so that a logger shows that position at level SOURCE, not its own. A
// function of the line alone is accepted too.
class WarnFunc {
 public:
  WarnFunc() = default;
  WarnFunc(std::nullptr_t) {}  // NOLINT: implicit, as for std::function
  template <class F>
  requires std::invocable<F&, const std::string&, SourceLocation> WarnFunc(F f)
      : fn_(std::move(f)) {}  // NOLINT: implicit, as for std::function
  template <class F>
  requires(std::invocable<F&, const std::string&> &&
           !std::invocable<F&, const std::string&, SourceLocation>)
      WarnFunc(F f)  // NOLINT: implicit, as for std::function
      : fn_([f = std::move(f)](const std::string& line, SourceLocation) mutable { f(line); }) {}

  void operator()(const std::string& line, SourceLocation where = SourceLocation::current()) const {
    fn_(line, where);
  }
  explicit operator bool() const { return static_cast<bool>(fn_); }

 private:
  std::function<void(const std::string&, SourceLocation)> fn_;
};

// A WarnFunc that writes to the process logger at WARN.
WarnFunc ProcessWarnLogger();

// What one kind of client brings to the routine.
struct RequestContext {
  std::string base_uri;  // e.g. "https://api.example.com"
  std::string version;   // "v2", "v1"
  const std::map<std::string, std::string>* headers = nullptr;
  net::Client http;
  bool read_only = false;
  int compression_level = -1;
  WarnFunc log;  // null: unexpected answers are drained silently
  // Whether the status error carries " [sending %d bytes]".
  bool status_with_bytes = true;
  // Counts one request and the body bytes it sent under the path's first segment; may be null.
  std::function<void(const std::string& segment, uint64_t bytes)> count;
};

// Decodes a JSON answer into the caller's result.
using Decoder = std::function<Error(const nlohmann::json&)>;

// The largest answer body decoded; a larger one is an error rather than a memory hazard.
inline constexpr size_t kMaxAnswerBytes = 16 << 20;

// The headers every client sends: JSON accepted, no caching, the bearer token and the
// client's user agent.
std::map<std::string, std::string> DefaultHeaders(const std::string& token,
                                                  const std::string& user_agent);

// Sends one request. `body` is JSON text already encoded (nullopt: no body). `decode` is null
// when no result is wanted. Blocks up to the HTTP client's time-out.
ApiResult DoRequest(const RequestContext& ctx, std::string_view method, std::string_view path,
                    const std::map<std::string, std::string>& query,
                    const std::optional<std::string>& body, const Decoder& decode);

// Standard URL query encoding of sorted parameters ("a=1&b=x+y").
std::string EncodeQuery(const std::map<std::string, std::string>& query);

// The text between the leading "/" and the next "/" ("hosts" for "/hosts/1/variables"), or "_".
std::string FirstSegment(std::string_view path);

// Decoders with the JSON reader's type errors.
Error DecodeStringMap(const nlohmann::json& j, std::map<std::string, std::string>& out);
Error DecodeIntMap(const nlohmann::json& j, std::map<std::string, int64_t>& out);

}  // namespace nv::api
