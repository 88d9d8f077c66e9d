#include "net/http.h"

#include <strings.h>

#include <mutex>

#include "core/gofmt.h"
#include "net/curl_transport.h"
#include "net/url.h"

namespace nv::net {
namespace {

std::mutex defaults_mu;

std::shared_ptr<Transport>& TransportSlot() {
  static std::shared_ptr<Transport> t;
  return t;
}

Client& ClientSlot() {
  static Client c(nullptr, std::chrono::seconds(60));
  return c;
}

// "GET" -> "Get", as error texts name the method.
std::string MethodWord(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); i++) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

}  // namespace

void Headers::Set(std::string name, std::string value) {
  std::erase_if(fields_,
                [&](const auto& f) { return strcasecmp(f.first.c_str(), name.c_str()) == 0; });
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return "";
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (f.first.size() == name.size() &&
        strncasecmp(f.first.data(), name.data(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

Result<std::string> Response::ReadAll(size_t limit) {
  std::string all, chunk;
  if (!body) return all;
  for (;;) {
    if (Error e = body->Read(chunk); !e.ok()) return e;
    if (chunk.empty()) return all;
    if (all.size() < limit) all.append(chunk, 0, std::min(chunk.size(), limit - all.size()));
  }
}

void Response::Drain() {
  if (!body) return;
  std::string chunk;
  while (body->Read(chunk).ok() && !chunk.empty()) {
  }
}

std::shared_ptr<Transport> DefaultTransport() {
  std::lock_guard lock(defaults_mu);
  auto& t = TransportSlot();
  if (!t) t = std::make_shared<CurlTransport>(TransportOptions{});
  return t;
}

void SetDefaultTransport(std::shared_ptr<Transport> transport) {
  std::lock_guard lock(defaults_mu);
  TransportSlot() = std::move(transport);
}

Client DefaultClient() {
  std::lock_guard lock(defaults_mu);
  return ClientSlot();
}

void SetDefaultClient(Client client) {
  std::lock_guard lock(defaults_mu);
  ClientSlot() = std::move(client);
}

Client::Outcome Client::Do(Request request) const {
  Outcome out;
  if (request.timeout.count() == 0) request.timeout = timeout_;
  auto transport = transport_ ? transport_ : DefaultTransport();
  std::string prefix = MethodWord(request.method) + " " + Quote(RedactUrl(request.url)) + ": ";
  auto r = transport->RoundTrip(request);
  if (!r) {
    out.error = r.error().Wrap(prefix);
    return out;
  }
  out.response = std::move(*r);
  int code = out.response->status_code;
  bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  if (!refuse_redirects_.empty() && redirect && out.response->headers.Has("Location")) {
    out.error = Error(prefix + refuse_redirects_ + " does not follow HTTP redirects");
  }
  return out;
}

}  // namespace nv::net
