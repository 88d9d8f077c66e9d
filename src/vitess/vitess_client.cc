#include "vitess/vitess_client.h"

#include <algorithm>

#include "core/gofmt.h"
#include "core/json_parse.h"
#include "core/panic.h"
#include "log/log.h"
#include "net/curl_transport.h"
#include "procinspect/net_namespaces.h"
#include "vitess/identity.h"
#include "vitess/server_metrics.h"

namespace nv::vitess {
namespace {

// Undoes the namespace pinning on every way out of a scope.
class NamespaceScope {
 public:
  NamespaceScope() : restore_(procinspect::SetDefaultNetNamespace()) {}
  ~NamespaceScope() {
    if (restore_) restore_();
  }
  NamespaceScope(const NamespaceScope&) = delete;
  NamespaceScope& operator=(const NamespaceScope&) = delete;

 private:
  std::function<void()> restore_;
};

std::string UrlString(const net::Url& u, const std::optional<std::string>& password) {
  std::string out = u.scheme + "://";
  if (u.user) {
    out += *u.user;
    if (password) out += ":" + *password;
    out += "@";
  }
  out += u.host + u.path;
  if (!u.raw_query.empty()) out += "?" + u.raw_query;
  return out;
}

// The server gets a transport of its own, with the process-wide settings but its own
// connections: they may be made inside another network namespace and must never be reused
// from outside it. The server is always reached directly, never through the proxy: its
// requests carry its credentials.
std::shared_ptr<net::Transport> OwnTransport() {
  auto shared = net::DefaultTransport();
  if (auto* curl = dynamic_cast<net::CurlTransport*>(shared.get())) {
    net::TransportOptions options = curl->options();
    options.proxy = nullptr;
    options.dialer = net::Direct();
    return std::make_shared<net::CurlTransport>(std::move(options));
  }
  return shared;
}

class StreamLineReader : public LineReader {
 public:
  explicit StreamLineReader(std::shared_ptr<net::Response> response)
      : response_(std::move(response)) {}

  Result<std::string> ReadLine() override {
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl + 1);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size();
      if (buf_.size() > kMaxLineBytes) return Error("querylog line too long");
      if (Error e = response_->body->Read(chunk_, kStreamBufferBytes); !e.ok()) return e;
      if (chunk_.empty()) return Error("EOF");
      buf_ += chunk_;
    }
  }

  Error ReadChunk(std::string& out, size_t max) override {
    if (max == 0) max = 1;
    if (!buf_.empty()) {  // bytes a ReadLine left behind come first
      size_t n = std::min(max, buf_.size());
      out.assign(buf_, 0, n);
      buf_.erase(0, n);
      scanned_ = 0;
      return Error();
    }
    if (Error e = response_->body->Read(out, max); !e.ok()) return e;
    if (out.empty()) return Error("EOF");
    return Error();
  }

 private:
  std::shared_ptr<net::Response> response_;
  std::string buf_, chunk_;
  size_t scanned_ = 0;
};

}  // namespace

Result<net::Url> ParseURL(std::string_view text) {
  // Errors show the text with its password redacted: they reach the log and the backend.
  const std::string shown = net::RedactUrl(text);
  auto parsed = net::ParseUrl(text);
  if (!parsed || !parsed->opaque.empty())
    return Errorf("%q is not an URL: %v", shown, parsed ? Error() : parsed.error());
  const net::Url& u = *parsed;
  auto invalid = Errorf("invalid VT URL: %q", shown);
  if ((u.scheme != "http" && u.scheme != "https") || u.host.empty() || !u.path.empty() ||
      !u.raw_query.empty() || text.find('#') != std::string_view::npos ||
      text.find('?') != std::string_view::npos)
    return invalid;
  std::string host = u.Hostname(), port = u.Port();
  if (host.empty() || port.empty() || u.host.back() == ':') return invalid;
  bool digits = std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || port.size() > 5 || std::stoul(port) == 0 || std::stoul(port) >= 65535)
    return Errorf("invalid VT URL [port]: %q", shown);
  return u;
}

std::string UrlMaskPassword(const net::Url& url) {
  std::optional<std::string> pw = url.password;
  if (pw) pw = pw->empty() ? "..." : "....";
  return UrlString(url, pw);
}

std::string MaskAddress(std::string_view address) {
  // A second "@" means an unencoded one in the password, which the parser would misplace;
  // an "@" left outside the user information means the same ("u:12/ab@h:1" parses as the
  // host "u:12").
  auto u = net::ParseUrl(address);
  const size_t at = address.find('@');
  if (u && u->opaque.empty() && at == address.rfind('@') &&
      (at == std::string_view::npos || u->user)) {
    return UrlMaskPassword(*u);
  }
  return net::RedactUrl(address);
}

Result<std::shared_ptr<VitessClient>> VitessClient::New(std::string_view address) {
  NamespaceScope ns;
  std::string a(address);
  while (!a.empty() && a.back() == '/') a.pop_back();
  if (a.find("://") == std::string::npos) a = "http://" + a;
  auto u = ParseURL(a);
  if (!u) return u.error();
  return std::make_shared<VitessClient>(*u, OwnTransport());
}

VitessClient::VitessClient(net::Url uri, std::shared_ptr<net::Transport> transport)
    : uri_(std::move(uri)), transport_(std::move(transport)) {}

VitessClient::~VitessClient() { Close(); }

void VitessClient::Close() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    uri_.host.clear();
    cancel = std::move(cancel_);
    cancel_ = nullptr;
    transport_.reset();
  }
  if (cancel) cancel();
}

void VitessClient::SetTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard lock(mu_);
  timeout_ = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
}

