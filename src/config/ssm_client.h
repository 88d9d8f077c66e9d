// The parameter-store client: GetParametersByPath over HTTPS (JSON 1.1 protocol), signed
// with AWS Signature Version 4, always with decryption. Transient failures (transport
// errors, throttling, server errors) are retried twice with a short pause; every attempt is
// bounded by time-outs, so an unreachable store gives an error and never a hang.
// Thread-compatible.
#pragma once

#include <memory>
#include <string>

#include "config/aws_environment.h"
#include "config/http_fetch.h"
#include "config/parameter_store.h"

namespace nv::config {

class SsmClient : public ParameterStore {
 public:
  SsmClient(std::string endpoint, std::string region, AwsCredentials credentials, std::string proxy,
            std::string no_proxy);

  Result<ParameterPage> GetParametersByPath(const std::string& path,
                                            const std::string& next_token) override;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& region() const { return region_; }

 private:
  Result<ParameterPage> Once(const HttpRequest& request, const std::string& path, bool* retry);

  std::string endpoint_;
  std::string region_;
  AwsCredentials credentials_;
  std::string proxy_;
  std::string no_proxy_;
};

// The default factory: region, credentials and endpoint from the AWS chain.
Result<std::unique_ptr<ParameterStore>> NewSsmClient(const Environment& env);

}  // namespace nv::config
