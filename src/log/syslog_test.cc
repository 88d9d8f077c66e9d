/*
 * Tests the system log client against a socket served by the test itself, in both datagram and
 * stream form. FakeDaemon owns the socket path from construction to destruction, and the client
 * must dial while it is alive. Messages wait in the kernel until Receive takes them, so sending
 * and receiving can run one after the other on a single thread.
 */
#include "log/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace nv::log {
namespace {

// A stand-in for the system log daemon: a Unix socket bound at a path.
class FakeDaemon {
 public:
  FakeDaemon(const std::string& path, int type) : path_(path), type_(type) {
    fd_ = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is left over, so the path stays terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_, 4), 0);
    }
    timeval tv{10, 0};  // a generous bound so that a missing message fails instead of hanging
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeDaemon() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // One message (datagram) or what the stream holds up to the first newline.
  std::string Receive() {
    char buf[4096];
    if (type_ == SOCK_DGRAM) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
    }
    // Accepting can wait until now: the listen backlog lets the client connect and send before
    // anyone accepts.
    if (conn_ < 0) {
      conn_ = ::accept(fd_, nullptr, nullptr);
      timeval tv{10, 0};
      ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    std::string out;
    while (out.empty() || out.back() != '\n') {
      // Reads a byte at a time, since a larger read could take the start of the next message and
      // lose it for the next call.
      ssize_t n = ::recv(conn_, buf, 1, 0);
      if (n <= 0) break;
      out.append(buf, 1);
    }
    return out;
  }

 private:
  std::string path_;
  int type_;
  int fd_ = -1;
  // Used for streams only; datagrams arrive on fd_ itself.
  int conn_ = -1;
};

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nv-syslog-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Lets both the INFO and WARN lines of these tests through, whatever level was set before.
    SetLevel(kInfo);
  }
  void TearDown() override {
    SetOutput(nullptr);
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(SyslogTest, LineArrivesWithPriorityTagAndNoDateHeader) {
  const std::string pid = std::to_string(::getpid());
  // Dial tries a datagram socket first, so the stream round also covers the fallback after that
  // attempt is refused.
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
    FakeDaemon daemon(dir_ + "/log", type);
    auto out = SyslogOutput::Dial(dir_ + "/log", "nv-vitess-metrics_42");
    ASSERT_TRUE(out.has_value()) << out.error().message();
    SetOutput(*out);
    Printf("hello %d", 5);
    Warnln("second\n");
    // The day may be padded with a space, hence "[ 1-3]". The pid appears twice, once from the
    // syslog tag and once from the logger's own prefix, with no date between them.
    std::regex first(R"(<6>[A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d nv-vitess-metrics_42\[)" + pid +
                     R"(\]: \[INFO\] pid\[)" + pid + R"(\] hello 5\n)");
    std::string got = daemon.Receive();
    EXPECT_TRUE(std::regex_match(got, first)) << got;
    got = daemon.Receive();
    EXPECT_TRUE(got.ends_with("]: [WARN] pid[" + pid + "] second\n")) << got;
    SetOutput(nullptr);
  }
}

// A message whose send failed is dropped, never sent again; the next one connects anew.
TEST_F(SyslogTest, ReconnectsAfterTheDaemonRestartsWithoutResending) {
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    SCOPED_TRACE(type == SOCK_DGRAM ? "datagram" : "stream");
    auto daemon = std::make_unique<FakeDaemon>(dir_ + "/log", type);
    auto out = SyslogOutput::Dial(dir_ + "/log", "t");
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE((*out)->Send("one\n").ok());
    EXPECT_TRUE(daemon->Receive().ends_with("]: one\n"));
    // The daemon restarts: the old connection is gone, the new socket listens at the path.
    daemon.reset();
    // The old daemon has to be gone before this line. Assigning over it would bind the new socket
    // first, and the old destructor would then unlink the new path.
    daemon = std::make_unique<FakeDaemon>(dir_ + "/log", type);
    // The failure closes the client's descriptor, which is what makes the next Send connect to the
    // new socket.
    EXPECT_FALSE((*out)->Send("lost\n").ok());
    ASSERT_TRUE((*out)->Send("two\n").ok());
    std::string got = daemon->Receive();
    // This is the first message the new daemon receives, so it also shows that "lost" was not
    // repeated.
    EXPECT_TRUE(got.ends_with("]: two\n")) << got;
  }
}

TEST_F(SyslogTest, ConnectionErrorIsReturned) {
  auto out = SyslogOutput::Dial(dir_ + "/none", "t");
  ASSERT_FALSE(out.has_value());
  // Both socket types fail here, and the text comes from the errno of the last attempt, the stream
  // one.
  EXPECT_EQ(out.error().message(),
            "connect to system log " + dir_ + "/none: No such file or directory");
}

}  // namespace
}  // namespace nv::log
