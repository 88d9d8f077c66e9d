// The parameter-store client against the local stand-in, which checks every signature with
// its own implementation of Signature Version 4.
#include "config/ssm_client.h"
#include "core/testing/memory.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
#include "config/http_fetch.h"
#include "config/testutil/subprocess.h"

namespace nv::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kKey = "AKIDSTANDIN";
constexpr const char* kSecret = "standin/secret+key";
constexpr const char* kToken = "session-token-value";

std::string SourceDir() {
  const char* d = std::getenv("NV_SOURCE_DIR");
  return d ? d : ".";
}

// A loopback port with nothing listening on it.
int ClosedPort() {
  // The port is left at 0 so that the kernel picks a free one, getsockname reads which, and
  // closing the socket leaves nobody to accept, so connecting there is refused.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class StandIn {
 public:
  explicit StandIn(std::vector<std::string> extra) : dir_(testutil::TempDir()) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", SourceDir() + "/tools/ssm_standin/ssm_standin.py",
        "--access-key",     kKey,
        "--secret-key",     kSecret,
        "--session-token",  kToken,
        "--region",         "eu-west-3",
        "--record",         dir_ + "/requests.jsonl"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<testutil::Process>(argv, testutil::Environ({}));
    // The first line the child prints is taken as its port, so it must print that before anything
    // else.
    port_ = process_->ReadLine();
  }
  std::string Url() const { return "http://127.0.0.1:" + port_; }
  const std::string& port() const { return port_; }
  const std::string& dir() const { return dir_; }
  // Parses the record file afresh on each call, one JSON document per line, so the result covers
  // the requests logged so far.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ + "/requests.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::string dir_;
  std::unique_ptr<testutil::Process> process_;
  std::string port_;
};

// Environment with credentials in variables, pointed at the stand-in.
Environment EnvCreds(const StandIn& s) {
  // Gives keys, region and endpoint directly and closes off other sources: instance metadata is
  // disabled, and HOME points at the temporary directory, which keeps a developer's own AWS files
  // out of the test.
  return {"AWS_ACCESS_KEY_ID=" + std::string(kKey),
          "AWS_SECRET_ACCESS_KEY=" + std::string(kSecret),
          "AWS_SESSION_TOKEN=" + std::string(kToken),
          "AWS_REGION=eu-west-3",
          "AWS_ENDPOINT_URL_SSM=" + s.Url(),
          "AWS_EC2_METADATA_DISABLED=true",
          "HOME=" + s.dir()};
}

TEST(SsmClientTest, ConfigurationReadsSignedPagesAndFirstValueWins) {
  // With pages of two, the entries below /app/ take three requests. /app/sub/d lies one level too
  // deep, /app/ itself leaves an empty name once the prefix is taken off, and /other/a competes
  // with /app/a.
  StandIn store({"--page-size", "2", "--param", "/app/a=1", "--param", "/app/b=2", "--param",
                 "/app/c=3", "--param", "/app/sub/d=deep", "--param", "/app/e=5", "--param",
                 "/app/=self", "--param", "/other/a=other", "--param", "/other/f=6"});
  ASSERT_FALSE(store.port().empty());
  Config c;
  c.Name = "prog";
  c.EnvPrefix = "NV";
  c.Init();
  std::string a, b, cc, e, f, d;
  c.Add(&a, "a", "");
  c.Add(&b, "b", "");
  c.Add(&cc, "c", "");
  c.Add(&e, "e", "");
  c.Add(&f, "f", "");
  c.Add(&d, "d", "");
  Environment env = EnvCreds(store);
  // The first prefix lacks its closing slash and the second has one; the recorded paths below show
  // both being sent with it.
  env.push_back("NV_PARAMETER_STORE_PREFIX=/app,/other/");
  c.SetEnvironment(env);
  ASSERT_TRUE(c.Parse({}).ok());
  EXPECT_EQ(a, "1");  // the earlier prefix wins over /other/a
  EXPECT_EQ(b, "2");
  EXPECT_EQ(cc, "3");
  EXPECT_EQ(e, "5");  // on the third page
  EXPECT_EQ(f, "6");
  EXPECT_EQ(d, "");  // not directly under the prefix
  EXPECT_EQ(c.sources().at("e"), "awsps");

  auto requests = store.Requests();
  ASSERT_EQ(requests.size(), 4u);
  const char* paths[] = {"/app/", "/app/", "/app/", "/other/"};
  // A null token marks the first page of a prefix, where the client leaves NextToken out; the
  // others must be the tokens that came with the page before.
  const nlohmann::json tokens[] = {nullptr, "page-2", "page-4", nullptr};
  for (size_t i = 0; i < requests.size(); i++) {
    SCOPED_TRACE(i);
    const auto& r = requests[i];
    EXPECT_TRUE(r["signature_ok"].get<bool>()) << r["reason"];
    EXPECT_EQ(r["target"], "AmazonSSM.GetParametersByPath");
    EXPECT_EQ(r["path"], paths[i]);
    EXPECT_EQ(r["next_token"], tokens[i]);
    EXPECT_EQ(r["with_decryption"], true);
    EXPECT_EQ(r["recursive"], false);
    // The session token must be covered by the signature, not just sent along.
    EXPECT_THAT(r["signed_headers"].dump(), HasSubstr("x-amz-security-token"));
  }
}

