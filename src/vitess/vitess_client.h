// The HTTP client of the monitored server's status endpoint (vtgate or vttablet) and the
// connector through which the connection loop reaches it. Every request runs inside the
// server's network namespace when the agent joined one. Thread-safe: one client may serve
// several tasks; Close may be called from another task while a stream is open.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/http.h"
#include "net/url.h"
#include "vitess/vitess_db.h"

namespace nv::vitess {

// Largest body or line accepted from the server; a larger one is an error, never unbounded
// memory. A busy vttablet's /debug/vars is a few MiB.
inline constexpr size_t kMaxBodyBytes = 32 << 20;
// JSON answers: deepest nesting (/debug/vars nests four levels) and most values kept. Of
// /debug/vars only the members the agent reads are kept (DebugVarsMemberRead).
inline constexpr int kMaxJsonDepth = 32;
inline constexpr size_t kMaxJsonValues = size_t{1} << 20;
inline constexpr size_t kMaxLineBytes = 16 << 20;
// Largest /debug/health answer read.
inline constexpr size_t kMaxHealthBytes = 64 << 10;
// The size of the stream reader's buffer.
inline constexpr size_t kStreamBufferBytes = 4096;

// Parses a server address: scheme http or https, a host and an explicit port (1..65534), user
// information allowed, no path, query or fragment.
Result<net::Url> ParseURL(std::string_view text);

// The URL in its text form, with a present password shown as "...." (or "..." when empty).
std::string UrlMaskPassword(const net::Url& url);

// An address as given (binding-http) for the log: a password is masked as by UrlMaskPassword;
// an address that does not parse, or holds an "@" outside its user information, has
// everything between its first ":" after "//" and its last "@" masked.
std::string MaskAddress(std::string_view address);

class VitessClient : public VitessDB {
 public:
  // NewVitessDB: trailing "/" removed, "http://" added when no scheme is given.
  static Result<std::shared_ptr<VitessClient>> New(std::string_view address);

  VitessClient(net::Url uri, std::shared_ptr<net::Transport> transport);
  ~VitessClient() override;

  void Close() override;
  Error JsonRequest(const std::string& path, nlohmann::json* target) override;
  void SetTimeout(std::chrono::nanoseconds timeout) override;
  Result<Stream> StreamRequest(const std::string& path) override;
  std::string String() const override;
  Result<std::string> StringRequest(const std::string& path) override;

  // The answer of /debug/health: status 200, or 500 when the server says why it is unhealthy.
  struct Health {
    int status = 0;
    std::string body;
  };
  // GETs /debug/health. A vttablet that is not serving answers 500 with "not ok: <reason>";
  // such an answer is returned (the server is reachable). Other statuses are errors as for
  // StringRequest; a body larger than kMaxHealthBytes is an error.
  Result<Health> HealthRequest();

 private:
  // `unhealthy_ok`: a 500 answer with a body is returned rather than refused.
  Result<net::Response> RawRequest(const std::string& path, bool unhealthy_ok = false);

  mutable std::mutex mu_;
  net::Url uri_;  // an empty host means closed
  std::shared_ptr<net::Transport> transport_;
  std::chrono::milliseconds timeout_{60000};
  std::function<void()> cancel_;
};

// The connector of the connection loop for this server kind.
class Driver {
 public:
  explicit Driver(std::string binding_http) : binding_http_(std::move(binding_http)) {}
  static std::string HostType() { return "vitess"; }
  // Connects and checks /debug/health: "ok" or "not ok" (status 200), or a 500 answer
  // "not ok: <reason>" (a vttablet that is not serving): all three mean a reachable server.
  Result<std::shared_ptr<VitessClient>> TryConnecting() const;

 private:
  std::string binding_http_;
};

}  // namespace nv::vitess
