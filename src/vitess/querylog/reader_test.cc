// The reader against a real HTTP peer on loopback, and the pipeline task on its own thread.
#include "vitess/querylog/reader.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "api_standin/standin.h"
#include "vitess/querylog/pipeline.h"
#include "vitess/querylog/test_consumer.h"
#include "vitess/querylog/test_lines.h"
#include "vitess/vitess_client.h"

namespace nv::vitess::querylog {
namespace {

using namespace std::chrono_literals;
using testing::Messages;

constexpr const char* kHeaders =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n";

// Reads the request head.
void ReadRequest(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
}

// Waits until the client closes the connection (or 20 s pass).
void Hold(int fd) {
  char c;
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (::recv(fd, &c, 1, 0) > 0) {
  }
}

// Ends the body (the response has no length, so the end of the connection ends it).
void EndBody(int fd) { ::shutdown(fd, SHUT_WR); }

// Writes pieces with a short pause between them, so that they arrive in separate reads.
void WritePaced(int fd, const std::vector<std::string>& pieces) {
  for (const auto& p : pieces) {
    standin::WriteAll(fd, p);
    std::this_thread::sleep_for(20ms);
  }
}

// A query-log server: the n-th connection runs script[n] (the last one repeats).
class QuerylogPeer {
 public:
  explicit QuerylogPeer(std::vector<std::function<void(int)>> script)
      : script_(std::move(script)), peer_([this](int fd) {
          ReadRequest(fd);
          size_t n = connections_++;
          script_[std::min(n, script_.size() - 1)](fd);
        }) {}
  std::string Address() const { return "127.0.0.1:" + std::to_string(peer_.port()); }
  int connections() const { return connections_; }

 private:
  std::vector<std::function<void(int)>> script_;
  std::atomic<int> connections_{0};
  standin::ScriptedPeer peer_;
};

class ReaderTest : public ::testing::Test {
 protected:
  // Runs the reader until it gives up, collecting every line it queued.
  Error Run(QuerylogPeer& peer, ReaderOptions options = {}) {
    auto db = VitessClient::New(peer.Address());
    EXPECT_TRUE(db.has_value());
    LineBatchQueue lines;
    auto reader = std::async(std::launch::async, [&] {
      Error e = FetchQuerylogLines(**db, lines, options);
      lines.Close();
      return e;
    });
    for (;;) {
      auto r = lines.chan().RecvFor(60s);
      if (r.closed) break;
      if (!r.value) {
        ADD_FAILURE() << "no lines and no end within 60 s";
        (*db)->Close();
        break;
      }
      (*r.value)->ForEachLine([&](std::string_view l) { lines_.emplace_back(l); });
      EXPECT_EQ((*r.value)->lines, static_cast<size_t>(std::count((*r.value)->data.begin(),
                                                                  (*r.value)->data.end(), '\n')));
      lines.Recycle(std::move(*r.value));
    }
    return reader.get();
  }

