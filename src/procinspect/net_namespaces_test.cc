/*
 * Drives namespace lookup, binding matching and the pid watchdog against a process tree made of
 * plain files, so no real container is needed. The fixture tests start from the same set of
 * servers and check return values, captured log text or both. A test that looks up or matches
 * bindings has to call EnableNamespaces first, because bindings stay empty before it. Plain files
 * have inodes that can be compared but cannot be entered, so joins are expected to fail here. The
 * last test covers the worker thread on its own, without the fixture.
 */
#include "procinspect/net_namespaces.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "procinspect/proc_files.h"
#include "procinspect/test_proc_tree.h"

namespace nv::procinspect {
namespace {

using namespace std::string_literals;
using std::chrono::seconds;

// ReadSocketTable takes the first line as the header, so a table without this line would lose its
// first socket.
constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

// Split at white space, the row has the local address as field 1, state 0A (listening) as field 3
// and the inode as field 9, which are the positions ReadSocketTable reads.
std::string ListenRow(const std::string& local, const std::string& inode) {
  return "   0: " + local +
         " 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0   "
         "     0 " +
         inode + " 1 0000000000000000 100 0 0 10 0\n";
}

// A process file system with an init process and a few servers:
//   20: own namespace, HOSTNAME 0123456789AB, listens on 127.0.0.1:15000 and [::]:15001
//   21: the host's namespace (its ns/net names process 1's), otherwise like 20
//   22: own namespace, HOSTNAME abcdefabcdef, listens on 127.0.0.1:15000
//   23: own namespace, HOSTNAME abcdefabcdef, listens on 127.0.0.1:15000 and :15002
//   24: own namespace, no name to be found
class ProcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = testing::LogCapture::Install();
    tree_.File("sys/kernel/osrelease", "3.10.0-1160.el7.x86_64\n");
    tree_.File("1/ns/net", "");
    Server(20, "0123456789AB",
           {{"0100007F:3A98", "901"}, {"00000000000000000000000000000000:3A99", "902"}});
    Server(21, "0123456789AB", {{"0100007F:3A98", "911"}});
    // Server gave 21 a namespace file with an inode of its own. A link to process 1's file
    // replaces it, and since stat follows links, both pids then report the same inode.
    tree_.Remove("21/ns/net");
    tree_.Link("21/ns/net", "../../1/ns/net");
    Server(22, "abcdefabcdef", {{"0100007F:3A98", "921"}});
    Server(23, "abcdefabcdef", {{"0100007F:3A98", "931"}, {"0100007F:3A9A", "932"}});
    Server(24, "", {{"0100007F:3A98", "941"}});
    // A name that is not a number at the root, so a scan for process directories meets an entry it
    // has to pass over.
    tree_.File("self", "not a process");
  }
  void TearDown() override { testing::LogCapture::Uninstall(); }

  // Writes the entries a lookup reads for one process. A socket is found only when its inode is
  // both in a table and in a descriptor link, so each pair feeds both. An empty hostname leaves
  // out the environ file.
  void Server(int pid, const std::string& hostname,
              std::vector<std::pair<std::string, std::string>> sockets) {
    std::string p = std::to_string(pid);
    tree_.File(p + "/ns/net", "");
    // The s suffix keeps the NUL inside the literal; as a plain C string it would end after
    // PATH=/bin and lose HOSTNAME.
    if (!hostname.empty()) tree_.File(p + "/environ", "PATH=/bin\0HOSTNAME="s + hostname + '\0');
    std::string tcp = kHeader, tcp6 = kHeader;
    int fd = 3;
    // An IPv4 address with its port takes 13 characters (8 + 1 + 4), so a longer one is IPv6 and
    // belongs in the tcp6 table.
    for (const auto& [local, inode] : sockets) {
      (local.size() > 13 ? tcp6 : tcp) += ListenRow(local, inode);
      tree_.Link(p + "/fd/" + std::to_string(fd++), "socket:[" + inode + "]");
    }
    tree_.File(p + "/net/tcp", tcp);
    tree_.File(p + "/net/tcp6", tcp6);
  }

  NetNamespacesOptions Options() {
    NetNamespacesOptions o;
    o.proc_root = tree_.root();
    o.local_host_names = LocalHostNames("dbhost");
    o.clock = &clock_;
    // A request to exit through these options fails the test; the watchdog test passes its own
    // hook instead.
    o.exit = [](int status) { FAIL() << "exit(" << status << ") called"; };
    return o;
  }

  testing::ProcTree tree_;
  FakeClock clock_;
  std::shared_ptr<testing::LogCapture> log_;
};