TEST(SsmClientTest, CredentialAndRegionChain) {
  StandIn store(
      {"--param", "/app/k=v", "--container-auth", "Bearer ctoken", "--imds-role", "agent-role"});
  ASSERT_FALSE(store.port().empty());
  const std::string dir = store.dir();
  // The default profile holds wrong keys, so a lookup that ignored AWS_PROFILE would not get a
  // working signature.
  testutil::WriteFile(dir + "/credentials",
                      "[default]\naws_access_key_id = WRONG\naws_secret_access_key = wrong\n"
                      "[ops]\naws_access_key_id = " +
                          std::string(kKey) + "\naws_secret_access_key = " + kSecret +
                          "\naws_session_token = " + kToken + "\n");
  // Section names differ between the two files: plain [ops] above, [profile ops] here. The ops
  // case needs both, keys from the first and region from this one, while cfg finds everything
  // here.
  testutil::WriteFile(dir + "/config",
                      "[profile ops]\nregion = eu-west-3\n"
                      "[profile cfg]\nregion=eu-west-3\naws_access_key_id=" +
                          std::string(kKey) + "\naws_secret_access_key=" + kSecret +
                          "\naws_session_token=" + kToken + "\n");
  testutil::WriteFile(dir + "/ctoken", "Bearer ctoken\n");
  const std::string endpoint = "AWS_ENDPOINT_URL_SSM=" + store.Url();
  const std::string files[] = {"AWS_SHARED_CREDENTIALS_FILE=" + dir + "/credentials",
                               "AWS_CONFIG_FILE=" + dir + "/config"};
  // The last case sets neither a region nor the metadata switch, so region and keys both have to
  // come from the metadata endpoint. It also uses the general endpoint variable in place of the
  // SSM one.
  struct Case {
    const char* name;
    Environment env;
  } cases[] = {
      {"profile in the credentials file",
       {endpoint, files[0], files[1], "AWS_PROFILE=ops", "AWS_EC2_METADATA_DISABLED=true"}},
      {"profile in the config file",
       {endpoint, files[0], files[1], "AWS_PROFILE=cfg", "AWS_EC2_METADATA_DISABLED=true"}},
      {"container credentials with a token file",
       {endpoint, "AWS_REGION=eu-west-3", "HOME=" + dir, "AWS_EC2_METADATA_DISABLED=true",
        "AWS_CONTAINER_CREDENTIALS_FULL_URI=" + store.Url() + "/container-creds",
        "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE=" + dir + "/ctoken"}},
      {"instance role and region from instance metadata",
       {"AWS_ENDPOINT_URL=" + store.Url(), "HOME=" + dir,
        "AWS_EC2_METADATA_SERVICE_ENDPOINT=" + store.Url()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = NewSsmClient(c.env);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    auto page = (*client)->GetParametersByPath("/app/", "");
    ASSERT_TRUE(page.has_value()) << page.error().message();
    ASSERT_EQ(page->parameters.size(), 1u);
    EXPECT_EQ(page->parameters[0].value, "v");
  }
}

TEST(SsmClientTest, SetUpErrorsAreClearAndKeepSecretsOut) {
  const std::string empty_home = "HOME=" + testutil::TempDir();
  // Serves as a metadata service that cannot be reached; the lookup must then end in the same
  // error as with metadata disabled.
  const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    Environment env;
    std::string starts_with;
  } cases[] = {
      {{empty_home, "AWS_EC2_METADATA_DISABLED=true", "AWS_ACCESS_KEY_ID=a",
        "AWS_SECRET_ACCESS_KEY=b"},
       "no AWS region configured for the parameter store"},
      {{empty_home, "AWS_EC2_METADATA_DISABLED=true", "AWS_REGION=r"},
       "no AWS credentials found for the parameter store"},
      {{empty_home, "AWS_EC2_METADATA_SERVICE_ENDPOINT=" + dead, "AWS_REGION=r"},
       "no AWS credentials found for the parameter store"},
      {{empty_home, "AWS_REGION=r", "AWS_PROFILE=nowhere"}, "AWS profile \"nowhere\" not found"},
      {{empty_home, "AWS_REGION=r", "AWS_SECRET_ACCESS_KEY=topsecret"},
       "AWS credentials in the environment need both"},
      {{empty_home, "AWS_REGION=r", "AWS_ACCESS_KEY_ID=a", "AWS_SECRET_ACCESS_KEY=topsecret",
        "AWS_ENDPOINT_URL=http://ssm.example.com/"},
       "parameter store endpoint \"http://ssm.example.com/\": only https"},
      {{empty_home, "AWS_REGION=r", "AWS_EC2_METADATA_DISABLED=true",
        "AWS_CONTAINER_CREDENTIALS_FULL_URI=http://10.1.2.3/creds"},
       "container credentials: refusing http://10.1.2.3/creds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starts_with);
    auto client = NewSsmClient(c.env);
    ASSERT_FALSE(client.has_value());
    EXPECT_THAT(client.error().message(), StartsWith(c.starts_with));
    // Checked for each case, though it bites only where the environment carries that secret: with
    // half a key pair, and with the refused store endpoint.
    EXPECT_THAT(client.error().message(), ::testing::Not(HasSubstr("topsecret")));
  }
}

TEST(SsmClientTest, StoreFailuresBecomeErrors) {
  StandIn denied({"--fail", "400:com.amazonaws.ssm#AccessDeniedException"});
  StandIn throttled({"--fail", "400:ThrottlingException"});
  StandIn empty({"--empty-answer"});
  const std::string dead = "http://127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    std::string endpoint;
    std::string error;
    size_t requests;
    const StandIn* standin;
  } cases[] = {
      {denied.Url(),
       "parameter store: GetParametersByPath \"/app/\": AccessDeniedException (HTTP 400): "
       "stand-in told to fail",
       1, &denied},
      {throttled.Url(),
       "parameter store: GetParametersByPath \"/app/\": ThrottlingException (HTTP 400): "
       "stand-in told to fail",
       3, &throttled},
      {empty.Url(), "unexpected EOF", 1, &empty},
      {dead, "parameter store: POST " + dead + ": ", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    SsmClient client(c.endpoint, "eu-west-3", AwsCredentials{kKey, kSecret, kToken, "test"}, "",
                     "");
    auto page = client.GetParametersByPath("/app/", "");
    ASSERT_FALSE(page.has_value());
    EXPECT_THAT(page.error().message(), StartsWith(c.error));
    if (c.standin) {
      EXPECT_EQ(c.standin->Requests().size(), c.requests);
    }
  }
}

// A loopback peer that answers one request with 200 and `size` bytes made by `byte_at`,
// written in pieces (it holds no copy of the body).
class OneAnswerPeer {
 public:
  // Binds and listens before the thread starts, so url() is valid and a client can connect as soon
  // as the constructor returns. Only one connection is accepted: a client that tried again would
  // get no answer.
  OneAnswerPeer(size_t size, std::function<char(size_t)> byte_at) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 1);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this, size, byte_at = std::move(byte_at)] {
      int fd = accept(listener_, nullptr, nullptr);
      // The destructor's shutdown of the listener ends a pending accept, which lets the thread
      // finish when no client came.
      if (fd < 0) return;
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
      std::string out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // could end the test process when the client hangs up early.
      send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      std::string chunk;
      for (size_t sent = 0; sent < size;) {
        chunk.resize(std::min<size_t>(64 << 10, size - sent));
        for (size_t i = 0; i < chunk.size(); i++) chunk[i] = byte_at(sent + i);
        if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
        sent += chunk.size();
      }
      // Closing with the request body unread would reset the connection: read until the
      // client closes.
      shutdown(fd, SHUT_WR);
      char rest[4096];
      while (recv(fd, rest, sizeof rest, 0) > 0) {
      }
      close(fd);
    });
  }
  ~OneAnswerPeer() {
    // Order matters: shutdown wakes a thread still waiting in accept, join waits until it no
    // longer uses listener_, and only then is the descriptor closed.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  const std::string& url() const { return url_; }

 private:
  int listener_ = -1;
  std::string url_;
  std::thread thread_;
};

