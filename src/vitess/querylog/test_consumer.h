// Test helper: a consumer and a check-in report that record every call as a text, in order,
// and also put each text on a queue that a test on another thread can wait on.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/gofmt.h"
#include "vitess/querylog/pipeline.h"

namespace nv::vitess::querylog::testing {

inline int64_t Secs(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

class Recorder : public EventConsumer, public SamplerReport {
 public:
  void Add(const analytics::QueryEvent& e, Time) override {
    Put(Sprintf("add %d %s", Secs(e.Timestamp()), e.Text()));
  }
  void Interval(Time t) override { Put(Sprintf("interval %d", Secs(t))); }
  void Minute(Time now) override { Put(Sprintf("minute %d", Secs(now))); }
  void EndOfBatch() override { Put("end of batch"); }
  void Ok() override { Put("ok"); }
  void TsDecreased(const Error& err) override { Put("error " + err.message()); }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Every call also goes here, for tests that wait for the pipeline's thread.
  Chan<std::string>& calls_queue() { return queue_; }

 private:
  void Put(std::string s) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(s);
    }
    queue_.Send(std::move(s));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  Chan<std::string> queue_{1 << 16};
};

}  // namespace nv::vitess::querylog::testing