// The major version has to be at least 3, compared as a number: 10.0.1-rc1 passes although "10"
// sorts before "3" as text. An old, unparsable or missing release leaves the inode at 0.
TEST_F(ProcFixture, EnableNamespacesNeedsKernel3AndAnInitNamespace) {
  struct Case {
    const char* release;  // nullptr: no release file
    bool init_ns;
    bool self_ns;   // this process's namespace can be read
    int reference;  // the process whose namespace counts as the host's; 0: none
  } cases[] = {
      {"2.6.32-754.el6.x86_64\n", true, true, 0},
      {"3.10.0-1160.el7.x86_64\n", true, true, 1},
      {"3.0.0", true, true, 1},
      {"10.0.1-rc1\n", true, true, 1},
      {"garbage\n", true, true, 0},
      {nullptr, true, true, 0},
      // Process 1 cannot be inspected: this process's namespace stands in.
      {"5.15.0-1051-aws\n", false, true, 30},
      {"5.15.0-1051-aws\n", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.release ? c.release : "(none)") + (c.init_ns ? "" : " no init") +
                 (c.self_ns ? "" : " no self"));
    // Each case rebuilds these entries, so nothing left by SetUp or an earlier case can supply a
    // namespace the case says is absent.
    tree_.Remove("sys");
    tree_.Remove("1");
    tree_.Remove("30");
    if (c.release) tree_.File("sys/kernel/osrelease", c.release);
    if (c.init_ns) tree_.File("1/ns/net", "");
    if (c.self_ns) tree_.File("30/ns/net", "");
    NetNamespacesOptions o = Options();
    o.self_pid = 30;
    NetNamespaces ns(o);
    ns.EnableNamespaces();
    EXPECT_EQ(ns.InitInode(), c.reference ? NetNamespaceInode(tree_.root(), c.reference) : 0);
    // Comparing with the expected condition also proves the message absent when process 1 was
    // usable or when no namespace was found at all.
    EXPECT_EQ(log_->Has("Cannot inspect the net namespace of PID 1; using this process's (PID "
                        "30) as the host's"),
              c.reference == 30);
    // Without this, the fallback message of the seventh case would still be found in the eighth,
    // which expects none.
    log_->Clear();
  }
}

TEST_F(ProcFixture, EnableNamespacesKeepsTheFirstInode) {
  NetNamespaces ns(Options());
  ns.EnableNamespaces();
  uint64_t first = ns.InitInode();
  ASSERT_NE(first, 0u);
  // A fresh lookup could no longer find process 1, so an unchanged inode shows that the second
  // call kept the first result.
  tree_.Remove("1");
  ns.EnableNamespaces();
  EXPECT_EQ(ns.InitInode(), first);
}

TEST_F(ProcFixture, ProcessBindingsOnlyForOtherNamespaces) {
  NetNamespaces ns(Options());
  EXPECT_EQ(String(ns.ProcessBindings(20, false)), "");  // namespaces not enabled yet
  EXPECT_EQ(ns.ContainerName(20).error().message(), "no NS support");

  ns.EnableNamespaces();
  // HOSTNAME comes back lower-cased in the binding: 0123456789AB becomes 0123456789ab.
  struct Case {
    int pid;
    const char* want;
  } cases[] = {
      {20, "HN=0123456789ab@(127.0.0.1:15000,[::]:15001)"},
      {21, ""},  // shares the host's namespace
      {22, "HN=abcdefabcdef@(127.0.0.1:15000)"},
      {24, ""},  // no container name
      {99, ""},  // no such process
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    EXPECT_EQ(String(ns.ProcessBindings(c.pid, false)), c.want);
  }
  // Pid 24 has neither an environ nor a cgroup file, so the warning names both sources. The pid in
  // the prefix is the test's own, not the inspected one.
  EXPECT_TRUE(log_->Has("[WARN] pid[" + std::to_string(::getpid()) +
                        "] Cannot retrieve container name: environ not found; cgroup not found"))
      << log_->All();
  EXPECT_TRUE(log_->Has(Sprintf("pid 20 inode %d(!=%d) binding 127.0.0.1:15000",
                                NetNamespaceInode(tree_.root(), 20), ns.InitInode())))
      << log_->All();
}

// The second argument changes the logging, not the results: pid 24 would trigger the missing-name
// warning and pid 20 the per-binding line.
TEST_F(ProcFixture, ProcessBindingsQuietlyLogsNothingOfItsOwn) {
  NetNamespaces ns(Options());
  ns.EnableNamespaces();
  EXPECT_EQ(String(ns.ProcessBindings(24, true)), "");
  EXPECT_EQ(String(ns.ProcessBindings(20, true)), "HN=0123456789ab@(127.0.0.1:15000,[::]:15001)");
  EXPECT_FALSE(log_->Has("Cannot retrieve container name")) << log_->All();
  EXPECT_FALSE(log_->Has("binding 127.0.0.1:15000")) << log_->All();
}

