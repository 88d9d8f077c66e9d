#include "config/aws_environment.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "config/http_fetch.h"
#include "core/gofmt.h"
#include "core/json_parse.h"

namespace nv::config {
namespace {

using namespace std::chrono_literals;

constexpr const char* kImdsDefault = "http://169.254.169.254";
constexpr const char* kContainerHost = "http://169.254.170.2";
// The metadata services are link-local: a host without them must fail fast.
constexpr auto kMetadataConnectTimeout = 1000ms;
constexpr auto kMetadataTimeout = 2000ms;

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Scheme and host of a URL, via libcurl's parser.
bool SplitUrl(const std::string& url, std::string* scheme, std::string* host) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* part = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return false;
  *scheme = Lower(part);
  curl_free(part);
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) return false;
  *host = Lower(part);
  curl_free(part);
  return true;
}

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "[::1]" || host == "::1" || host.starts_with("127.");
}

// Keys of an IMDS or container credentials document.
Result<AwsCredentials> CredentialsFromJson(const std::string& body, const std::string& source) {
  nlohmann::json doc;
  (void)ParseJson(body, doc);  // bounded; a document that does not parse stays null
  if (!doc.is_object() || !doc.contains("AccessKeyId") || !doc.contains("SecretAccessKey") ||
      !doc["AccessKeyId"].is_string() || !doc["SecretAccessKey"].is_string()) {
    return Errorf("%s: answer holds no credentials", source);
  }
  AwsCredentials c;
  c.access_key_id = doc["AccessKeyId"].get<std::string>();
  c.secret_access_key = doc["SecretAccessKey"].get<std::string>();
  if (doc.contains("Token") && doc["Token"].is_string()) c.session_token = doc["Token"];
  c.source = source;
  return c;
}

}  // namespace

bool IsHttpsOrLoopback(const std::string& url) {
  std::string scheme, host;
  if (!SplitUrl(url, &scheme, &host)) return false;
  return scheme == "https" || (scheme == "http" && IsLoopbackHost(host));
}

std::optional<std::string> LookupEnv(const Environment& env, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& e : env) {
    if (e.size() > name.size() && e[name.size()] == '=' && std::string_view(e).starts_with(name)) {
      found = e.substr(name.size() + 1);  // the last entry wins, as setenv would leave it
    }
  }
  return found;
}

std::optional<std::map<std::string, std::string>> ReadProfile(const std::string& path,
                                                              const std::string& profile,
                                                              bool config_style) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  const std::string want = config_style && profile != "default" ? "profile " + profile : profile;
  std::optional<std::map<std::string, std::string>> out;
  bool inside = false;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      std::string name = Trim(std::string_view(t).substr(1, t.size() - 2));
      // Collapse "profile   x" to "profile x".
      if (name.starts_with("profile")) {
        std::string rest = Trim(std::string_view(name).substr(7));
        if (!rest.empty() && name.size() > 7 && std::isspace(static_cast<unsigned char>(name[7]))) {
          name = "profile " + rest;
        }
      }
      inside = name == want;
      if (inside && !out) out.emplace();
      continue;
    }
    if (!inside) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    (*out)[Lower(Trim(std::string_view(t).substr(0, eq)))] =
        Trim(std::string_view(t).substr(eq + 1));
  }
  return out;
}

std::string AwsResolver::Profile() const {
  auto p = Env("AWS_PROFILE");
  if (p && !p->empty()) return *p;
  return "default";
}

std::string AwsResolver::CredentialsFile() const {
  if (auto f = Env("AWS_SHARED_CREDENTIALS_FILE"); f && !f->empty()) return *f;
  return Env("HOME").value_or("") + "/.aws/credentials";
}

std::string AwsResolver::ConfigFile() const {
  if (auto f = Env("AWS_CONFIG_FILE"); f && !f->empty()) return *f;
  return Env("HOME").value_or("") + "/.aws/config";
}

std::string AwsResolver::ProxyFor(const std::string& url) const {
  std::string scheme, host;
  if (!SplitUrl(url, &scheme, &host) || IsLoopbackHost(host)) return "";
  const char* names[] = {"HTTPS_PROXY", "https_proxy"};
  const char* plain[] = {"HTTP_PROXY", "http_proxy"};
  for (const char* n : scheme == "https" ? names : plain) {
    if (auto v = Env(n); v && !v->empty()) return *v;
  }
  return "";
}

std::string AwsResolver::NoProxy() const {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* n : {"NO_PROXY", "no_proxy"}) {
    if (auto v = Env(n); v && !v->empty()) return *v + "," + list;
  }
  return list;
}

std::string AwsResolver::SsmEndpoint(const std::string& region) const {
  for (const char* n : {"AWS_ENDPOINT_URL_SSM", "AWS_ENDPOINT_URL"}) {
    if (auto v = Env(n); v && !v->empty()) return *v;
  }
  return "https://ssm." + region + ".amazonaws.com/";
}