std::string VitessClient::String() const {
  std::lock_guard lock(mu_);
  if (uri_.host.empty()) throw Panic("String(): access to uninitialized intVitessDB");
  return UrlMaskPassword(uri_);
}

Result<net::Response> VitessClient::RawRequest(const std::string& path, bool unhealthy_ok) {
  net::Url u;
  std::shared_ptr<net::Transport> transport;
  std::chrono::milliseconds timeout;
  {
    std::lock_guard lock(mu_);
    // A request on a closed client only happens while the agent stops: an error ends the
    // caller's work quietly.
    if (uri_.host.empty() || !transport_)
      return Error("rawRequest: access to closed/uninitialized intVitessDB");
    u = uri_;
    transport = transport_;
    timeout = timeout_;
  }
  u.path = path;
  net::Client client(transport, timeout);
  net::Request req;
  // The credentials travel apart from the URL, decoded: a password may hold any character.
  req.url =
      UrlString(net::Url{u.scheme, std::nullopt, std::nullopt, u.host, "", u.path, u.raw_query},
                std::nullopt);
  req.username = u.user;
  req.password = u.password;
  auto out = client.Do(std::move(req));
  if (!out.error.ok()) return out.error;
  if (!out.response) return Error("null response");
  net::Response& r = *out.response;
  int code = r.status_code;
  if ((code == 301 || code == 302 || code == 303 || code == 307 || code == 308) &&
      r.headers.Has("Location")) {
    if (r.body) r.body->Cancel();
    return Errorf("Get %q: HTTP redirects attempted", UrlMaskPassword(u));
  }
  const bool unhealthy = unhealthy_ok && code == 500 && r.body && r.content_length != 0;
  if (code != 200 && !unhealthy) {
    if (r.body) r.body->Cancel();
    return Errorf("HTTP %d", code);
  }
  if (!r.body || r.content_length == 0) return Error("empty body");
  return std::move(r);
}

namespace {

// The whole body, read no further than `limit`: a larger answer is refused without being read
// to its end.
Result<std::string> ReadBody(net::Response& r, size_t limit) {
  std::string body, chunk;
  for (;;) {
    if (Error e = r.body->Read(chunk); !e.ok()) return e;
    if (chunk.empty()) break;
    if (body.size() + chunk.size() > limit) {
      r.body->Cancel();
      return Errorf("response body larger than %d bytes", limit);
    }
    body += chunk;
  }
  return body;
}

// A 500 answer of /debug/health that names why the server is unhealthy.
bool UnhealthyAnswer(const VitessClient::Health& h) {
  if (h.status != 500) return false;
  std::string_view b = h.body;
  if (b.ends_with('\n')) b.remove_suffix(1);
  return b == "not ok" || b.starts_with("not ok:");
}

// The health answer as logged: its first line, at most 200 bytes.
std::string HealthText(const std::string& body) {
  std::string s = body.substr(0, body.find('\n'));
  if (s.size() > 200) s = s.substr(0, 200) + "...";
  return s;
}

}  // namespace

Result<std::string> VitessClient::StringRequest(const std::string& path) {
  NamespaceScope ns;
  auto r = RawRequest(path);
  if (!r) return r.error();
  return ReadBody(*r, kMaxBodyBytes);
}

Result<VitessClient::Health> VitessClient::HealthRequest() {
  NamespaceScope ns;
  auto r = RawRequest("/debug/health", true);
  if (!r) return r.error();
  Health h;
  h.status = r->status_code;
  auto body = ReadBody(*r, kMaxHealthBytes);
  if (!body) return body.error();
  h.body = std::move(*body);
  if (h.status != 200 && !UnhealthyAnswer(h)) return Errorf("HTTP %d", h.status);
  return h;
}

Error VitessClient::JsonRequest(const std::string& path, nlohmann::json* target) {
  if (target == nullptr) throw Panic("JsonRequest: nil target");
  auto body = StringRequest(path);
  if (!body) return body.error();
  JsonParseLimits limits;
  limits.max_depth = kMaxJsonDepth;
  limits.max_values = kMaxJsonValues;
  if (path == "/debug/vars") limits.keep_member = DebugVarsMemberRead;
  nlohmann::json doc;
  Error e = ParseJson(*body, doc, limits);
  *target = std::move(doc);
  return e;
}

Result<Stream> VitessClient::StreamRequest(const std::string& path) {
  NamespaceScope ns;
  auto r = RawRequest(path);
  if (!r) return r.error();
  auto response = std::make_shared<net::Response>(std::move(*r));
  Stream s;
  s.reader = std::make_unique<StreamLineReader>(response);
  std::weak_ptr<net::Response> weak = response;
  auto cancel = [weak] {
    if (auto resp = weak.lock(); resp && resp->body) resp->body->Cancel();
  };
  s.cancel = cancel;
  {
    std::lock_guard lock(mu_);
    cancel_ = cancel;
  }
  return s;
}

Result<std::shared_ptr<VitessClient>> Driver::TryConnecting() const {
  auto db = VitessClient::New(binding_http_);
  if (!db) return db.error();
  log::Debugf("trying credentials: %s", Quote((*db)->String()));
  auto health = (*db)->HealthRequest();
  if (!health) {
    (*db)->Close();
    return health.error();
  }
  const std::string& body = health->body;
  if (health->status == 200 && (body == "ok" || body == "not ok")) {
    log::Printf("connected to VT on %s [%s]", (*db)->String(), body);
    return *db;
  }
  if (UnhealthyAnswer(*health)) {
    // Reachable but unhealthy (a tablet that is not serving): monitored all the same.
    log::Printf("connected to VT on %s [%s]", (*db)->String(), HealthText(body));
    return *db;
  }
  (*db)->Close();
  return Errorf("VT /debug/health: expected 'ok' or 'not ok' and got %q", body);
}

}  // namespace nv::vitess
