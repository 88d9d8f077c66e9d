// The parameter-store interface the configuration reads through: one page of
// GetParametersByPath at a time. The real client is SsmClient (ssm_client.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"

namespace nv::config {

// Environment entries ("NAME=value"), as the process received them.
using Environment = std::vector<std::string>;

struct Parameter {
  std::string name;
  std::string value;
};

struct ParameterPage {
  std::vector<Parameter> parameters;
  std::string next_token;  // empty on the last page
};

class ParameterStore {
 public:
  virtual ~ParameterStore() = default;
  // The parameters directly under `path` (no recursion), decrypted; `next_token` empty
  // for the first page. Blocks for at most the client's time-outs.
  virtual Result<ParameterPage> GetParametersByPath(const std::string& path,
                                                    const std::string& next_token) = 0;
};

// Creates the client from the environment (region, credentials, endpoint). A null result
// without an error means no client could be made.
using ParameterStoreFactory =
    std::function<Result<std::unique_ptr<ParameterStore>>(const Environment&)>;

}  // namespace nv::config