// A metadata or store answer larger than the cap is refused, not held.
TEST(HttpFetchTest, AnswerLargerThanTheCapIsRefused) {
  // Twice the cap: 8388608 bytes against the 4194304 named in the message.
  OneAnswerPeer peer(2 * kMaxHttpFetchBytes, [](size_t) { return 'x'; });
  HttpRequest r;
  r.url = peer.url() + "/latest/meta-data/";
  auto got = HttpFetch(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "GET " + r.url + ": answer larger than 4194304 bytes");
}

using ::nv::test_memory::kMeasuresMemory;
using ::nv::test_memory::PeakRssKiB;

// A store answer nested a million levels deep is refused without building the tree.
TEST(SsmClientTest, DeeplyNestedAnswerStaysSmall) {
  // 1 << 20 is 1048576 brackets, a quarter of the fetch cap, so the size limit does not step in
  // and it is the JSON reader that has to stop.
  OneAnswerPeer peer(1 << 20, [](size_t) { return '['; });
  SsmClient client(peer.url(), "eu-west-3", AwsCredentials{kKey, kSecret, kToken, "test"}, "", "");
  // The peak never falls, so the difference is what this call added above everything before it.
  const long before = PeakRssKiB();
  auto page = client.GetParametersByPath("/app/", "");
  const long growth_kib = PeakRssKiB() - before;
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().message(),
            "parameter store: GetParametersByPath \"/app/\": answer is not a JSON object");
  if (kMeasuresMemory) {
    // The limit is 16 MiB, or 16 bytes per bracket; a tree with a node for each level would need
    // far more.
    EXPECT_LT(growth_kib, 16 << 10);
  }
}

}  // namespace
}  // namespace nv::config
