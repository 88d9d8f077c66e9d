// The host-variable sender: collects name/value variables of the monitored host from a queue
// and sends them to the backend API in one request once the stream of changes has settled
// (each new batch pushes the send about 5 s back, at most 10 times in a row); a failed send is
// retried after 300 to 899 s. One task; the map of last queued values is process-wide and
// guarded by its own lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/client.h"
#include "core/chan.h"
#include "report/checkin.h"
#include "ticker/ticker.h"

namespace nv::report {

using Variables = std::map<std::string, std::string>;

// Where variables go (the API's hosts service).
class VarsClient {
 public:
  virtual ~VarsClient() = default;
  virtual api::ApiResult ReportVariables(uint64_t host, const Variables& vars) = 0;
};

// A VarsClient on the backend API client.
std::shared_ptr<VarsClient> ApiVarsClient(std::shared_ptr<api::Client> client);

struct VarsOptions {
  Checkins* checkins = nullptr;  // null: the process-wide registry
  std::function<int()> random;   // 0..599; null: uniform from a seeded generator
};

// Runs the sender (check-in and tick subscription "SendVarsToAPI") until its queues close.
// With only_changes, a variable whose value equals the last value queued under its name is
// dropped. Blocks; the caller's task is the sender.
void SendVarsToAPI(const std::shared_ptr<Chan<Variables>>& variables,
                   std::shared_ptr<VarsClient> client, uint64_t host,
                   const std::shared_ptr<ticker::Ticker>& ticker, bool only_changes,
                   VarsOptions options = {});

}  // namespace nv::report
