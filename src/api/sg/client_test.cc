#include "api/sg/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_standin/standin.h"
#include "net/net_setup.h"

namespace nv::api::sg {
namespace {

using nlohmann::json;
using testing::HasSubstr;

class SgClientTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(standin_.Start(), "");
    SetBaseUri(standin_.BaseUrl());
  }
  static std::string Header(const json& rec, const std::string& name) {
    for (const auto& h : rec["headers"]) {
      if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1];
    }
    return "<absent>";
  }
  standin::ApiStandIn standin_;
};

TEST_F(SgClientTest, SaveSamplesSendsTextsAndReadsHashes) {
  standin_.Script({{"path", "/v1/queries/samples"},
                   {"body", R"({"hashes":["h1","h2"],"Known":1,"QUEUED":2,"overload":3,"x":0})"}});
  auto client = Client::NewClient("");
  std::vector<QuerySample> samples = {{"select <1> & 2", {R"({"a": [1, 2.50]})"}, "", ""},
                                      {"select 2", {""}, "explain failed", ""}};
  auto r = client->Queries.SaveSamples(samples);
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_THAT(r.hashes, testing::ElementsAre("h1", "h2"));
  EXPECT_EQ(r.known, 1);
  EXPECT_EQ(r.queued, 2);
  EXPECT_EQ(r.overload, 3);
  json recs = standin_.Requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["method"], "POST");
  EXPECT_EQ(recs[0]["path"], "/v1/queries/samples");
  EXPECT_EQ(Header(recs[0], "User-Agent"), "norvane-sg-client/v0.1");
  EXPECT_EQ(Header(recs[0], "Authorization"), "Bearer");
  EXPECT_EQ(Header(recs[0], "Accept"), "application/json");
  EXPECT_EQ(Header(recs[0], "Content-Type"), "application/json");
  EXPECT_EQ(Header(recs[0], "Content-Encoding"), "gzip");
  EXPECT_EQ(recs[0]["body"],
            R"([{"text":"select \u003c1\u003e \u0026 2","plan":{"a": [1, 2.50]},"planErrMsg":""},)"
            R"({"text":"select 2","plan":null,"planErrMsg":"explain failed"}])");
}

TEST_F(SgClientTest, Failures) {
  standin_.Script({{"path", "/v1/queries/samples"}, {"status", 503}, {"times", 1}});
  standin_.Script({{"path", "/v1/queries/samples"},
                   {"status", 307},
                   {"times", 1},
                   {"headers", {{"Location", "/v1/other"}}}});
  standin_.Script({{"path", "/v1/queries/samples"}, {"body", R"({"hashes":"h1"})"}});
  auto client = Client::NewClient("");
  std::vector<QuerySample> one = {{"select 1", {}, "", ""}};
  EXPECT_EQ(client->Queries.SaveSamples(one).error.message(),
            "HTTP Status Code: 503 Service Unavailable");
  EXPECT_EQ(client->Queries.SaveSamples(one).error.message(),
            "Post \"" + standin_.BaseUrl() +
                "/v1/queries/samples\": sg-client does not follow HTTP redirects");
  EXPECT_EQ(client->Queries.SaveSamples(one).error.message(),
            "json: cannot unmarshal string into Go value of type []sg.SampleID");

  // A plan that is not JSON would corrupt the body: nothing is sent.
  size_t sent = standin_.Requests().size();
  std::vector<QuerySample> bad = {{"select 1", {R"({"a":1}, "evil": {)"}, "", ""}};
  EXPECT_THAT(client->Queries.SaveSamples(bad).error.message(), HasSubstr("invalid JSON"));
  EXPECT_EQ(standin_.Requests().size(), sent);
}

TEST_F(SgClientTest, UsesTheDefaultClientOfItsCreation) {
  net::NetSettings quick;
  quick.client_timeout = std::chrono::milliseconds(1000);
  ASSERT_TRUE(net::NetSetup("", false, false, quick).ok());
  auto client = Client::NewClient("tok");
  ASSERT_TRUE(net::NetSetup("", false, false).ok());  // later changes do not reach it
  standin_.Script({{"path", "/v1/queries/samples"}, {"delay", 3600}});
  auto start = std::chrono::steady_clock::now();
  auto r = client->Queries.SaveSamples({{"select 1", {}, "", ""}});
  EXPECT_THAT(r.error.message(), HasSubstr("timeout of 1s exceeded"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(RawJsonStringTest, Read) {
  json v = json::parse(R"({"p":{"x":[1,"a"]}})");
  EXPECT_EQ(RawJsonString::Read(&v["p"]).text, R"({"x":[1,"a"]})");
  EXPECT_EQ(RawJsonString::Read(nullptr).text, "null");
}

}  // namespace
}  // namespace nv::api::sg
