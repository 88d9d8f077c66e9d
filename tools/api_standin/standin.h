// Test helpers that start real local peers on loopback: the recording API stand-in
// (api_standin.py), the Debian SOCKS5 (danted) and HTTP (tinyproxy) proxies, and a scripted
// TCP peer that answers fixed bytes. Each object owns its process or thread and stops it when
// destroyed. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/testing/child.h"

namespace nv::standin {

// A child process (through the tests' one child runner, core/testing/child.h) whose standard
// output is read for a "PORT <n>" line, or which is given a port chosen beforehand.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Stop(); }
  // Starts argv; when want_port, waits (up to 20 s) for "PORT <n>" on its output.
  bool Start(const std::vector<std::string>& argv, bool want_port);
  void Stop();
  int port() const { return port_; }
  // The running child's id; -1 before Start and after Stop.
  pid_t pid() const { return child_.running() ? child_.pid() : -1; }

 private:
  test_child::Child child_;
  int port_ = 0;
};

// A free TCP port on 127.0.0.1 (bound to port 0 and released).
int FreePort();
// A free UDP port on 127.0.0.1, found the same way.
int FreeUdpPort();
// A fresh private directory under /tmp.
std::string TempDir();
std::string ReadFile(const std::string& path);
// Waits up to 20 s until something accepts connections on 127.0.0.1:port.
bool WaitListening(int port);

// One plain HTTP/1.0 exchange with 127.0.0.1:port; returns the answer body.
std::string RawHttp(int port, const std::string& method, const std::string& path,
                    const std::string& body = "");

class ApiStandIn {
 public:
  // Starts the stand-in (extra arguments such as --cert are passed on). Empty error text
  // means it runs.
  std::string Start(const std::vector<std::string>& extra = {});
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>"
  int port() const { return proc_.port(); }
  void Script(const nlohmann::json& entry);
  nlohmann::json Requests();
  // The recorded requests from index `from` on (0: all of them) with this method whose path
  // (query included) starts with `path_prefix`, in arrival order.
  std::vector<nlohmann::json> RequestsTo(const std::string& method, const std::string& path_prefix,
                                         size_t from = 0);
  // How many requests are recorded so far: a mark for RequestsTo's `from`.
  size_t Mark();
  void Reset();
  // Forgets the recorded requests, keeping the script.
  void Clear();
  // Forgets the script, keeping the recorded requests.
  void Unscript();
  // Answers at once every request still held back by a scripted "delay".
  void Release();

 private:
  Process proc_;
};

// danted on a free loopback port; with a user, the "username" method against the system's
// accounts. Log lines land in log_path().
class Danted {
 public:
  // Empty text means it runs; otherwise the reason it could not start.
  std::string Start(bool with_auth);
  int port() const { return port_; }
  std::string Log() const { return ReadFile(dir_ + "/danted.log"); }

 private:
  Process proc_;
  std::string dir_;
  int port_ = 0;
};

class Tinyproxy {
 public:
  std::string Start();
  int port() const { return port_; }
  std::string Log() const { return ReadFile(dir_ + "/tinyproxy.log"); }

 private:
  Process proc_;
  std::string dir_;
  int port_ = 0;
};

// A loopback TCP peer on port 0 that serves one connection at a time with a handler given
// the connected descriptor; records whether the client closed the connection.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(int fd)> handler);
  ~ScriptedPeer();
  int port() const { return port_; }
  // Waits (up to 20 s) for the first connection to end from the client's side.
  bool WaitClientClosed();

 private:
  std::function<void(int)> handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool client_closed_ = false;
  std::thread thread_;
};

// The JSON document a recorded request carried as its body (throws when it is not JSON).
nlohmann::json Body(const nlohmann::json& request);

// Reads exactly n bytes (empty on EOF or error).
std::string ReadN(int fd, size_t n);
void WriteAll(int fd, const std::string& data);

}  // namespace nv::standin
