// The aggregator senders' per-sample work, without the loops that feed them: the text
// sender (datagrams of lines), the binary sender (buffers of observations, for a stream or
// for datagrams) and the pacer that spreads the samples of each second over its first
// 725 ms. Each keeps the counters of its summary line. Thread-compatible: each object
// belongs to the one task that runs its sender.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "telemetry/client.h"
#include "telemetry/raw_log.h"
#include "telemetry/sample.h"

namespace nv::telemetry {

// Datagram payloads of the text sender: a packet is sent once it holds more than this.
inline constexpr size_t kTextPacketThreshold = 507;
inline constexpr size_t kBinaryPacketLimit = 508;
inline constexpr size_t kBinaryStreamLimit = 7735;
inline constexpr Duration kSummaryInterval = std::chrono::seconds(600);

// Told when the aggregator stops taking metrics (with the first failed write's error) and
// when it takes them again (with no error). Called on the sender's task.
using DeliveryReport = std::function<void(const Error&)>;

// Counters of one sender and the summary line that reports them.
class SenderStats {
 public:
  // `func` names the sender in its lines ("SendToAggregator", ...).
  SenderStats(std::string func, Client& client, RawLog& log, Time start);

  // Records the outcome of one write carrying `observations` points: a failure counts them
  // as dropped. The first failure after a success (or at the start) logs a warning and tells
  // the delivery report; so does the first success after failures.
  // A success that is `unconfirmed` (see WriteResult) ends no failure.
  void Delivered(const Error& err, size_t observations, bool unconfirmed = false);
  // Points that could not be sent (failed writes, names too long, unencodable), since start.
  void Dropped(size_t observations) { dropped_total_ += observations; }
  uint64_t dropped_total() const { return dropped_total_; }
  bool failing() const { return failing_; }
  void set_delivery_report(DeliveryReport report) { report_ = std::move(report); }

  // Writes the summary line and zeroes the counters once `now` reaches the next summary
  // time (every 600 seconds from the start).
  void MaybeSummary(Time now);
  // Writes the summary line with " (exiting)" after the address.
  void ExitLine();
  // When the next periodic summary is due.
  Time next_summary() const { return next_summary_; }

  uint64_t metrics = 0;
  uint64_t bytes = 0;
  uint64_t writes = 0;
  uint64_t write_errors = 0;
  Error last_error;

 private:
  std::string Line(bool exiting) const;

  std::string func_;
  Client& client_;
  RawLog& log_;
  Time next_summary_;
  uint64_t dropped_total_ = 0;
  uint64_t dropped_at_failure_ = 0;
  bool failing_ = false;
  DeliveryReport report_;
};

// The name "agents.<scrubbed agent name>.metrics_dropped.total"; empty for an empty agent
// name.
std::string DroppedTotalMetricName(std::string_view agent_name);

// Adds the running total of dropped points (type "d") to a sample with points, at most once
// per second of sample time and only once something was dropped. Keeps the last second in
// `last_second`.
void AddDroppedTotal(Sample& sample, const std::string& metric, uint64_t dropped,
                     int64_t& last_second);

// The name "agents.<scrubbed agent name>.metrics_sent.count"; empty for an empty agent name.
std::string SentCountMetricName(std::string_view agent_name);

// Adds the sent-count point (type "c", the number of points before the addition) to a
// sample with at least one point, unless `metric` is empty.
void AddSentCount(Sample& sample, const std::string& metric);

// Text lines in datagrams.
class TextSender {
 public:
  // Panics "plain over unix socket not yet supported" for a client that is not
  // packet-oriented.
  TextSender(Client& client, std::string_view agent_name, RawLog& log, Time start);

  // Adds the sent-count point and sends the sample's lines; nothing for an empty sample.
  void Send(Sample& sample);
  SenderStats& stats() { return stats_; }

 private:
  void Flush();

  Client& client_;
  std::string metric_;
  std::string dropped_metric_;
  int64_t dropped_second_ = -1;
  size_t packet_points_ = 0;
  SenderStats stats_;
  std::string buf_;
  std::vector<Observation> obs_;
};

// Binary buffers of at most `limit` bytes, one write each.
class BinarySender {
 public:
  BinarySender(std::string func, Client& client, std::string_view agent_name, RawLog& log,
               Time start, size_t limit);

  // Adds the sent-count point to a sample with points, then the dropped total (above).
  void AddSentCount(Sample& sample);
  // Writes the sample's observations in buffers. A failed or short write is counted and
  // resets the client; the remaining buffers are still written. Names longer than the
  // binary format can hold are left out with a warning.
  void Write(const Sample& sample);
  SenderStats& stats() { return stats_; }

 private:
  void WriteBuffers(const Sample& sample);

  Client& client_;
  std::string metric_;
  std::string dropped_metric_;
  int64_t dropped_second_ = -1;
  SenderStats stats_;
  size_t limit_;
  std::vector<Observation> obs_;
  std::array<uint8_t, kBinaryStreamLimit> buf_;
  bool warned_long_name_ = false;
};

// Spreads the samples of each second over its first 725 ms for the datagram sender.
class PacketPacer {
 public:
  static constexpr Duration kTickInterval = std::chrono::milliseconds(29);

  PacketPacer(BinarySender& sender, Clock& clock);

  // Takes a received sample: adds the sent-count point, then sends it at once (earlier
  // second, or late in the current second after a complete flush) or queues it.
  void OnSample(Sample sample);
  // One pacing tick: nothing in the first 29 ms of a second, a complete flush after 725 ms,
  // a partial flush in between.
  void OnTick();
  // Sends every queued sample.
  void CompleteFlush();

  size_t queued() const { return queue_.size(); }
  double average() const { return average_; }

 private:
  void PartialFlush(int64_t elapsed_ns);
  void SendFront();

  BinarySender& sender_;
  Clock& clock_;
  std::deque<Sample> queue_;
  int64_t queued_points_ = 0;
  double average_ = 100;
  int64_t sent_points_ = 0;
};

}  // namespace nv::telemetry
