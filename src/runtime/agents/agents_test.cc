/*
 * Exercises the link over real Unix sockets in temporary directories, mostly from the passive
 * side, with the test acting as the peer. Functions passed to the link send events to a queue, and
 * the tests read that queue to check the order in which connections start, end and replace each
 * other. Waits on the link are bounded by kWait, so a stuck link shows up as a failed expectation.
 * The active side runs on a fake clock, which lets hundreds of retries pass without real delays.
 */
#include "runtime/agents/agents.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "report/checkin.h"
#include "report/testing_log.h"

namespace nv::runtime::agents {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 10s;

// Declare it before the link that uses it: locals are destroyed in reverse order, so the link
// stops before its directory is removed.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/nvlinkXXXXXX";
    // mkdtemp replaces the X characters in place and returns the same buffer, which is copied into
    // path_ before the array goes away.
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What the communication functions of a test report, in order.
struct FnEvent {
  std::string what;  // "start" or "end"
  int peer = 0;      // the first byte the peer sent
};

// A function that reads the peer's one-byte name, reports its start, reads until the
// connection ends and then returns `code`.
CommFunc Reporter(std::shared_ptr<Chan<FnEvent>> events, CommFuncExitcode code) {
  // The queue is captured by shared_ptr, so it outlives the test's own reference if the function
  // is still running.
  return [events, code](const std::shared_ptr<Conn>& conn, const std::shared_ptr<Signal>&) {
    char c = 0;
    auto got = conn->Read(&c, 1);
    // -1 marks a connection that ended or failed before the name arrived, so it cannot be mistaken
    // for a peer such as 'A'.
    int peer = got && *got == 1 ? c : -1;
    events->Send({"start", peer});
    char buf[64];
    while (true) {
      auto r = conn->Read(buf, sizeof buf);
      if (!r || *r == 0) break;
    }
    events->Send({"end", peer});
    return code;
  };
}

// A timeout comes back as an ordinary event whose text matches neither "start" nor "end", so the
// caller's comparison fails instead of hanging.
FnEvent Next(Chan<FnEvent>& events) {
  auto r = events.RecvFor(kWait);
  if (!r) return {"timeout", 0};
  return *r.value;
}

// The name byte is sent at once because Reporter announces nothing until it has read it.
std::shared_ptr<Conn> Peer(const std::string& path, char name) {
  auto conn = DialUnix(path);
  EXPECT_TRUE(conn) << conn.error().message();
  if (!conn) return nullptr;
  EXPECT_TRUE((*conn)->WriteAll(std::string(1, name)).ok());
  return *conn;
}

// True when the peer side sees the end of the stream within the wait.
bool SeesEnd(Conn& conn) {
  // When the receive timeout expires, read fails with EAGAIN and Read returns an error, so a
  // connection left open gives false and not an endless wait.
  struct timeval tv {};
  tv.tv_sec = 10;
  ::setsockopt(conn.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  auto r = conn.Read(&c, 1);
  return r && *r == 0;
}

// The process's umask, read without changing it.
mode_t Umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is octal text: "0022" parses to 022, and a directory asked for as 0755 then keeps
    // 0755, while 0077 would leave 0700.
    if (line.rfind("Umask:", 0) == 0)
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  }
  return 022;
}

// Returns from construction only once the link listens, so a test can dial straight away without
// retrying; destruction stops it and checks that it completes.
struct PassiveLink {
  PassiveLink(const std::string& path, std::vector<CommFunc> fns, std::string checkin = "") {
    auto listening = MakeSignal();
    LinkOptions o;
    // Captures the signal by value, since the link keeps this callback longer than the constructor
    // runs.
    o.listening = [listening] { listening->Close(); };
    closer = ConnectAgents(path, checkin, false, nullptr, std::move(fns), o);
    EXPECT_TRUE(listening->RecvFor(kWait).closed) << "link never listened";
  }
  ~PassiveLink() {
    closer.exit_request->Close();
    EXPECT_TRUE(closer.exit_completed->RecvFor(kWait).closed);
  }
  LinkCloser closer;
};

