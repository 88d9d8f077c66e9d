/*
 * Runs HTTP requests over libcurl, one Transfer per request, and returns each answer once its
 * headers are in. RoundTrip checks the URL, then calls Start and AwaitHeaders in that order; the
 * body is pulled later through CurlBody, whose Read drives the same Transfer on. A transfer
 * advances only while a caller is inside AwaitHeaders or Read, where Step lets curl call back into
 * OpenSocket, OnHeader and OnData. New sockets come from the Dialer, and idle connections are kept
 * in Shared. CancelSignal lets another thread stop a transfer through a flag and a wake-up.
 */
#include "net/curl_transport.h"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/gofmt.h"
#include "log/log.h"
#include "net/address.h"

namespace nv::net {

using SteadyClock = std::chrono::steady_clock;

// Concurrent callers wait in call_once until the first has finished, so curl is set up whenever
// this returns. The CurlTransport constructor calls it before creating its caches.
void GlobalHttpInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_ALL);
  });
}

// The idle connections and TLS sessions of one transport, one cache per thread: libcurl does
// not support sharing connections between threads, and most requests of the agent come
// from a few long-lived tasks, each of which keeps its own connections warm.
struct CurlTransport::Shared {
  // Threads beyond this many make their requests without a cache (no reuse).
  static constexpr size_t kMaxThreadCaches = 64;

  // One share handle with the mutexes its callbacks take. curl holds a raw pointer to this object
  // as user data, so it must stay at one address: copying is deleted, and the map owns it through
  // a unique_ptr.
  struct Cache {
    CURLSH* share = nullptr;
    // Taken by libcurl around the cache; an answer read on another thread than the one
    // that sent the request returns its connection from there.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Cache() {
      share = curl_share_init();
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    // The easy handles using the share must be gone by now. Transfer sees to that: its destructor
    // body cleans up the handle before its reference to Shared is released.
    ~Cache() { curl_share_cleanup(share); }
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // The kind of data picks the mutex, so work on connections does not wait for work on TLS
    // sessions.
    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
      static_cast<Cache*>(user)->locks[data].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* user) {
      static_cast<Cache*>(user)->locks[data].unlock();
    }
  };

  // The calling thread's cache, or null when there are too many threads.
  CURLSH* ForThisThread() {
    // Guards the map, not the use of the handle returned. Entries stay until Shared is destroyed,
    // so the handle remains valid for a Transfer that holds a reference to Shared.
    std::lock_guard lock(mu);
    auto id = std::this_thread::get_id();
    auto it = caches.find(id);
    if (it == caches.end()) {
      // With 64 entries a 65th thread id gets null, and SetTransferOptions then sets no share; ids
      // already in the map keep their cache.
      if (caches.size() >= kMaxThreadCaches) return nullptr;
      it = caches.emplace(id, std::make_unique<Cache>()).first;
    }
    return it->second->share;
  }

  std::mutex mu;
  std::map<std::thread::id, std::unique_ptr<Cache>> caches;
};

struct CancelSignal::State {
  std::mutex mu;
  bool cancelled = false;
  // Functions waiting for a cancel; empty once cancelled is set, because Cancel takes them out
  // under the same lock.
  std::vector<std::function<void()>> fns;
};

CancelSignal::CancelSignal() : state_(std::make_shared<State>()) {}

void CancelSignal::Cancel() {
  // The functions run after the lock is released, so one of them may call cancelled() or
  // OnCancel() on this signal without a deadlock. A second Cancel finds the flag set and runs
  // nothing.
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    fns.swap(state_->fns);
  }
  for (auto& fn : fns) fn();
}

bool CancelSignal::cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

// Stores the function, or runs it at once in the calling thread if the cancel has already
// happened. Test and store share one lock, so a concurrent Cancel either finds the function in the
// list or has set the flag first; it is not missed.
void CancelSignal::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      state_->fns.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

