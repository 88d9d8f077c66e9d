#include "api_standin/standin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace nv::standin {
namespace {

std::string SourceDir() {
  const char* d = std::getenv("NV_SOURCE_DIR");
  return d ? d : ".";
}

bool HaveProgram(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

// The 20 seconds cover the whole wait, not each line: the time left is worked out again before
// every read, so a child that keeps printing other lines cannot stretch it. When this returns
// false after the launch, the child is left to Stop or the destructor.
bool Process::Start(const std::vector<std::string>& argv, bool want_port) {
  if (!child_.Start({.argv = argv, .search_path = true, .err = test_child::kInherit}).empty()) {
    return false;
  }
  if (!want_port) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    std::optional<std::string> line = child_.ReadLine(left);
    if (!line) return false;
    // rfind from position 0 can match only at the start, so this is a prefix test and other lines
    // are skipped. "PORT 8123" gives 8123 from offset 5; "PORT x" gives 0 from atoi and counts as
    // a failed start.
    if (line->rfind("PORT ", 0) == 0) {
      port_ = std::atoi(line->c_str() + 5);
      return port_ > 0;
    }
  }
}

// The destructor calls this too, so it runs again after an explicit Stop and even when nothing was
// started. The output is closed last, after the wait for the child to end.
void Process::Stop() {
  child_.Signal(SIGTERM);
  (void)child_.Wait(std::chrono::hours(1));
  child_.CloseOutput();
}

namespace {

// A port of this socket type on 127.0.0.1 that the kernel handed out for port 0.
int FreeLoopbackPort(int type) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  // The kernel's choice comes back in network byte order.
  return ntohs(sa.sin_port);
}

}  // namespace

int FreePort() { return FreeLoopbackPort(SOCK_STREAM); }

// TCP and UDP have separate port spaces, so a number that is free for one says nothing about the
// other.
int FreeUdpPort() { return FreeLoopbackPort(SOCK_DGRAM); }

std::string TempDir() {
  // mkdtemp replaces the X's in place, so the template must be a writable array, and d points into
  // it.
  char tmpl[] = "/tmp/nv-standin-XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  if (!d) return "/tmp";
  ::chmod(d, 0777);  // proxies drop privileges and still write their logs here
  return d;
}

// A file that cannot be opened gives the same empty string as an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The caller owns the returned descriptor. A loopback port without a listener refuses at once, so
// WaitListening's pace is set by its sleep and not by connect.
static int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Each probe is a real connection closed without sending a byte, so the server sees one extra
// client before the test's own.
bool WaitListening(int port) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    // Polling a port that a child process is still opening; nothing to wait on instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// HTTP/1.0 without keep-alive makes the server close after its answer, so reading to the end of
// the stream finds the end of the body without looking at any header. The status line is dropped:
// an error answer's body comes back like any other, and "" can also mean that the connection
// failed.
std::string RawHttp(int port, const std::string& method, const std::string& path,
                    const std::string& body) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  WriteAll(fd, req);
  std::string all;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t at = all.find("\r\n\r\n");
  // For "HTTP/1.0 200 OK\r\n\r\n[]" the blank line is found at 15 and the body starts at 19.
  return at == std::string::npos ? "" : all.substr(at + 4);
}

std::string ApiStandIn::Start(const std::vector<std::string>& extra) {
  // Debian's interpreter when present: version-manager shims add seconds to every start.
  std::string python = HaveProgram("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  std::vector<std::string> argv = {python, SourceDir() + "/tools/api_standin/api_standin.py"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  if (!proc_.Start(argv, true)) return "api_standin.py did not start";
  return "";
}

std::string ApiStandIn::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port()); }

// The answer is dropped here, as in Reset, Clear, Unscript and Release. The call still blocks
// until the server closes the connection.
void ApiStandIn::Script(const nlohmann::json& entry) {
  RawHttp(port(), "POST", "/_standin/script", entry.dump());
}

nlohmann::json ApiStandIn::Requests() {
  // With exceptions off, an answer that is not JSON becomes a discarded value instead of a throw.
  return nlohmann::json::parse(RawHttp(port(), "GET", "/_standin/requests"), nullptr, false);
}