// Covers a trailing slash, dot segments, an empty run directory and the largest 64-bit host, which
// must be printed as unsigned.
TEST(SnifferSocketPath, JoinsRunDirNameAndHost) {
  struct Case {
    std::string run_dir, name;
    uint64_t host;
    std::string want;
  } cases[] = {
      {"/var/run/norvane", "nv-vitess-metrics", 1234,
       "/var/run/norvane/nv-vitess-metrics_1234/ipc"},
      {"/var/run/norvane/", "nv-vitess-metrics", 1, "/var/run/norvane/nv-vitess-metrics_1/ipc"},
      {"/r/./x/..//", "a", 18446744073709551615u, "/r/a_18446744073709551615/ipc"},
      {"", "a", 7, "a_7/ipc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_dir);
    EXPECT_EQ(SnifferSocketPath(c.run_dir, c.name, c.host), c.want);
  }
}

TEST(ConnectAgents, NoFunctionsCompletesAtOnce) {
  // TryRecv does not wait, so the queue must already be closed when ConnectAgents returns. The
  // path's directory does not exist, and nothing tries to create it.
  auto closer = ConnectAgents("/nonexistent/dir/ipc", "", false, nullptr, {});
  EXPECT_TRUE(closer.exit_completed->TryRecv().closed);
}

TEST(ConnectAgents, CreatesDirAndPrivateSocketReplacingStaleOne) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/a/b";
  const std::string path = dir + "/ipc";
  auto events = MakeChan<FnEvent>(16);
  {
    // The inner scope stops this link before the checks on the socket file it leaves behind.
    PassiveLink link(path, {Reporter(events, kCommDone)});
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The directory is made 0755 less the process's umask; the socket is set to 0700.
    EXPECT_EQ(st.st_mode & 07777, 0755u & ~Umask());
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // The first link's socket file stays behind once it stopped: a stale socket that refuses
  // connections. A new link replaces it and serves peers.
  ASSERT_TRUE(fs::exists(path));
  EXPECT_FALSE(DialUnix(path));
  PassiveLink link(path, {Reporter(events, kCommDone)});
  auto peer = Peer(path, 'A');
  auto e = Next(*events);
  EXPECT_EQ(e.what, "start");
  EXPECT_EQ(e.peer, 'A');
}

TEST(ConnectAgentsDeathTest, FatalSetupErrors) {
  // This style runs each death test in a freshly started process, which matters because links run
  // on tasks of their own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir tmp;
  const std::string file = tmp.path() + "/file";
  // A regular file where a directory is needed makes MkdirAll fail on the parent of "sub".
  std::ofstream(file) << "x";
  struct Case {
    std::string path, message;
  } cases[] = {
      {"ipc", "invalid socket path ipc"},
      {"/ipc", "invalid socket path /ipc"},
      {"", "invalid socket path"},
      {file + "/sub/ipc", "error creating run dir: mkdir /tmp/.*/file: not a directory"},
      {tmp.path() + "/" + std::string(120, 'x'), "listen unix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto run = [&] {
      auto closer = ConnectAgents(
          c.path, "", false, nullptr,
          {[](const std::shared_ptr<Conn>&, const std::shared_ptr<Signal>&) { return kCommDone; }});
      // Keeps the child process waiting until the link's own task reaches the fatal error and
      // exits.
      closer.exit_completed->Recv();
    };
    EXPECT_EXIT(run(), testing::ExitedWithCode(1), c.message);
  }
}

TEST(ConnectAgents, NewPeerReplacesOldOne) {
  TempDir tmp;
  const std::string path = tmp.path() + "/ipc";
  auto events = MakeChan<FnEvent>(16);
  PassiveLink link(path, {Reporter(events, kCommDone)}, "testReplace");
  auto a = Peer(path, 'A');
  auto e = Next(*events);
  // Joins the event and the peer's name into one string, so "start" from peer 'A' compares as
  // "startA".
  EXPECT_EQ(e.what + char(e.peer), "startA");
  auto b = Peer(path, 'B');
  // The first connection is closed under its peer, its function ends, then the second runs.
  EXPECT_TRUE(SeesEnd(*a));
  e = Next(*events);
  EXPECT_EQ(e.what + char(e.peer), "endA");
  e = Next(*events);
  EXPECT_EQ(e.what + char(e.peer), "startB");
  // "OK" is recorded before Serve starts the functions, so it is already visible once "startB" has
  // arrived.
  EXPECT_EQ(report::Default().Tasks()["testReplace"].status, "OK");
}

TEST(ConnectAgents, ExitRequestClosesConnectionAndCompletes) {
  TempDir tmp;
  const std::string path = tmp.path() + "/ipc";
  auto events = MakeChan<FnEvent>(16);
  auto restarts = MakeChan<bool>(4);
  // Ignores the connection and waits only on the restart queue, so it returns only if stopping the
  // link closes that queue as well.
  CommFunc watch_restart = [restarts](const std::shared_ptr<Conn>&,
                                      const std::shared_ptr<Signal>& restart) {
    restart->Recv();
    restarts->Send(true);
    return kCommDone;
  };
  auto listening = MakeSignal();
  LinkOptions o;
  o.listening = [listening] { listening->Close(); };
  auto closer = ConnectAgents(path, "testExit", false, nullptr,
                              {Reporter(events, kCommDone), watch_restart}, o);
  ASSERT_TRUE(listening->RecvFor(kWait).closed);
  // No peer has connected yet, so the state recorded by ConnectAgents is still the latest one.
  EXPECT_EQ(report::Default().Tasks()["testExit"].status, "Started");
  auto a = Peer(path, 'A');
  ASSERT_EQ(Next(*events).what, "start");

  // A request sent on the queue stops the link as closing it does.
  ASSERT_TRUE(closer.exit_request->Send(Unit{}));
  EXPECT_TRUE(closer.exit_completed->RecvFor(kWait).closed);
  // Every function had returned by then.
  EXPECT_EQ(events->TryRecv().value->what, "end");
  EXPECT_TRUE(restarts->TryRecv().value);
  EXPECT_TRUE(SeesEnd(*a));
  // The socket file is still there, but the listening descriptor is closed, so the dial is
  // refused.
  EXPECT_FALSE(DialUnix(path));
  EXPECT_EQ(report::Default().Tasks()["testExit"].status, "ExitedOK");
}

TEST(ConnectAgents, FunctionExitCodes) {
  struct Case {
    const char* name;
    // 0 is kCommDone and 1 is kCommFinished; 7 and 255 stand for any other code, which ends the
    // link even when another function is merely done with the connection.
    std::vector<CommFuncExitcode> codes;  // one function per code
    bool link_stops;
  } cases[] = {
      {"done: next peer served", {kCommDone}, false},
      {"finished: last function gone", {kCommFinished}, true},
      {"finished with another function left", {kCommFinished, kCommDone}, false},
      {"fatal code", {7}, true},
      {"fatal code beside a done function", {kCommDone, 255}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.path() + "/ipc";
    auto events = MakeChan<FnEvent>(16);
    std::vector<CommFunc> fns;
    // Function i returns codes[i] as soon as its peer has sent its name.
    for (CommFuncExitcode code : c.codes) {
      fns.push_back(
          [events, code](const std::shared_ptr<Conn>& conn, const std::shared_ptr<Signal>&) {
            char ch = 0;
            auto got = conn->Read(&ch, 1);
            events->Send({"ran", got && *got == 1 ? ch : -1});
            return code;
          });
    }
    auto listening = MakeSignal();
    LinkOptions o;
    o.listening = [listening] { listening->Close(); };
    auto closer = ConnectAgents(path, "", false, nullptr, fns, o);
    ASSERT_TRUE(listening->RecvFor(kWait).closed);
    auto a = Peer(path, 'A');
    // Each function reads one byte: give each its own.
    ASSERT_TRUE(a->WriteAll(std::string(c.codes.size() - 1, 'A')).ok());
    // Only the event's text is compared: a function returning kCommDone closes the connection, and
    // another one may then read its end and report -1.
    for (size_t i = 0; i < c.codes.size(); i++) ASSERT_EQ(Next(*events).what, "ran");
    if (c.link_stops) {
      EXPECT_TRUE(closer.exit_completed->RecvFor(kWait).closed);
      EXPECT_TRUE(SeesEnd(*a));
      EXPECT_FALSE(DialUnix(path));
      continue;
    }
    // The connection ends and a new peer is served by the functions still listed.
    EXPECT_TRUE(SeesEnd(*a));
    auto b = Peer(path, 'B');
    ASSERT_TRUE(b->WriteAll(std::string(c.codes.size() - 1, 'B')).ok());
    EXPECT_EQ(Next(*events).peer, 'B');
    // Shows that the link itself survived the first connection, before it is asked to stop.
    EXPECT_FALSE(closer.exit_completed->TryRecv().closed);
    closer.exit_request->Close();
    EXPECT_TRUE(closer.exit_completed->RecvFor(kWait).closed);
  }
}

TEST(ConnectAgents, ActiveSideRetriesAndLogsEvery240thDialError) {
  report::CapturedLog log;
  TempDir tmp;
  const std::string path = tmp.path() + "/ipc";
  // The link holds a reference to this clock, so the test waits for exit_completed before its
  // locals are destroyed.
  FakeClock clock;
  LinkOptions o;
  o.clock = &clock;
  auto events = MakeChan<FnEvent>(16);
  auto closer = ConnectAgents(path, "testActive", true, nullptr, {Reporter(events, kCommDone)}, o);
  // 241 failed dials: the first and the 241st are logged.
  for (int i = 1; i <= 241; i++) {
    // Waits until the link has entered its i-th retry delay before moving time on, so an advance
    // cannot come too early and be lost.
    ASSERT_TRUE(clock.AwaitWaits(i, kWait));
    // 250 ms is the default retry_delay, so each step releases exactly one retry. The last delay
    // is left pending while the listener is set up below.
    if (i < 241) clock.Advance(250ms);
  }
  // The failure counter is 0 and 240 on the two logged attempts; the 239 in between are recorded
  // as check-ins only.
  EXPECT_EQ(log.Count("error dialing connection: dial unix " + path + ": connect:"), 2);
  EXPECT_EQ(report::Default().Tasks()["testActive"].status, "Error");

  // A listener appears: the next dial connects and the function runs on the connection.
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  // Ends the pending delay, and the dial that follows finds the listener.
  clock.Advance(250ms);
  Conn accepted(::accept(lfd, nullptr, nullptr));
  // The test is the accepting side here, so it sends the name byte that Reporter reads first.
  ASSERT_TRUE(accepted.WriteAll("Z").ok());
  auto e = Next(*events);
  EXPECT_EQ(e.what + char(e.peer), "startZ");
  EXPECT_EQ(report::Default().Tasks()["testActive"].status, "OK");
  closer.exit_request->Close();
  EXPECT_TRUE(closer.exit_completed->RecvFor(kWait).closed);
  EXPECT_TRUE(SeesEnd(accepted));
  ::close(lfd);
}

}  // namespace
}  // namespace nv::runtime::agents