namespace {

constexpr size_t kMaxBuffered = 1 << 20;

// One request in flight: its easy and multi handles and everything the callbacks touch.
class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<CurlTransport::Shared> shared, const TransportOptions& options)
      : shared_(std::move(shared)), options_(options) {}
  ~Transfer();

  Error Start(const Request& request, const Url& url);
  // Drives the transfer until the headers are complete or it ended.
  Error AwaitHeaders();
  Error Read(std::string& out, size_t max);
  void Cancel();

  int status_code = 0;
  std::string status;
  Headers headers;
  // -1 means unknown: no such header, an unreadable number, or a gzip answer.
  int64_t content_length = -1;

 private:
  static curl_socket_t OpenSocket(void* user, curlsocktype, curl_sockaddr*);
  // Tells curl that the socket from OpenSocket is already connected, so that it skips its own
  // connect.
  static int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }
  static size_t OnHeader(char* data, size_t size, size_t n, void* user);
  static size_t OnData(char* data, size_t size, size_t n, void* user);

  // One step: lets curl work, waits up to 100 ms for activity, checks the time-outs.
  // The address to connect to: the server's, or the proxy's with its credentials.
  Error ChooseRoute(const Url& url);
  // Connection, TLS and callback options.
  void SetTransferOptions(const Request& request);
  // Method, body and header lines.
  void SetRequestLines(const Request& request);
  void Step();
  void Fail(Error e);
  void CheckTimeouts();
  Error Outcome() const;

  std::shared_ptr<CurlTransport::Shared> shared_;
  const TransportOptions options_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  std::mutex wake_mu_;  // guards multi_ against a wake-up during clean-up
  curl_slist* header_list_ = nullptr;
  curl_slist* resolve_ = nullptr;
  std::string body_;
  std::string proxy_;
  std::string proxy_address_, proxy_user_, proxy_password_;
  char errbuf_[CURL_ERROR_SIZE] = {};

  // Dialing.
  std::shared_ptr<Dialer> dialer_;
  std::string dial_address_;
  std::string dial_error_;
  // Set by Cancel on whichever thread calls it, and read by the dialer, OnData and CheckTimeouts
  // on the driving thread.
  std::atomic<bool> cancelled_{false};
  // Stays empty when curl reuses an idle connection, since OpenSocket is not called then; the
  // handshake limit is not applied in that case.
  std::optional<SteadyClock::time_point> tcp_done_;
  bool uses_tls_ = false;

  // Progress.
  std::string uri_;
  std::chrono::milliseconds timeout_{0};
  std::optional<SteadyClock::time_point> deadline_;
  std::optional<SteadyClock::time_point> sending_since_;
  bool headers_done_ = false;
  bool gzip_ = false;
  bool done_ = false;
  bool paused_ = false;
  // True while easy_ is inside multi_, so that the destructor does not remove it again after Fail.
  bool attached_ = false;
  CURLcode rc_ = CURLE_OK;
  Error error_;  // our own failure (time-out, cancel), takes precedence over rc_
  std::string buf_;
};

Transfer::~Transfer() {
  // Keeps Cancel from waking multi_ during clean-up. The easy handle leaves the multi handle
  // before either is freed, and the two lists go last because curl keeps pointers to them instead
  // of copies.
  std::lock_guard lock(wake_mu_);
  if (attached_) curl_multi_remove_handle(multi_, easy_);
  if (easy_) curl_easy_cleanup(easy_);
  if (multi_) curl_multi_cleanup(multi_);
  multi_ = nullptr;
  curl_slist_free_all(header_list_);
  curl_slist_free_all(resolve_);
}

// Ignores the address curl offers and dials dial_address_. The dial blocks inside
// curl_multi_perform, where CheckTimeouts cannot run, so the deadline and the cancel flag are
// passed along. curl learns no more than CURL_SOCKET_BAD on failure; the real message waits in
// dial_error_ for Outcome.
curl_socket_t Transfer::OpenSocket(void* user, curlsocktype, curl_sockaddr*) {
  auto* t = static_cast<Transfer*>(user);
  DialControl control;
  control.deadline = t->deadline_;
  control.cancel = &t->cancelled_;
  auto conn = t->dialer_->Dial("tcp", t->dial_address_, control);
  if (!conn) {
    t->dial_error_ = conn.error().message();
    return CURL_SOCKET_BAD;
  }
  t->tcp_done_ = SteadyClock::now();
  return conn->Release();
}

