// A small HTTP layer over a replaceable Transport: requests, responses with streamed bodies,
// and a Client that applies an overall time-out and refuses redirects. One process-wide
// transport (installed by NetSetup) serves every subsystem. Transports and clients are
// thread-safe; a Response and its body belong to one thread, except Cancel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace nv::net {

// Header fields in the order given; names compare case-insensitively.
class Headers {
 public:
  void Set(std::string name, std::string value);
  void Add(std::string name, std::string value);
  // The first value of `name`, or empty.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// A cancellation flag shared between a request and whoever may cancel it from another thread.
class CancelSignal {
 public:
  CancelSignal();
  void Cancel();
  bool cancelled() const;
  // Registers a wake-up callback run (once) by Cancel; runs at once if already cancelled.
  void OnCancel(std::function<void()> fn);

 private:
  struct State;
  std::shared_ptr<State> state_;
  friend class CurlTransport;
};

struct Request {
  std::string method = "GET";
  // Without user information: credentials go in `username` and `password`.
  std::string url;
  // Basic credentials for the target (decoded text, any characters); sent when `username` is
  // set. They never appear in errors or logs.
  std::optional<std::string> username;
  std::optional<std::string> password;
  Headers headers;
  std::string body;  // sent when non-empty
  // Overall time-out covering connect, headers and body; zero means none.
  std::chrono::milliseconds timeout{0};
  // Optional: cancels the request from another thread.
  std::shared_ptr<CancelSignal> cancel;
};

// A response body, read as it arrives.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to `max` bytes into `out` (replacing its contents); blocks until some arrive.
  // An empty `out` with no error means the end of the body.
  virtual Error Read(std::string& out, size_t max = 65536) = 0;
  // Stops the transfer; safe from any thread, also while another thread is in Read.
  virtual void Cancel() = 0;
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  Headers headers;
  // Declared body length; -1 when unknown (chunked, or decoded from gzip).
  int64_t content_length = -1;
  std::unique_ptr<Body> body;

  // Reads the rest of the body (at most `limit` bytes are kept; the rest is discarded).
  Result<std::string> ReadAll(size_t limit = SIZE_MAX);
  // Reads and discards the rest of the body.
  void Drain();
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request and returns once the response headers have arrived (the body streams
  // afterwards) or the request failed. Blocks.
  virtual Result<Response> RoundTrip(const Request& request) = 0;
};

// The process-wide transport (a direct, default transport until NetSetup installs one).
std::shared_ptr<Transport> DefaultTransport();
void SetDefaultTransport(std::shared_ptr<Transport> transport);

// An HTTP client: a transport (the process-wide one when null), an overall time-out and an
// optional redirect refusal. Copyable value.
class Client {
 public:
  Client() = default;
  Client(std::shared_ptr<Transport> transport, std::chrono::milliseconds timeout)
      : transport_(std::move(transport)), timeout_(timeout) {}

  // With a name, a redirect answer (301, 302, 303, 307, 308 with a Location) fails the request
  // with "<name> does not follow HTTP redirects".
  void RefuseRedirects(std::string name) { refuse_redirects_ = std::move(name); }
  std::chrono::milliseconds timeout() const { return timeout_; }
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

  // Sends the request. Errors read "<Method> \"<url>\": <cause>". A redirect error comes with
  // the response so that its body can be drained.
  struct Outcome {
    std::optional<Response> response;
    Error error;
  };
  Outcome Do(Request request) const;

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::milliseconds timeout_{0};
  std::string refuse_redirects_;
};

// The process-wide default client (60 s, the process-wide transport) as NetSetup left it.
Client DefaultClient();
void SetDefaultClient(Client client);

}  // namespace nv::net