// No match and several matches are both refused. Pids 22 and 23 share a name and port 15000, so
// that binding fits both, even though 23 also listens on 15002.
TEST_F(ProcFixture, SetupNetNamespaceMatchesExactlyOneProcess) {
  NetNamespaces ns(Options());
  ns.EnableNamespaces();
  struct Case {
    const char* binding;
    bool ok;
    std::string log;
  } cases[] = {
      {"127.0.0.1:15000", true, ""},  // host namespace: nothing to join
      // One match (20, by a subset of its addresses): the join itself fails on a fixture
      // file, which is not a namespace.
      {"HN=0123456789ab@([::]:15001)", false, "Cannot join net namespace of PID 20"},
      {"HN=0123456789ab@(127.0.0.1:15000,[::]:15001)", false,
       "Cannot join net namespace of PID 20"},
      {"HN=abcdefabcdef@(127.0.0.1:15000)", false,
       "Bindings HN=abcdefabcdef@(127.0.0.1:15000) match 2>1 PIDs: [22 23]"},
      {"HN=ffffffffffff@(127.0.0.1:15000)", false,
       "SetupNetNamespace cannot match bindings HN=ffffffffffff@(127.0.0.1:15000)"},
      {"HN=0123456789ab@(127.0.0.1:15009)", false,
       "SetupNetNamespace cannot match bindings HN=0123456789ab@(127.0.0.1:15009)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding);
    auto b = ParseBindings(c.binding, false);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(ns.SetupNetNamespace(*b), c.ok);
    if (!c.log.empty()) {
      EXPECT_TRUE(log_->Has("[WARN] pid[" + std::to_string(::getpid()) + "] " + c.log))
          << log_->All();
    }
    // Holds for the successful case too: a host binding succeeds without joining anything, and a
    // failed join must not be recorded.
    EXPECT_EQ(ns.JoinedPid(), 0);
  }
  // Matching is quiet: no per-process warnings from the scan.
  EXPECT_FALSE(log_->Has("Cannot retrieve container name")) << log_->All();
}

// Namespaces are not enabled here, so the check for the namespace file does not depend on
// EnableNamespaces.
TEST_F(ProcFixture, JoinWithoutANamespaceFileFails) {
  NetNamespaces ns(Options());
  EXPECT_FALSE(ns.JoinNetNamespace(99, true));
  EXPECT_TRUE(log_->Has("Cannot find net namespace of PID 99"));
  EXPECT_EQ(ns.JoinedPid(), 0);
}

TEST_F(ProcFixture, NoJoinedNamespaceMeansNothingToDo) {
  NetNamespaces ns(Options());
  auto before = ThreadNetNamespaceInode();
  auto restore = ns.SetDefaultNetNamespace();
  restore();
  bool ran = false;
  // With no namespace joined the function still runs, unlike NetNamespaceRunner::Run after a
  // failed entry, which refuses it.
  EXPECT_TRUE(ns.RunInNetNamespace([&] { ran = true; }).ok());
  EXPECT_TRUE(ran);
  EXPECT_EQ(ThreadNetNamespaceInode(), before);
}

// The first wait ends at 5 s with the process present, the second at 10 s finds it gone, and the
// third is the ten-second delay. Nine more seconds bring no exit; the tenth does, with status 0.
TEST_F(ProcFixture, WatchdogExitsTenSecondsAfterTheProcessDisappears) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> exits;
  auto exit = [&](int status) {
    // The hook runs on the watchdog thread while the test thread reads exits, so both sides take
    // mu.
    std::lock_guard<std::mutex> lock(mu);
    exits.push_back(status);
    cv.notify_all();
  };
  std::thread watchdog(
      [&] { RunPidWatchdog(tree_.root(), 20, clock_, seconds(5), seconds(10), exit); });

  ASSERT_TRUE(clock_.AwaitWaits(1));
  EXPECT_TRUE(log_->Has("pidWatchdog(20)")) << log_->All();
  clock_.Advance(seconds(5));
  ASSERT_TRUE(clock_.AwaitWaits(2));  // still there: looks again later
  EXPECT_FALSE(log_->Has("disappeared"));

  tree_.Remove("20");
  clock_.Advance(seconds(5));
  ASSERT_TRUE(clock_.AwaitWaits(3));
  EXPECT_TRUE(log_->Has("[WARN] pid[" + std::to_string(::getpid()) +
                        "] PID 20 disappeared, exiting in 10 seconds"))
      << log_->All();
  clock_.Advance(seconds(9));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(exits.empty());
  }
  clock_.Advance(seconds(1));
  {
    std::unique_lock<std::mutex> lock(mu);
    // This wait uses real time, because the hook may run only after Advance has returned.
    ASSERT_TRUE(cv.wait_for(lock, seconds(60), [&] { return !exits.empty(); }));
    EXPECT_EQ(exits, std::vector<int>{0});
  }
  // The thread refers to locals of this test, so it must end before they are destroyed.
  watchdog.join();
}

}  // namespace
}  // namespace nv::procinspect

namespace nv::procinspect {
namespace {

TEST(NetNamespaceRunner, NeverRunsOutsideTheNamespace) {
  // A descriptor that is not a namespace: the worker cannot enter, so nothing may run, since
  // running on the host's namespace could reach a different server.
  testing::ProcTree tree;
  tree.File("not-a-namespace", "");
  int fd = ::open((tree.root() + "/not-a-namespace").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The constructor returns after duplicating the descriptor and trying to enter, so closing this
  // copy afterwards does not affect the runner.
  NetNamespaceRunner runner(fd);
  ::close(fd);
  EXPECT_EQ(runner.EnterError().message(), "setns: Invalid argument");
  bool ran = false;
  EXPECT_EQ(runner.Run([&] { ran = true; }).message(), "setns: Invalid argument");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace nv::procinspect
