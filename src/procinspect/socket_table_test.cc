/*
 * Checks the address decoder on literal texts, and the table reader and the listening-socket
 * lookup on throw-away directory trees. The tests that read files use a fixture that captures the
 * log, because skipped lines, missing files and rejected sockets show up there as well as in the
 * returned values. Expected log texts are built from the tree's root and the current process id,
 * as both differ between runs.
 */
#include "procinspect/socket_table.h"

#include <gtest/gtest.h>

#include "procinspect/test_proc_tree.h"

namespace nv::procinspect {
namespace {

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

// A table row in the kernel's layout.
std::string Row(int slot, const std::string& local, const std::string& state,
                const std::string& inode) {
  // The inode is the tenth field of a row although its name is the twelfth in the header: the two
  // queue sizes, and likewise the timer and its expiry, are joined by a colon in the data.
  return "   " + std::to_string(slot) + ": " + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0\n";
}

class SocketTableTest : public ::testing::Test {
 protected:
  // Captures from DEBUG up, which the checks for an unopenable table need. TearDown puts the
  // output and the level back, so no later test writes into this capture.
  void SetUp() override { log_ = testing::LogCapture::Install(); }
  void TearDown() override { testing::LogCapture::Uninstall(); }
  std::shared_ptr<testing::LogCapture> log_;
};

TEST(ParseTcpAddress, DecodesByteReversedGroups) {
  struct Case {
    const char* hex;
    const char* want;  // "" for none
  } cases[] = {
      {"0100007F:1F90", "127.0.0.1:8080"},
      {"0500000A:0050", "10.0.0.5:80"},
      {"00000000:0CEA", "0.0.0.0:3306"},
      {"0100007f:ffff", "127.0.0.1:65535"},
      {"00000000000000000000000001000000:1F90", "[::1]:8080"},
      {"00000000000000000000000000000000:0CEA", "[::]:3306"},
      {"B80D0120000000000000000001000000:0050", "[2001:db8::1]:80"},
      {"0000000000000000FFFF00000100007F:0050", "127.0.0.1:80"},  // IPv4-mapped
      {"0100007F:10000", ""},                                     // port over 16 bits
      {"0100007F:", ""},
      {"0100007F", ""},
      {"0100007F:1F90:1", ""},
      {"100007F:1F90", ""},  // 7 digits
      {"0100007G:1F90", ""},
      {"0000000000000000000000000100000:0050", ""},  // 31 digits
      {"0100007F:1G90", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(ParseTcpAddress(c.hex).value_or(""), c.want);
  }
}

// A bad line must not end the read: the row after the garbage, "0 0" and empty lines still has to
// come back as the second result.
TEST_F(SocketTableTest, RowsShortLinesAndMissingFiles) {
  testing::ProcTree tree;
  tree.File("tcp", std::string(kHeader) + Row(0, "0100007F:1F90", "0A", "111") +
                       "   1: garbage line\n" + "0 0\n" + "\n" +
                       Row(2, "0100007F:1F91", "01", "222"));
  auto rows = ReadSocketTable(tree.root() + "/tcp");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].local_address, "0100007F:1F90");
  EXPECT_EQ(rows[0].state, "0A");
  EXPECT_EQ(rows[0].inode, "111");
  EXPECT_EQ(rows[1].inode, "222");

  auto lines = log_->Lines();
  ASSERT_EQ(lines.size(), 1u) << log_->All();  // "0 0" and the empty line pass silently
  EXPECT_NE(
      lines[0].find("[WARN] pid[" + std::to_string(::getpid()) + "] Error parsing " + tree.root() +
                    "/tcp line 3 [\"   1: garbage line\"]->[1: garbage line] "
                    "with header [\"  sl  local_address"),
      std::string::npos)
      << lines[0];