Result<std::string> AwsResolver::ImdsToken() {
  if (imds_token_) return *imds_token_;
  auto disabled = Env("AWS_EC2_METADATA_DISABLED");
  if (disabled && Lower(*disabled) == "true") {
    imds_token_ = Result<std::string>(Error("instance metadata disabled"));
    return *imds_token_;
  }
  HttpRequest r;
  r.method = "PUT";
  r.url = Env("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(kImdsDefault);
  while (!r.url.empty() && r.url.back() == '/') r.url.pop_back();
  r.url += "/latest/api/token";
  r.headers = {"X-aws-ec2-metadata-token-ttl-seconds: 21600"};
  r.connect_timeout = kMetadataConnectTimeout;
  r.timeout = kMetadataTimeout;
  auto resp = HttpFetch(r);
  if (!resp) {
    imds_token_ = Result<std::string>(resp.error().Wrap("instance metadata: "));
  } else if (resp->status != 200 || resp->body.empty()) {
    imds_token_ = Result<std::string>(
        Errorf("instance metadata: token request answered HTTP %d", resp->status));
  } else {
    imds_token_ = Result<std::string>(resp->body);
  }
  return *imds_token_;
}

Result<std::string> AwsResolver::ImdsGet(const std::string& path) {
  auto token = ImdsToken();
  if (!token) return token.error();
  HttpRequest r;
  r.url = Env("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or(kImdsDefault);
  while (!r.url.empty() && r.url.back() == '/') r.url.pop_back();
  r.url += path;
  r.headers = {"X-aws-ec2-metadata-token: " + *token};
  r.connect_timeout = kMetadataConnectTimeout;
  r.timeout = kMetadataTimeout;
  auto resp = HttpFetch(r);
  if (!resp) return resp.error().Wrap("instance metadata: ");
  if (resp->status != 200)
    return Errorf("instance metadata: %s answered HTTP %d", path, resp->status);
  return resp->body;
}

Result<std::string> AwsResolver::Region() {
  for (const char* n : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (auto v = Env(n); v && !v->empty()) return *v;
  }
  if (auto p = ReadProfile(ConfigFile(), Profile(), true)) {
    if (auto it = p->find("region"); it != p->end() && !it->second.empty()) return it->second;
  }
  auto r = ImdsGet("/latest/meta-data/placement/region");
  if (r && !Trim(*r).empty()) return Trim(*r);
  return Error(
      "no AWS region configured for the parameter store: set AWS_REGION or a region in the "
      "AWS config file");
}

Result<AwsCredentials> AwsResolver::ContainerCredentials(const std::string& url) {
  std::string scheme, host;
  if (!SplitUrl(url, &scheme, &host)) return Errorf("container credentials: bad URL %q", url);
  // Plain http would carry the credentials in the clear: only to the local agents.
  if (scheme != "https" && !(scheme == "http" && (IsLoopbackHost(host) || host == "169.254.170.2" ||
                                                  host == "169.254.170.23"))) {
    return Errorf("container credentials: refusing %s (plain http only to a local address)", url);
  }
  HttpRequest r;
  r.url = url;
  r.connect_timeout = kMetadataConnectTimeout;
  r.timeout = kMetadataTimeout;
  std::string auth;
  if (auto f = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"); f && !f->empty()) {
    std::ifstream in(*f);
    std::getline(in, auth, '\0');
    auth = Trim(auth);
  } else if (auto t = Env("AWS_CONTAINER_AUTHORIZATION_TOKEN")) {
    auth = *t;
  }
  if (!auth.empty()) r.headers.push_back("Authorization: " + auth);
  auto resp = HttpFetch(r);
  if (!resp) return resp.error().Wrap("container credentials: ");
  if (resp->status != 200) return Errorf("container credentials: HTTP %d", resp->status);
  return CredentialsFromJson(resp->body, "container credentials");
}

Result<AwsCredentials> AwsResolver::Credentials() {
  // 1. Environment.
  auto id = Env("AWS_ACCESS_KEY_ID");
  auto secret = Env("AWS_SECRET_ACCESS_KEY");
  if ((id && !id->empty()) || (secret && !secret->empty())) {
    if (!id || id->empty() || !secret || secret->empty()) {
      return Error(
          "AWS credentials in the environment need both AWS_ACCESS_KEY_ID and "
          "AWS_SECRET_ACCESS_KEY");
    }
    return AwsCredentials{*id, *secret, Env("AWS_SESSION_TOKEN").value_or(""), "environment"};
  }
  // 2. Shared credentials file, then the config file, for the profile.
  const std::string profile = Profile();
  bool profile_found = false;
  for (bool config_style : {false, true}) {
    const std::string path = config_style ? ConfigFile() : CredentialsFile();
    auto p = ReadProfile(path, profile, config_style);
    if (!p) continue;
    profile_found = true;
    auto kid = p->find("aws_access_key_id");
    auto ksec = p->find("aws_secret_access_key");
    if (kid != p->end() && ksec != p->end() && !kid->second.empty() && !ksec->second.empty()) {
      AwsCredentials c{kid->second, ksec->second, "", "shared file " + path};
      if (auto t = p->find("aws_session_token"); t != p->end()) c.session_token = t->second;
      return c;
    }
  }
  auto named = Env("AWS_PROFILE");
  if (named && !named->empty() && !profile_found) {
    return Errorf("AWS profile %q not found in %s or %s", profile, CredentialsFile(), ConfigFile());
  }
  // 3. Container credentials.
  if (auto rel = Env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); rel && !rel->empty()) {
    return ContainerCredentials(kContainerHost + *rel);
  }
  if (auto full = Env("AWS_CONTAINER_CREDENTIALS_FULL_URI"); full && !full->empty()) {
    return ContainerCredentials(*full);
  }
  // 4. Instance role.
  auto roles = ImdsGet("/latest/meta-data/iam/security-credentials/");
  if (roles) {
    std::string role = Trim(roles->substr(0, roles->find('\n')));
    if (!role.empty()) {
      auto doc = ImdsGet("/latest/meta-data/iam/security-credentials/" + role);
      if (!doc) return doc.error();
      return CredentialsFromJson(*doc, "instance metadata");
    }
  }
  return Errorf(
      "no AWS credentials found for the parameter store (environment, shared files for "
      "profile %q, container or instance role)%s",
      profile, roles ? std::string() : " (" + roles.error().message() + ")");
}

}  // namespace nv::config