std::vector<nlohmann::json> ApiStandIn::RequestsTo(const std::string& method,
                                                   const std::string& path_prefix, size_t from) {
  std::vector<nlohmann::json> out;
  const nlohmann::json all = Requests();
  // Works on one snapshot of the log. With from = 3 and five recorded requests, entries 3 and 4
  // are examined; a from past the end gives an empty result.
  for (size_t i = from; i < all.size(); ++i) {
    const nlohmann::json& r = all[i];
    if (r["method"] == method && r["path"].get<std::string>().starts_with(path_prefix))
      out.push_back(r);
  }
  return out;
}

size_t ApiStandIn::Mark() { return Requests().size(); }

nlohmann::json Body(const nlohmann::json& request) {
  // The recorded body is a JSON string that itself holds JSON text, hence the second parse.
  return nlohmann::json::parse(request["body"].get<std::string>());
}

void ApiStandIn::Reset() { RawHttp(port(), "POST", "/_standin/reset"); }

void ApiStandIn::Clear() { RawHttp(port(), "POST", "/_standin/clear"); }

void ApiStandIn::Unscript() { RawHttp(port(), "POST", "/_standin/unscript"); }

void ApiStandIn::Release() { RawHttp(port(), "POST", "/_standin/release"); }

std::string Danted::Start(bool with_auth) {
  if (!HaveProgram("/usr/sbin/danted")) return "danted (dante-server) is not installed";
  if (with_auth && ::geteuid() != 0) return "user/password SOCKS needs root to create a user";
  dir_ = TempDir();
  port_ = FreePort();
  std::ofstream conf(dir_ + "/danted.conf");
  conf << "logoutput: " << dir_ << "/danted.log\n"
       << "internal: 127.0.0.1 port = " << port_ << "\n"
       << "external: 127.0.0.1\n"
       << "socksmethod: " << (with_auth ? "username" : "none") << "\n"
       << "clientmethod: none\n"
       << "user.privileged: root\nuser.unprivileged: nobody\n"
       << "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect disconnect error }\n"
       << "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect disconnect error }\n";
  // Closing flushes the text; the child opens the file by name as soon as it starts.
  conf.close();
  if (!proc_.Start({"/usr/sbin/danted", "-f", dir_ + "/danted.conf", "-p", dir_ + "/danted.pid"},
                   false)) {
    return "danted did not start";
  }
  if (!WaitListening(port_)) return "danted is not listening";
  return "";
}

std::string Tinyproxy::Start() {
  if (!HaveProgram("/usr/bin/tinyproxy")) return "tinyproxy is not installed";
  dir_ = TempDir();
  port_ = FreePort();
  std::string log = dir_ + "/tinyproxy.log";
  // Created before the start and made writable for everyone, because under root the proxy goes on
  // as nobody and must still be able to log.
  std::ofstream(log).close();
  ::chmod(log.c_str(), 0666);
  std::ofstream conf(dir_ + "/tinyproxy.conf");
  conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\n"
       << "LogFile \"" << log << "\"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\n";
  if (::geteuid() == 0) conf << "User nobody\nGroup nogroup\n";
  conf.close();
  if (!proc_.Start({"/usr/bin/tinyproxy", "-d", "-c", dir_ + "/tinyproxy.conf"}, false)) {
    return "tinyproxy did not start";
  }
  if (!WaitListening(port_)) return "tinyproxy is not listening";
  return "";
}

ScriptedPeer::ScriptedPeer(std::function<void(int fd)> handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof sa;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  // Started last: the socket already listens, so port() is valid and clients can queue as soon as
  // the constructor returns.
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 100 ms limit lets the loop notice stop_ when no client comes.
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The handler only borrows fd; this loop closes it afterwards.
      handler_(fd);
      // After the script, wait for the client to close its side.
      for (int i = 0; i < 200 && !stop_; i++) {
        pollfd q{fd, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        char c;
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n <= 0) {
          // Setting the flag under the mutex keeps the wake-up from falling between the waiter's
          // check and its sleep.
          std::lock_guard lock(mu_);
          client_closed_ = true;
          cv_.notify_all();
          break;
        }
      }
      ::close(fd);
    }
  });
}

ScriptedPeer::~ScriptedPeer() {
  stop_ = true;
  // Joined before the listening socket is closed, since the thread still polls that descriptor. A
  // handler that blocks delays this.
  thread_.join();
  ::close(listen_fd_);
}

bool ScriptedPeer::WaitClientClosed() {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(20), [this] { return client_closed_; });
}

std::string ReadN(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    // Bytes already received are dropped, so a short read never passes for a full one.
    if (r <= 0) return "";
    got += static_cast<size_t>(r);
  }
  return out;
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace nv::standin