  // Done after the lines were counted, since this read logs a line of its own.
  EXPECT_TRUE(ReadSocketTable(tree.root() + "/tcp6").empty());
  EXPECT_TRUE(log_->Has("Warning: unable to open " + tree.root() + "/tcp6 : open "));
}

TEST_F(SocketTableTest, LongTablesCrossTheReadBuffer) {
  // Lines straddle the 256 KiB buffer boundary many times over.
  testing::ProcTree tree;
  std::string table = kHeader;
  // Each row gets its own inode, so a lost, repeated or merged row shows up in the comparison
  // below.
  for (int i = 0; i < 5000; i++) table += Row(i, "0100007F:1F90", "01", std::to_string(i + 1));
  // Guards the test itself: if rows became much shorter, the table would no longer span more than
  // two buffers.
  ASSERT_GT(table.size(), 2u * 256 * 1024);
  tree.File("tcp", table);
  auto rows = ReadSocketTable(tree.root() + "/tcp");
  ASSERT_EQ(rows.size(), 5000u);
  for (int i = 0; i < 5000; i++) ASSERT_EQ(rows[i].inode, std::to_string(i + 1));
  // A row torn at a buffer boundary could leave a short piece, which would be logged.
  EXPECT_TRUE(log_->Lines().empty()) << log_->All();
}

// Each row and link stands for one reason to keep or drop a socket. Only 1001 and 1006 pass: 1002
// has no socket descriptor, 1003 is not listening, 1004 matches two rows and 1005 has an address
// that does not decode.
TEST_F(SocketTableTest, ListeningSocketsMatchTheProcessDescriptors) {
  testing::ProcTree tree;
  tree.File("7/net/tcp", std::string(kHeader) +
                             Row(0, "0100007F:3A98", "0A", "1001") +  // listening, ours
                             Row(1, "0100007F:3A99", "0A", "1002") +  // listening, not ours
                             Row(2, "0100007F:3A9A", "01", "1003") +  // ours, established
                             Row(3, "0100007F:3A9B", "0A", "1004") +  // ours, two rows
                             Row(4, "0100007F:3A9C", "0A", "1004") +
                             Row(5, "0100007F:ZZZZ", "0A", "1005"));  // ours, bad address
  tree.File("7/net/tcp6",
            std::string(kHeader) + Row(0, "00000000000000000000000000000000:3A98", "0A", "1006"));
  tree.Link("7/fd/0", "/dev/null");
  tree.Link("7/fd/3", "socket:[1001]");
  tree.Link("7/fd/4", "socket:[1003]");
  tree.Link("7/fd/5", "socket:[1004]");
  tree.Link("7/fd/6", "socket:[1005]");
  tree.Link("7/fd/7", "socket:[1006]");
  tree.Link("7/fd/8", "socket:[1006]");  // duplicated descriptor
  // Carries the inode number of a listening row, so matching on the number without the "socket:"
  // prefix would wrongly add 1002.
  tree.Link("7/fd/9", "pipe:[1002]");

  auto sockets = ListeningSockets(tree.root(), 7);
  std::vector<std::string> got;
  for (const auto& s : sockets) got.push_back(s.inode + "=" + s.address);
  // Sorted so that the comparison does not depend on the order of the result. 1006 must appear
  // once despite its two descriptors.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"1001=127.0.0.1:15000", "1006=[::]:15000"}));
  EXPECT_TRUE(log_->Has("GLS pid 7 has 2 sockets matching inode 1004"));
  EXPECT_TRUE(log_->Has("GLS pid 7 socket binding for inode 1001: '127.0.0.1:15000'"));
  EXPECT_TRUE(log_->Has("GLS error parsing TCP address: "));

  // The tree has no folder for pid 8, so its descriptors cannot be listed: the result is empty and
  // a warning is logged.
  EXPECT_TRUE(ListeningSockets(tree.root(), 8).empty());
  EXPECT_TRUE(log_->Has("[WARN] pid[" + std::to_string(::getpid()) + "] Error opening " +
                        tree.root() + "/8/fd/:open " + tree.root() + "/8/fd/: No such file"))
      << log_->All();
}

}  // namespace
}  // namespace nv::procinspect