// curl passes one complete header line per call. Each path returns the full size, because any
// other count would make curl abort the transfer.
size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after 1xx answers) starts the header set afresh.
    t->headers = Headers();
    t->content_length = -1;
    t->gzip_ = false;
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    t->status = std::string(rest);
    t->status_code = 0;
    // Reads at most three digits: "200 OK" goes 2, 20, 200. A status without leading digits leaves
    // 0, which does not count as a final answer below.
    for (size_t i = 0;
         i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); i++) {
      t->status_code = t->status_code * 10 + (rest[i] - '0');
    }
    return size * n;
  }
  if (line.empty()) {
    // The blank line after a 1xx answer does not end the wait: after "100 Continue" the code is
    // 100, and the next status line starts over.
    if (t->status_code >= 200) t->headers_done_ = true;
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string name(line.substr(0, colon));
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (strcasecmp(name.c_str(), "Content-Encoding") == 0 &&
      strcasecmp(std::string(value).c_str(), "gzip") == 0) {
    // The body is decoded on the fly, so its length is not known and the coding is gone.
    t->gzip_ = true;
    t->content_length = -1;
    return size * n;
  }
  if (strcasecmp(name.c_str(), "Content-Length") == 0) {
    // The length would count compressed bytes. If this header comes before Content-Encoding
    // instead, the branch above sets content_length back to -1.
    if (t->gzip_) return size * n;
    // stoll throws on text without a number and on overflow; the exception must not travel through
    // curl's C code.
    try {
      t->content_length = std::stoll(std::string(value));
    } catch (...) {
      t->content_length = -1;
    }
  }
  t->headers.Add(std::move(name), std::string(value));
  return size * n;
}

size_t Transfer::OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // A count short of the chunk makes curl end the transfer with a write error.
  if (t->cancelled_.load()) return 0;
  // The limit is tested before appending, so the buffer can pass it by one chunk: at 1048575 bytes
  // a chunk of 16384 is still taken, giving 1064959. A refused chunk is not lost, as curl delivers
  // it again after Read lifts the pause.
  if (t->buf_.size() >= kMaxBuffered) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->buf_.append(data, size * n);
  return size * n;
}

// Prepares the handles without any network traffic. On an error the destructor frees whatever was
// created. The deadline starts here and covers dialing, headers and body; a timeout of 0 sets
// none. ChooseRoute must run before SetTransferOptions, which uses the proxy fields it fills.
Error Transfer::Start(const Request& request, const Url& url) {
  easy_ = curl_easy_init();
  multi_ = curl_multi_init();
  if (!easy_ || !multi_) return Error("cannot create HTTP handle");
  uri_ = url.RequestUri();
  timeout_ = request.timeout;
  if (timeout_.count() > 0) deadline_ = SteadyClock::now() + timeout_;

  if (Error e = ChooseRoute(url); !e.ok()) return e;
  SetTransferOptions(request);
  SetRequestLines(request);

  curl_multi_add_handle(multi_, easy_);
  attached_ = true;
  if (request.cancel) {
    // A weak pointer, so that a long-lived signal does not keep finished transfers and their
    // connections alive. It requires the Transfer to be owned by a shared_ptr, as RoundTrip does.
    // If the signal has already fired, Cancel runs right here.
    std::weak_ptr<Transfer> weak = weak_from_this();
    request.cancel->OnCancel([weak] {
      if (auto t = weak.lock()) t->Cancel();
    });
  }
  return Error();
}

Error Transfer::ChooseRoute(const Url& url) {
  std::string port = url.Port();
  if (port.empty()) port = url.scheme == "https" ? "443" : "80";
  uses_tls_ = url.scheme == "https";
  proxy_ = options_.proxy ? options_.proxy(url) : "";
  std::string connect_host = url.Hostname();
  std::string connect_port = port;
  dialer_ = options_.dialer ? options_.dialer : Direct();
  if (!proxy_.empty()) {
    auto p = ParseUrl(proxy_);
    if (!p) return p.error();
    connect_host = p->Hostname();
    connect_port = p->Port();
    proxy_address_ = p->scheme + "://" + p->host;
    proxy_user_ = p->user.value_or("");
    proxy_password_ = p->password.value_or("");
    if (connect_port.empty()) connect_port = p->scheme == "https" ? "443" : "80";
    // TLS to either the proxy or the target makes the handshake limit apply.
    uses_tls_ = uses_tls_ || p->scheme == "https";
    // The proxy itself is reached directly.
    dialer_ = Direct();
  }
  dial_address_ = JoinHostPort(connect_host, connect_port);
  if (!GetIP(connect_host)) {
    // curl resolves the name before asking for a socket; pin it to a placeholder so that
    // names only the proxy can resolve still work and nothing is looked up twice.
    resolve_ =
        curl_slist_append(resolve_, (connect_host + ":" + connect_port + ":127.0.0.1").c_str());
    // The placeholder gets curl as far as OpenSocket, which does not use it.
    curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolve_);
  }
  return Error();
}