  log::CapturedLog log_;
  std::vector<std::string> lines_;
};

TEST_F(ReaderTest, LinesSplitAcrossReadsAndThePartialLineAtTheEndIsDropped) {
  QuerylogPeer peer({[](int fd) {
    standin::WriteAll(fd, kHeaders);
    WritePaced(fd, {"Exec", "ute\ta\n", "Begin\tx\nCom", "mit\ty\n", "\n", "partial\tno end"});
    EndBody(fd);
    Hold(fd);
  }});
  Error e = Run(peer);
  EXPECT_EQ(e.message(), "EOF");
  EXPECT_EQ(lines_, (std::vector<std::string>{"Execute\ta\n", "Begin\tx\n", "Commit\ty\n", "\n"}));
  EXPECT_EQ(peer.connections(), 1);
}

TEST_F(ReaderTest, ManyLinesInBatchesInOrder) {
  std::string body;
  for (int i = 0; i < 5000; i++) body += "Begin\t" + std::to_string(i) + "\n";
  QuerylogPeer peer({[&](int fd) {
    standin::WriteAll(fd, kHeaders);
    standin::WriteAll(fd, body);
    EndBody(fd);
    Hold(fd);
  }});
  IgnoreError(Run(peer), "how the stream ends is not what this test is about");
  ASSERT_EQ(lines_.size(), 5000u);
  for (int i = 0; i < 5000; i++) ASSERT_EQ(lines_[i], "Begin\t" + std::to_string(i) + "\n");
}

// A line longer than the limit is skipped with a warning; its neighbours arrive intact.
TEST_F(ReaderTest, OverlongLineSkipped) {
  const std::string huge(3 * kMaxLineBytes, 'x');
  QuerylogPeer peer({[&](int fd) {
    standin::WriteAll(fd, kHeaders);
    standin::WriteAll(fd, "Begin\ta\n" + huge + "\nCommit\tb\n" + huge + "\nRollback\tc\n");
    EndBody(fd);
    Hold(fd);
  }});
  IgnoreError(Run(peer), "how the stream ends is not what this test is about");
  EXPECT_EQ(lines_, (std::vector<std::string>{"Begin\ta\n", "Commit\tb\n", "Rollback\tc\n"}));
  EXPECT_EQ(
      Messages(log_, "WARN"),
      std::vector<std::string>(2, "fetchQuerylogLines: skipping a line longer than 1048576 bytes"))
      << log_.Text();
}

// Time-outs at opening and at reading count up to three in a row; a line in between starts the
// count again. The third in a row ends the reader with the time-out.
TEST_F(ReaderTest, ThreeTimeoutsInARowWithoutALine) {
  auto headers_then_hold = [](int fd) {
    standin::WriteAll(fd, kHeaders);
    Hold(fd);
  };
  QuerylogPeer peer({
      [](int fd) { Hold(fd); },  // no answer at all: the time-out strikes while opening
      headers_then_hold,
      [](int fd) {
        standin::WriteAll(fd, kHeaders);
        standin::WriteAll(fd, "Begin\tx\n");
        Hold(fd);
      },
      headers_then_hold,
      headers_then_hold,
      headers_then_hold,
  });
  ReaderOptions options;
  options.stream_timeout = 400ms;
  Error e = Run(peer, options);
  EXPECT_TRUE(IsTimeout(e)) << e.message();
  EXPECT_EQ(peer.connections(), 5);
  EXPECT_EQ(lines_, std::vector<std::string>{"Begin\tx\n"});
  EXPECT_EQ(Messages(log_, "DEBUG"),
            (std::vector<std::string>{"fetchQuerylogLines: 1 timeouts (StreamRequest)",
                                      "fetchQuerylogLines: 2 timeouts (ReadBytes)",
                                      "fetchQuerylogLines: 1 timeouts (ReadBytes)",
                                      "fetchQuerylogLines: 2 timeouts (ReadBytes)"}));
  std::vector<std::string> info;
  for (const auto& m : Messages(log_, "INFO"))
    if (m.starts_with("fetchQuerylogLines")) info.push_back(m);
  EXPECT_EQ(info, std::vector<std::string>{"fetchQuerylogLines: 3 timeouts (ReadBytes)"});
}

TEST_F(ReaderTest, OtherErrorsEndTheReaderAtOnce) {
  QuerylogPeer peer({[](int fd) {
    standin::WriteAll(fd,
                      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    Hold(fd);
  }});
  Error e = Run(peer);
  EXPECT_EQ(e.message(), "HTTP 404");
  EXPECT_EQ(peer.connections(), 1);
  EXPECT_TRUE(Messages(log_, "DEBUG").empty());
}

TEST(IsTimeout, Texts) {
  EXPECT_TRUE(IsTimeout(Error("Get \"http://x/debug/querylog\": timeout of 10m0s exceeded")));
  EXPECT_TRUE(IsTimeout(Error("timeout awaiting response headers")));
  EXPECT_TRUE(IsTimeout(Error("TLS handshake timeout")));
  EXPECT_TRUE(IsTimeout(Error("Operation timed out after 100 milliseconds")));
  EXPECT_FALSE(IsTimeout(Error("EOF")));
  EXPECT_FALSE(IsTimeout(Error("request canceled")));
  EXPECT_FALSE(IsTimeout(Error()));
}

// The pipeline task: batches in, events out in order, the minute timer on the injected clock,
// the end when the queue closes.
TEST(ParseQuerylogLines, BatchesMinuteTimerAndEnd) {
  testing::ScopedTZ tz("UTC");
  log::CapturedLog log;
  FakeClock clock(Time(std::chrono::seconds(1000)));
  testing::Recorder r;
  LineBatchQueue lines;
  auto done = std::async(std::launch::async, [&] { ParseQuerylogLines(true, lines, r, r, clock); });
  auto next = [&] {
    auto got = r.calls_queue().RecvFor(20s);
    return got.value.value_or("<nothing>");
  };
  auto batch = lines.Take();
  const std::string text =
      (testing::Line(true, {{5, "1970-01-01 00:01:40"}, {8, "\"select 1\""}}) + "Begin\t\n" +
       testing::Line(true, {{5, "1970-01-01 00:01:41"}, {8, "\"select 2\""}}, "StreamExecute"));
  batch->data.append(text);  // into the batch's own buffer
  batch->lines = 3;
  ASSERT_TRUE(lines.Send(std::move(batch)));
  EXPECT_EQ(next(), "add 100 select 1");
  EXPECT_EQ(next(), "interval 101");
  EXPECT_EQ(next(), "ok");
  EXPECT_EQ(next(), "add 101 select 2");
  EXPECT_EQ(next(), "end of batch");
  // The batch's buffer came back for reuse.
  clock.Advance(60s);
  EXPECT_EQ(next(), "minute 1060");
  lines.Close();
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  auto reused = lines.Take();
  EXPECT_EQ(reused->lines, 0u);
  EXPECT_TRUE(reused->data.empty());
  EXPECT_GE(reused->data.capacity(), kBatchBytes);
}

}  // namespace
}  // namespace nv::vitess::querylog
