// libFuzzer target for the answers the agent takes its configuration and credentials from, as
// they arrive on the wire: the input (after its first byte) is the raw HTTP answer of a
// loopback peer, read through the process transport (status line, headers, chunked or gzip
// bodies, size limits) into the backend API client's calls (configuration, credentials,
// cluster id, a check-in that wants no answer) and into the container-credentials source of
// the parameter store; or it is the AWS shared config and credentials file. The first byte
// picks the consumer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "api/client.h"
#include "config/aws_environment.h"
#include "log/log.h"
#include "net/net_setup.h"

namespace {

// Answers every connection with the current answer bytes, after reading the request.
class Peer {
 public:
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_, 16) != 0)
      std::abort();
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    std::thread([this] { Serve(); }).detach();
  }
  int port() const { return port_; }
  void SetAnswer(std::string_view answer) {
    std::lock_guard lock(mu_);
    answer_.assign(answer);
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ReadRequest(c);
      std::string answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      for (size_t done = 0; done < answer.size();) {
        ssize_t n = ::send(c, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      // The whole request was read, so closing ends the answer without a reset.
      ::close(c);
    }
  }

  // The request head and its Content-Length body, so that the answer is not cut off by a
  // reset for unread bytes.
  static void ReadRequest(int c) {
    std::string in;
    char buf[4096];
    size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      head_end = in.find("\r\n\r\n");
    }
    size_t length = 0;
    for (std::string_view name : {"Content-Length: ", "content-length: "}) {
      if (size_t at = in.find(name); at != std::string::npos && at < head_end)
        length = std::strtoul(in.c_str() + at + name.size(), nullptr, 10);
    }
    while (in.size() < head_end + 4 + length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

struct Setup {
  Peer peer;
  std::shared_ptr<nv::api::Client> client;
  std::string profile_path;
  std::mutex warn_mu;
  std::string warning;

  Setup() {
    nv::log::SetLevel(nv::log::kFatal);
    if (!nv::net::NetSetup("", false, false).ok()) std::abort();
    nv::api::SetBaseUri("http://127.0.0.1:" + std::to_string(peer.port()));
    client = nv::api::Client::NewClient("fuzz-token");
    client->SetLogger([this](const std::string& line) {
      std::lock_guard lock(warn_mu);
      warning = line;
    });
    char tmpl[] = "/tmp/nv-config-answers-fuzz-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    profile_path = tmpl;
    std::atexit([] { unlink(Get().profile_path.c_str()); });
  }
  static Setup& Get() {
    static Setup* s = new Setup;
    return *s;
  }
};

// An error answer is never a success.
void CheckStatus(const std::optional<nv::api::ApiResponse>& response, const nv::Error& error) {
  if (response && response->status_code > 299 && error.ok()) std::abort();
}

void ApiAnswer(Setup& s, uint8_t mode) {
  switch (mode % 4) {
    case 0: {
      std::optional<nv::api::ApiResponse> response;
      auto r = s.client->Agents.GetConfig(1, "nv-vitess-metrics", &response);
      CheckStatus(response, r.error());
      break;
    }
    case 1: {
      std::optional<nv::api::ApiResponse> response;
      auto r = s.client->Hosts.GetCredentials(1, "vitess", &response);
      CheckStatus(response, r.error());
      if (response) (void)response->headers.Get("X-Nv-Meta-Credential-Type");
      break;
    }
    case 2: {
      std::optional<nv::api::ApiResponse> response;
      auto r = s.client->Hosts.SetCluster(1, "f77c659a33fa5339", &response);
      CheckStatus(response, r.error());
      // A cluster id is only ever taken from a 200 answer, and never negative.
      if (r && (*r < 0 || !response || response->status_code != 200)) std::abort();
      break;
    }
    default: {
      {
        std::lock_guard lock(s.warn_mu);
        s.warning.clear();
      }
      auto r = s.client->Agents.CheckIn(1, "nv-vitess-metrics", 1, "1.0", 1, "", 1, {});
      CheckStatus(r.response, r.error);
      // The unexpected-payload warning shows only printable characters.
      std::lock_guard lock(s.warn_mu);
      for (char c : s.warning) {
        if (c < ' ' || c > '~') std::abort();
      }
      break;
    }
  }
}

void ContainerAnswer(Setup& s) {
  nv::config::AwsResolver aws({"AWS_CONTAINER_CREDENTIALS_FULL_URI=http://127.0.0.1:" +
                                   std::to_string(s.peer.port()) + "/v2/credentials",
                               "AWS_EC2_METADATA_DISABLED=true", "HOME=/nonexistent"});
  (void)aws.Credentials();
}

// The shared files: profiles in both styles, and the chain that reads them. Nothing the
// files hold as a secret shows in an error.
void SharedFiles(Setup& s, std::string_view text) {
  if (FILE* f = std::fopen(s.profile_path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  std::string secret;
  for (const char* profile : {"default", "drill"}) {
    for (bool config_style : {true, false}) {
      auto p = nv::config::ReadProfile(s.profile_path, profile, config_style);
      if (!p) continue;
      for (const auto& [key, value] : *p) {
        // Keys come trimmed ("= x" gives the empty key, which no lookup uses).
        if (!key.empty() && (std::isspace(static_cast<unsigned char>(key.front())) ||
                             std::isspace(static_cast<unsigned char>(key.back()))))
          std::abort();
        if (key == "aws_secret_access_key") secret = value;
      }
    }
  }
  nv::config::AwsResolver aws({"AWS_SHARED_CREDENTIALS_FILE=" + s.profile_path,
                               "AWS_CONFIG_FILE=" + s.profile_path, "AWS_PROFILE=drill",
                               "AWS_EC2_METADATA_DISABLED=true", "HOME=/nonexistent"});
  auto region = aws.Region();
  auto creds = aws.Credentials();
  bool shown = secret.size() >= 8 && text.find(secret) == text.rfind(secret) &&
               ((!region && region.error().message().find(secret) != std::string::npos) ||
                (!creds && creds.error().message().find(secret) != std::string::npos));
  if (shown) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  Setup& s = Setup::Get();
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  uint8_t mode = data[0];
  if (mode % 8 == 7) {
    SharedFiles(s, rest);
    return 0;
  }
  s.peer.SetAnswer(rest);
  if (mode % 8 == 6) {
    ContainerAnswer(s);
  } else {
    ApiAnswer(s, mode % 8);
  }
  return 0;
}
