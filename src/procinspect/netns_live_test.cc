// Joins a real network namespace made with `ip netns`, reaches a listener on that
// namespace's loopback, and watches the listener go away. Needs root and a kernel that allows
// namespaces; skips, saying why, anywhere else.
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

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "core/gofmt.h"
#include "core/panic.h"
#include "procinspect/net_namespaces.h"
#include "procinspect/proc_files.h"
#include "procinspect/test_proc_tree.h"

extern char** environ;

namespace nv::procinspect {
namespace {

using std::chrono::seconds;

// Serves one fixed body, naming the HOSTNAME it was started with, on 127.0.0.1 at a port
// the kernel picks; prints the port once it listens.
constexpr const char* kListener = R"(
import http.server, os
body = ("inside " + os.environ.get("HOSTNAME", "") + "\n").encode()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
s = http.server.HTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)";

int Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Starts argv with its standard output on a pipe; returns the pid and the pipe's read end.
std::pair<pid_t, int> Spawn(std::vector<std::string> args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  return {pid, fds[0]};
}

// The first line the child prints, waiting up to 60 seconds.
std::string ReadLine(int fd) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

// A plain HTTP/1.0 GET of / on 127.0.0.1:port from the calling thread; the body, or "".
std::string HttpGet(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        response.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  size_t body = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.0 200", 0) != 0 || body == std::string::npos) return "";
  return response.substr(body + 4);
}

class NetnsLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "network namespaces need root; running as uid " << ::geteuid();
    name_ = Sprintf("nvpi%d-%d", ::getpid(), counter_++);
    if (Shell("ip netns add " + name_) != 0) {
      GTEST_SKIP() << "`ip netns add " << name_ << "` failed: namespaces are not available here";
    }
    created_ = true;
    if (Shell("ip netns exec " + name_ + " ip link set lo up") != 0) {
      GTEST_SKIP() << "cannot bring up the loopback of " << name_;
    }
    struct stat st {};
    ASSERT_EQ(::stat(("/run/netns/" + name_).c_str(), &st), 0);
    ns_inode_ = st.st_ino;
    log_ = testing::LogCapture::Install();
  }
  void TearDown() override {
    if (listener_ > 0) {
      ::kill(listener_, SIGKILL);
      ::waitpid(listener_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (created_) Shell("ip netns del " + name_);
    testing::LogCapture::Uninstall();
  }

  // Starts the listener inside the namespace with HOSTNAME `hostname`; returns its port.
  int StartListener(const std::string& hostname) {
    auto [pid, out] = Spawn(
        {"ip", "netns", "exec", name_, "env", "HOSTNAME=" + hostname, "python3", "-c", kListener});
    listener_ = pid;
    out_ = out;
    if (pid <= 0) return 0;
    return std::atoi(ReadLine(out).c_str());
  }

  static inline int counter_ = 0;
  std::string name_;
  bool created_ = false;
  uint64_t ns_inode_ = 0;
  pid_t listener_ = -1;
  int out_ = -1;
  std::shared_ptr<testing::LogCapture> log_;
};

TEST_F(NetnsLiveTest, JoinsTheListenersNamespaceRunsRequestsThereAndWatchesIt) {
  std::string hostname = Sprintf(
      "%012x", (static_cast<uint64_t>(::getpid()) << 24) ^ static_cast<uint64_t>(::time(nullptr)));
  hostname = hostname.substr(hostname.size() - 12);
  int port = StartListener(hostname);
  ASSERT_GT(port, 0) << "the listener did not start";
  std::string want_body = "inside " + hostname + "\n";

  // The real start-up path: the host's namespace is process 1's, or this process's where
  // process 1 cannot be inspected (a container or sandbox whose init belongs to someone else).
  NetNamespacesOptions options;
  // Never destroyed: the watchdog task may outlive the test body if an assertion fails.
  alignas(FakeClock) static unsigned char clock_storage[sizeof(FakeClock)];
  static FakeClock* const clock = new (clock_storage) FakeClock;
  options.clock = clock;
  struct Exits {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> statuses;
  };
  auto exits = std::make_shared<Exits>();
  options.exit = [exits](int status) {
    std::lock_guard<std::mutex> lock(exits->mu);
    exits->statuses.push_back(status);
    exits->cv.notify_all();
  };
  NetNamespaces ns(std::move(options));
  ns.EnableNamespaces();
  ASSERT_NE(ns.InitInode(), 0u) << "namespaces unusable on this kernel";

  auto bindings = ParseBindings(Sprintf("HN=%s@(127.0.0.1:%d)", hostname, port), false);
  ASSERT_TRUE(bindings.has_value());
  uint64_t host_inode = ThreadNetNamespaceInode();
  ASSERT_NE(host_inode, ns_inode_);

  const uint64_t waits = clock->Waits();
  // Start-up joins on its own thread, which stays in the namespace.
  std::string startup_body, second_join;
  bool joined = false, rebind = true;
  uint64_t startup_inode = 0;
  std::thread startup([&] {
    joined = ns.SetupNetNamespace(*bindings);
    startup_inode = ThreadNetNamespaceInode();
    startup_body = HttpGet(port);
    rebind = ns.SetupNetNamespace(*ParseBindings("127.0.0.1:1", false));
    try {
      ns.JoinNetNamespace(::getpid(), true);
    } catch (const Panic& p) {
      second_join = p.message();
    }
  });
  startup.join();
  ASSERT_TRUE(joined) << log_->All();
  EXPECT_EQ(ns.JoinedPid(), listener_);
  EXPECT_EQ(startup_inode, ns_inode_);
  EXPECT_EQ(startup_body, want_body);
  EXPECT_TRUE(log_->Has(Sprintf("Joined net namespace of PID %d", listener_))) << log_->All();
  EXPECT_FALSE(rebind);
  EXPECT_TRUE(log_->Has(Sprintf("Cannot change non-default namespace %d to 0", listener_)));
  EXPECT_EQ(second_join, "setupNetNamespace: tried to join a 2nd namespace");
  EXPECT_EQ(ThreadNetNamespaceInode(), host_inode) << "the test's own thread must not move";

  // A request pinned to this thread runs inside, and the thread comes back afterwards.
  auto restore = ns.SetDefaultNetNamespace();
  EXPECT_EQ(ThreadNetNamespaceInode(), ns_inode_);
  EXPECT_EQ(HttpGet(port), want_body);
  restore();
  EXPECT_EQ(ThreadNetNamespaceInode(), host_inode);

  // The same through the worker that lives inside the namespace.
  std::string worker_body;
  uint64_t worker_inode = 0;
  ASSERT_TRUE(ns.RunInNetNamespace([&] {
    worker_inode = ThreadNetNamespaceInode();
    worker_body = HttpGet(port);
  }).ok());
  EXPECT_EQ(worker_inode, ns_inode_);
  EXPECT_EQ(worker_body, want_body);
  EXPECT_THROW(ns.RunInNetNamespace([] { throw Panic("inside"); }), Panic);

  // The listener exits: the watchdog notices at its next look and ends the agent 10 s later.
  ASSERT_TRUE(clock->AwaitWaits(waits + 1));
  ::kill(listener_, SIGTERM);
  ::waitpid(listener_, nullptr, 0);
  int gone = listener_;
  listener_ = -1;
  clock->Advance(seconds(5));
  ASSERT_TRUE(log_->WaitFor(Sprintf("PID %d disappeared, exiting in 10 seconds", gone)))
      << log_->All();
  ASSERT_TRUE(clock->AwaitWaits(waits + 2));
  clock->Advance(seconds(10));
  std::unique_lock<std::mutex> lock(exits->mu);
  ASSERT_TRUE(exits->cv.wait_for(lock, seconds(60), [&] { return !exits->statuses.empty(); }));
  EXPECT_EQ(exits->statuses, std::vector<int>{0});
}

}  // namespace
}  // namespace nv::procinspect
