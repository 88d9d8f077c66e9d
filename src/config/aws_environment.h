// Where an AWS client finds its region, credentials and endpoint, in the order operators
// expect: environment variables, the shared credentials and config files (AWS_PROFILE),
// container credentials, then the instance metadata service (IMDSv2, short time-outs so an
// absent service never holds up start-up). Secrets are never logged or put in errors.
// Thread-compatible; used on the start-up path.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "config/parameter_store.h"
#include "core/result.h"

namespace nv::config {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
  std::string source;  // where they came from, for messages ("environment", "shared file", ...)
};

// The value of a variable in the environment list, or none.
std::optional<std::string> LookupEnv(const Environment& env, std::string_view name);

// True for an https URL, or an http URL whose host is a loopback address or name.
bool IsHttpsOrLoopback(const std::string& url);

// One INI-style profile of the shared credentials or config file: key -> value.
// `config_style` looks for "[profile NAME]" (and "[default]"); otherwise "[NAME]".
std::optional<std::map<std::string, std::string>> ReadProfile(const std::string& path,
                                                              const std::string& profile,
                                                              bool config_style);

// Resolves region and credentials through the chain above. Instance-metadata answers are
// cached within one resolver.
class AwsResolver {
 public:
  explicit AwsResolver(const Environment& env) : env_(env) {}

  Result<std::string> Region();
  Result<AwsCredentials> Credentials();
  // The SSM endpoint: AWS_ENDPOINT_URL_SSM, AWS_ENDPOINT_URL, or the regional default.
  std::string SsmEndpoint(const std::string& region) const;
  // The proxy for a URL from HTTPS_PROXY/HTTP_PROXY (either case), and the bypass list
  // (NO_PROXY plus the loopback names).
  std::string ProxyFor(const std::string& url) const;
  std::string NoProxy() const;

 private:
  std::optional<std::string> Env(std::string_view name) const { return LookupEnv(env_, name); }
  std::string Profile() const;
  std::string CredentialsFile() const;
  std::string ConfigFile() const;
  Result<AwsCredentials> ContainerCredentials(const std::string& url);
  Result<std::string> ImdsToken();
  Result<std::string> ImdsGet(const std::string& path);

  Environment env_;
  std::optional<Result<std::string>> imds_token_;
};

}  // namespace nv::config