// curl copies the strings set here but keeps the raw pointers to errbuf_ and to this object, so
// the Transfer must not move while its handle exists.
void Transfer::SetTransferOptions(const Request& request) {
  curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
  if (CURLSH* share = shared_->ForThisThread()) curl_easy_setopt(easy_, CURLOPT_SHARE, share);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is returned to the caller like any other answer.
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_timeout.count()));
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OpenSocket);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy_, CURLOPT_SOCKOPTFUNCTION, &Transfer::SockOpt);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnData);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  if (request.username) {
    // Given apart from the URL, so that any character of a password goes through unchanged.
    curl_easy_setopt(easy_, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(easy_, CURLOPT_USERNAME, request.username->c_str());
    curl_easy_setopt(easy_, CURLOPT_PASSWORD, request.password ? request.password->c_str() : "");
  }
  // "" also stops curl reading the environment. Proxy credentials are given decoded and
  // apart from the proxy's address.
  curl_easy_setopt(easy_, CURLOPT_PROXY, proxy_address_.c_str());
  if (!proxy_user_.empty() || !proxy_password_.empty()) {
    curl_easy_setopt(easy_, CURLOPT_PROXYUSERNAME, proxy_user_.c_str());
    curl_easy_setopt(easy_, CURLOPT_PROXYPASSWORD, proxy_password_.c_str());
  }
  // Without this the proxy's own 200 answer to CONNECT would reach OnHeader and set headers_done_
  // before the target has answered.
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options_.ca_pem.empty()) {
    // The blob struct is local, and CURL_BLOB_COPY has curl take its own copy of the PEM text.
    curl_blob blob{const_cast<char*>(options_.ca_pem.data()), options_.ca_pem.size(),
                   CURL_BLOB_COPY};
    curl_easy_setopt(easy_, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  }
  if (options_.skip_verify) {
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy_, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
}

void Transfer::SetRequestLines(const Request& request) {
  if (request.method == "HEAD") {
    // CUSTOMREQUEST alone changes just the method word, and curl would then wait for a body that a
    // HEAD answer does not have.
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  bool has_content_type = request.headers.Has("Content-Type");
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    // POSTFIELDS keeps the pointer, so the body is copied into the Transfer, which can outlive the
    // request. The explicit size lets it contain zero bytes and makes an empty POST send a length
    // of 0.
    body_ = request.body;
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    // A name with nothing after the colon removes curl's default header, here the form type it
    // adds to posted data.
    if (!has_content_type) header_list_ = curl_slist_append(header_list_, "Content-Type:");
  }
  for (const auto& [name, raw_value] : request.headers.fields()) {
    // Values go out without surrounding white space ("Bearer " is sent as "Bearer").
    std::string_view value = raw_value;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + std::string(value);
    // A line break in a value would start a new header: send it as a space.
    for (char& c : line) {
      if (c == '\r' || c == '\n') c = ' ';
    }
    header_list_ = curl_slist_append(header_list_, line.c_str());
  }
  // Removes "Expect: 100-continue", which curl may add for larger bodies and which would delay
  // sending them.
  header_list_ = curl_slist_append(header_list_, "Expect:");
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
}

void Transfer::Cancel() {
  // The flag goes first, so that the woken thread finds it set. The transfer itself is ended by
  // that thread in CheckTimeouts, because curl_multi_wakeup is the multi call that may come from
  // another thread.
  cancelled_ = true;
  std::lock_guard lock(wake_mu_);
  if (multi_) curl_multi_wakeup(multi_);
}

void Transfer::Fail(Error e) {
  // The first ending wins: a later failure neither replaces the error nor removes the handle
  // twice. Bytes already in buf_ stay readable.
  if (done_) return;
  done_ = true;
  error_ = std::move(e);
  std::lock_guard lock(wake_mu_);
  curl_multi_remove_handle(multi_, easy_);
  attached_ = false;
}

void Transfer::CheckTimeouts() {
  auto now = SteadyClock::now();
  if (cancelled_.load()) {
    Fail(Error("request canceled"));
    return;
  }
  if (deadline_ && now >= *deadline_) {
    log::Warnf("Cancelling request with uri %q", uri_);
    auto begin = SteadyClock::now();
    Fail(Error(Sprintf("timeout of %v exceeded while %s", timeout_,
                       headers_done_ ? "reading body" : "awaiting headers")));
    log::Warnf("Request with uri %q successfully cancelled after %v", uri_,
               std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - begin));
    return;
  }
  // Once the headers are in, just cancellation and the overall deadline can stop the body.
  if (headers_done_) return;
  curl_off_t app = 0, pre = 0;
  curl_easy_getinfo(easy_, CURLINFO_APPCONNECT_TIME_T, &app);
  curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pre);
  // Both times are 0 until the handshake is through. With the default 15 s, a peer silent after
  // the TCP connect fails shortly after the 15th second.
  if (uses_tls_ && tcp_done_ && app == 0 && pre == 0 &&
      now - *tcp_done_ > options_.tls_handshake_timeout) {
    Fail(Error("TLS handshake timeout"));
    return;
  }
  // Starts at the first check that finds the connection ready for the request, so dialing and
  // handshake do not count, but sending the body does.
  if (pre > 0 && !sending_since_) sending_since_ = now;
  if (sending_since_ && now - *sending_since_ > options_.response_header_timeout) {
    Fail(Error("timeout awaiting response headers"));
  }
}

