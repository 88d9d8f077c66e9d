#include "vitess/vitess_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "api_standin/standin.h"
#include "core/panic.h"

namespace nv::vitess {
namespace {

TEST(ParseURL, AcceptsAndRejects) {
  struct Case {
    std::string text, want_error;
  };
  const Case cases[] = {
      {"http://localhost:15000", ""},
      {"https://u:p@10.0.0.1:1", ""},
      {"http://[::1]:65534", ""},
      {"http://localhost", "invalid VT URL: \"http://localhost\""},
      {"http://localhost:", "invalid VT URL: \"http://localhost:\""},
      {"http://localhost:15000/debug", "invalid VT URL: \"http://localhost:15000/debug\""},
      {"http://localhost:15000?x=1", "invalid VT URL: \"http://localhost:15000?x=1\""},
      {"http://localhost:15000#top", "invalid VT URL: \"http://localhost:15000#top\""},
      {"ftp://localhost:15000", "invalid VT URL: \"ftp://localhost:15000\""},
      {"http://localhost:0", "invalid VT URL [port]: \"http://localhost:0\""},
      {"http://localhost:65535", "invalid VT URL [port]: \"http://localhost:65535\""},
      {"http://localhost:99999", "invalid VT URL [port]: \"http://localhost:99999\""},
      {"http://localhost:http",
       "\"http://localhost:http\" is not an URL: parse \"http://localhost:http\": invalid port "
       "\":http\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseURL(c.text);
    if (c.want_error.empty()) {
      EXPECT_TRUE(u.has_value()) << u.error().message();
    } else {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().message(), c.want_error);
    }
  }
  EXPECT_NE(ParseURL("mailto:x@y").error().message().find("\"mailto:x@y\" is not an URL: "),
            std::string::npos);
}

TEST(NewVitessDB, AddressForms) {
  struct Case {
    std::string address, want;  // want: the masked URL, or the error
  };
  const Case cases[] = {
      {"localhost:15000", "http://localhost:15000"},
      {"localhost:15000/", "http://localhost:15000"},
      {"http://localhost:15000//", "http://localhost:15000"},
      {"http://user:secret@localhost:15000", "http://user:....@localhost:15000"},
      {"http://user:@localhost:15000", "http://user:...@localhost:15000"},
      {"http://user@localhost:15000", "http://user@localhost:15000"},
      {"localhost", "invalid VT URL: \"http://localhost\""},
      {"localhost:1/debug", "invalid VT URL: \"http://localhost:1/debug\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto db = VitessClient::New(c.address);
    EXPECT_EQ(db ? (*db)->String() : db.error().message(), c.want);
  }
}

class VitessServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("NV_SOURCE_DIR");
    std::string root = src ? src : ".";
    if (!proc_.Start({"python3", root + "/tools/vitess_standin/vitess_standin.py", "--kind",
                      "vtgate", "--qps", "200"},
                     true)) {
      GTEST_SKIP() << "cannot start the Vitess stand-in";
    }
    address_ = "127.0.0.1:" + std::to_string(proc_.port());
  }
  void Control(const std::string& path) { standin::RawHttp(proc_.port(), "GET", path); }

  standin::Process proc_;
  std::string address_;
};

TEST_F(VitessServer, HealthAnswersDecideTheConnection) {
  struct Case {
    std::string control;
    std::string want_error;  // empty: connected
  };
  const Case cases[] = {
      {"/standin/health?body=ok", ""},
      {"/standin/health?body=not%20ok", ""},
      {"/standin/health?body=OK", "VT /debug/health: expected 'ok' or 'not ok' and got \"OK\""},
      {"/standin/health?body=ok%0A",
       "VT /debug/health: expected 'ok' or 'not ok' and got \"ok\\n\""},
      {"/standin/health?body=redirect", "HTTP redirects attempted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    Control(c.control);
    auto db = Driver(address_).TryConnecting();
    if (c.want_error.empty()) {
      EXPECT_TRUE(db.has_value()) << db.error().message();
    } else {
      ASSERT_FALSE(db.has_value());
      EXPECT_NE(db.error().message().find(c.want_error), std::string::npos) << db.error().message();
    }
  }
}

TEST_F(VitessServer, JsonAndStatusErrors) {
  auto db = VitessClient::New(address_);
  ASSERT_TRUE(db.has_value());
  nlohmann::json vars;
  ASSERT_FALSE((*db)->JsonRequest("/debug/vars", &vars));
  EXPECT_EQ(vars["cmdline"][0], "/vt/bin/vtgate");
  EXPECT_EQ((*db)->StringRequest("/nowhere").error().message(), "HTTP 404");
  Control("/standin/vars?mode=status500");
  EXPECT_EQ((*db)->JsonRequest("/debug/vars", &vars).message(), "HTTP 500");
  Control("/standin/vars?mode=broken");
  EXPECT_TRUE((*db)->JsonRequest("/debug/vars", &vars));
  EXPECT_THROW((*db)->JsonRequest("/debug/vars", nullptr), Panic);
  (*db)->Close();
  EXPECT_EQ((*db)->StringRequest("/debug/health").error().message(),
            "rawRequest: access to closed/uninitialized intVitessDB");
  EXPECT_THROW((*db)->String(), Panic);
}

TEST_F(VitessServer, StreamReadsLinesAndCloseEndsIt) {
  auto db = VitessClient::New(address_);
  ASSERT_TRUE(db.has_value());
  auto stream = (*db)->StreamRequest("/debug/querylog");
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  for (int i = 0; i < 20; i++) {
    auto line = stream->reader->ReadLine();
    ASSERT_TRUE(line.has_value()) << line.error().message();
    ASSERT_FALSE(line->empty());
    EXPECT_EQ(line->back(), '\n');
  }
  // Close from another task ends a reader that keeps reading.
  auto reading = std::async(std::launch::async, [&] {
    for (;;) {
      auto line = stream->reader->ReadLine();
      if (!line) return line.error();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*db)->Close();
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(reading.get());
}

}  // namespace
}  // namespace nv::vitess