void Transfer::Step() {
  int running = 0;
  curl_multi_perform(multi_, &running);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      rc_ = msg->data.result;
    }
  }
  // A transfer that has just completed returns before the clocks are looked at, so it cannot turn
  // into a time-out.
  if (done_) return;
  CheckTimeouts();
  if (done_) return;
  if (paused_ || headers_done_) {
    // Data may be waiting in our buffer for the reader; do not block on the network then.
    if (!buf_.empty()) return;
  }
  // Cancel ends this wait early. On a silent connection the 100 ms limit is what brings the clocks
  // up for checking again.
  curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
  CheckTimeouts();
}

// The most specific cause comes first. Success is tested before dial_error_, so a failed dial does
// not spoil a transfer that curl completed after all.
Error Transfer::Outcome() const {
  if (!error_.ok()) return error_;
  if (rc_ == CURLE_OK) return Error();
  if (!dial_error_.empty()) return Error(dial_error_);
  if (errbuf_[0]) return Error(errbuf_);
  return Error(curl_easy_strerror(rc_));
}

Error Transfer::AwaitHeaders() {
  while (!headers_done_ && !done_) Step();
  // If the body fails while the headers are being read, this still succeeds and Read reports the
  // error later.
  if (headers_done_ && error_.ok()) return Error();
  Error e = Outcome();
  return !e.ok() ? e : Error("unexpected end of response");
}

// Gives up to max bytes; an empty out without an error means the end of the body, so max must be
// above 0. With 10 bytes buffered and max 4, calls give 4, 4 and 2 bytes before curl is driven
// again. Buffered bytes go out before any error.
Error Transfer::Read(std::string& out, size_t max) {
  out.clear();
  for (;;) {
    if (!buf_.empty()) {
      size_t take = std::min(max, buf_.size());
      out.assign(buf_, 0, take);
      buf_.erase(0, take);
      return Error();
    }
    if (done_) return Outcome();
    if (paused_) {
      // Cleared before the call, because curl_easy_pause may deliver data at once and OnData may
      // pause again.
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    Step();
  }
}

// Holds the Transfer, and with it the curl handles and buffer, after RoundTrip has returned.
class CurlBody : public Body {
 public:
  explicit CurlBody(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  Error Read(std::string& out, size_t max) override { return t_->Read(out, max); }
  void Cancel() override { t_->Cancel(); }

 private:
  std::shared_ptr<Transfer> t_;
};

}  // namespace

CurlTransport::CurlTransport(TransportOptions options) : options_(std::move(options)) {
  GlobalHttpInit();
  shared_ = std::make_shared<Shared>();
}

// Answers still being read hold their own reference to Shared, so the transport may be destroyed
// before them.
CurlTransport::~CurlTransport() = default;

// Fails when no complete header set arrives; a 404 or 500 is a normal Response. An early return
// drops the last owner of the Transfer, which frees its handles.
Result<Response> CurlTransport::RoundTrip(const Request& request) {
  auto url = ParseUrl(request.url);
  if (!url) return url.error();
  if (url->scheme != "http" && url->scheme != "https") {
    return Error("unsupported protocol scheme " + Quote(url->scheme));
  }
  if (url->host.empty()) return Error("no Host in request URL");
  auto t = std::make_shared<Transfer>(shared_, options_);
  if (Error e = t->Start(request, *url); !e.ok()) return e;
  if (Error e = t->AwaitHeaders(); !e.ok()) return e;
  Response r;
  r.status_code = t->status_code;
  r.status = t->status;
  r.headers = t->headers;
  r.content_length = t->content_length;
  r.body = std::make_unique<CurlBody>(t);
  return r;
}

}  // namespace nv::net
