/*
 * Turns samples into text lines or binary buffers, writes them to a client and counts what was
 * sent and what was lost. Text samples are formatted and flushed packet by packet; binary samples
 * are encoded buffer by buffer. A pacer can stand before the binary sender, queueing samples of
 * the current second and releasing them on ticks. Both senders pass each write's outcome to
 * SenderStats.Delivered, and the dropped total it keeps is put into later samples as a metric.
 * Lost data is not retried.
 */
#include "telemetry/sender.h"

#include <algorithm>
#include <cmath>

#include "core/gofmt.h"
#include "core/panic.h"
#include "log/log.h"
#include "telemetry/metric_name.h"
#include "telemetry/wire_format.h"

namespace nv::telemetry {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;
// Both are offsets within a wall-clock second. The schedule subtracts the start but divides by the
// whole end offset, so at 725 ms it has reached 696/725, about 96% of the average; the complete
// flush sends what remains.
constexpr int64_t kPacingStartNs = 29'000'000;
constexpr int64_t kPacingEndNs = 725'000'000;

int64_t UnixNanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

SenderStats::SenderStats(std::string func, Client& client, RawLog& log, Time start)
    : func_(std::move(func)), client_(client), log_(log), next_summary_(start + kSummaryInterval) {}

std::string SenderStats::Line(bool exiting) const {
  return Sprintf(
      "%s(%s)%s: cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %v)",
      func_, client_.Addr(), exiting ? " (exiting)" : "", metrics, bytes, writes, write_errors,
      last_error);
}

void SenderStats::MaybeSummary(Time now) {
  if (now < next_summary_) return;
  log_.LineAt(Line(false), SourceLocation::current());
  // Only the counters of the interval restart. The dropped total and the failing state carry on,
  // since the metric is a running total and recovery must still be noticed.
  metrics = bytes = writes = write_errors = 0;
  last_error = Error();
  // After a long stall, report once and resume the 600-second rhythm from now.
  next_summary_ += kSummaryInterval;
  // With a summary due at 600 s and a call at 1900 s, 1200 s is already past, so the next one is
  // due at 2500 s.
  if (next_summary_ <= now) next_summary_ = now + kSummaryInterval;
}

void SenderStats::ExitLine() { log_.LineAt(Line(true), SourceLocation::current()); }

void SenderStats::Delivered(const Error& err, size_t observations, bool unconfirmed) {
  if (!err.ok()) {
    // Counted before the early return, so repeated failures add to the total even though only the
    // first is logged.
    dropped_total_ += observations;
    if (failing_) return;
    failing_ = true;
    // The mark excludes this write, so the recovery message includes it. If the total goes from 10
    // to 14 here and later to 17, the mark is 10 and 7 are reported.
    dropped_at_failure_ = dropped_total_ - observations;
    log::Warnf("%s(%s): the aggregator does not take metrics, dropping them: %v", func_,
               client_.Addr(), err);
    if (report_) report_(err);
    return;
  }
  if (!failing_ || unconfirmed) return;
  failing_ = false;
  log::Printf("%s(%s): the aggregator takes metrics again after %d were dropped", func_,
              client_.Addr(), dropped_total_ - dropped_at_failure_);
  if (report_) report_(Error());
}

// An empty result switches the metric off, because AddSentCount returns on an empty name.
std::string SentCountMetricName(std::string_view agent_name) {
  if (agent_name.empty()) return "";
  return "agents." + ScrubMetricNameComponent(agent_name) + ".metrics_sent.count";
}

void AddSentCount(Sample& sample, const std::string& metric) {
  if (metric.empty() || sample.points.empty()) return;
  // The count is read before the point is added, so it does not include itself. Callers add the
  // dropped total afterwards, which keeps that out too.
  sample.Add(metric, static_cast<double>(sample.GetNumMetrics()), kTypeCount);
}

std::string DroppedTotalMetricName(std::string_view agent_name) {
  if (agent_name.empty()) return "";
  return "agents." + ScrubMetricNameComponent(agent_name) + ".metrics_dropped.total";
}

void AddDroppedTotal(Sample& sample, const std::string& metric, uint64_t dropped,
                     int64_t& last_second) {
  if (metric.empty() || dropped == 0 || sample.points.empty()) return;
  int64_t second = static_cast<int64_t>(sample.timestamp);
  // Samples older than the last second are skipped as well. The senders start at -1, which also
  // serves to allow a repeat after a failed write.
  if (second <= last_second) return;
  last_second = second;
  sample.Add(metric, static_cast<double>(dropped), kTypeTotal);
}

TextSender::TextSender(Client& client, std::string_view agent_name, RawLog& log, Time start)
    : client_(client),
      metric_(SentCountMetricName(agent_name)),
      dropped_metric_(DroppedTotalMetricName(agent_name)),
      stats_("SendToAggregator", client, log, start) {
  if (!client.IsPacketOriented()) throw Panic("plain over unix socket not yet supported");
  buf_.reserve(2 * (kTextPacketThreshold + 1));
}

// Bytes and writes count attempts, including failed ones. A short write counts the whole packet's
// points as dropped, and the buffer is cleared either way.
void TextSender::Flush() {
  WriteResult r = client_.Write(buf_);
  stats_.bytes += buf_.size();
  stats_.writes++;
  if (!r.err.ok() || r.n < buf_.size()) {
    stats_.write_errors++;
    stats_.last_error = !r.err.ok()
                            ? r.err
                            : Errorf("error sending packet (%d bytes) to aggregator: sent %d bytes",
                                     buf_.size(), r.n);
    stats_.Delivered(stats_.last_error, packet_points_);
  } else {
    stats_.Delivered(Error(), packet_points_, r.unconfirmed);
  }
  buf_.clear();
  packet_points_ = 0;
}

void TextSender::Send(Sample& sample) {
  if (sample.points.empty()) return;
  AddSentCount(sample, metric_);
  AddDroppedTotal(sample, dropped_metric_, stats_.dropped_total(), dropped_second_);
  const uint64_t errors_before = stats_.write_errors;
  obs_.clear();
  AppendObservations(sample, obs_);
  buf_.clear();
  packet_points_ = 0;
  for (const Observation& o : obs_) {
    AppendTextLine(o, buf_);
    stats_.metrics++;
    packet_points_++;
    // The test comes after a whole line is added, so the threshold is no upper limit. With
    // 100-byte lines, five give 504 bytes and stay; the sixth makes 605 and is sent, without a
    // final line feed.
    if (buf_.size() > kTextPacketThreshold) {
      Flush();
    } else {
      buf_.push_back('\n');
    }
  }
  if (!buf_.empty()) Flush();
  // A lost total of drops goes again with the next sample, whatever its second.
  if (stats_.write_errors != errors_before && dropped_second_ == int64_t{sample.timestamp}) {
    dropped_second_ = -1;
  }
}

BinarySender::BinarySender(std::string func, Client& client, std::string_view agent_name,
                           RawLog& log, Time start, size_t limit)
    : client_(client),
      metric_(SentCountMetricName(agent_name)),
      dropped_metric_(DroppedTotalMetricName(agent_name)),
      stats_(std::move(func), client, log, start),
      limit_(std::min(limit, kBinaryStreamLimit)) {}

void BinarySender::AddSentCount(Sample& sample) {
  // The qualifier is needed because the member function of the same name hides the free one.
  telemetry::AddSentCount(sample, metric_);
  AddDroppedTotal(sample, dropped_metric_, stats_.dropped_total(), dropped_second_);
}

void BinarySender::Write(const Sample& sample) {
  const uint64_t errors_before = stats_.write_errors;
  WriteBuffers(sample);
  // A lost total of drops goes again with the next sample, whatever its second.
  if (stats_.write_errors != errors_before && dropped_second_ == int64_t{sample.timestamp}) {
    dropped_second_ = -1;
  }
}

void BinarySender::WriteBuffers(const Sample& sample) {
  obs_.clear();
  AppendObservations(sample, obs_);
  // The format keeps a name's length in one byte; a longer name cannot be sent at all.
  auto too_long = [](const Observation& o) { return o.name.size() > kMaxBinaryNameLength; };
  if (std::any_of(obs_.begin(), obs_.end(), too_long)) {
    for (const Observation& o : obs_) {
      if (too_long(o) && !warned_long_name_) {
        log::Warnf("dropping metric %q: its name of %d bytes is longer than %d bytes",
                   o.name.substr(0, 64), o.name.size(), kMaxBinaryNameLength);
        warned_long_name_ = true;  // once per sender, so a recurring name cannot flood the log
      }
    }
    size_t before = obs_.size();
    obs_.erase(std::remove_if(obs_.begin(), obs_.end(), too_long), obs_.end());
    // Uses Dropped, not Delivered: an overlong name says nothing about the aggregator, so the
    // failing state and the report stay untouched.
    stats_.Dropped(before - obs_.size());
  }
  std::span<const Observation> rest(obs_);
  // The constructor caps limit_ at the array's size, so this span cannot run past buf_.
  std::span<uint8_t> buf(buf_.data(), limit_);
  while (!rest.empty()) {
    BinbufEncoding enc = EncodeObservationsBinbuf(rest, buf);
    // A count of zero would leave rest unchanged and loop forever, so the remaining observations
    // are given up. Buffers already written are unaffected.
    if (enc.count == 0) {
      stats_.last_error = Error("encodeObservationsBinbuf returned 0");
      stats_.Dropped(rest.size());
      return;
    }
    std::string_view bytes(reinterpret_cast<const char*>(buf_.data()), enc.size);
    WriteResult r = client_.Write(bytes);
    stats_.metrics += enc.count;
    stats_.bytes += enc.size;
    stats_.writes++;
    if (!r.err.ok() || r.n < enc.size) {
      stats_.write_errors++;
      stats_.last_error =
          !r.err.ok() ? r.err
                : Errorf("error sending lum (%d obs %d bytes) to aggregator: sent %d bytes",
                         enc.count, enc.size, r.n);
      stats_.Delivered(stats_.last_error, enc.count);
      client_.Reset();
    } else {
      stats_.Delivered(Error(), enc.count, r.unconfirmed);
    }
    // Moves on after a failure too, so a lost buffer is not sent again.
    rest = rest.subspan(enc.count);
  }
}

PacketPacer::PacketPacer(BinarySender& sender, Clock& clock) : sender_(sender), clock_(clock) {}

void PacketPacer::OnSample(Sample sample) {
  sender_.AddSentCount(sample);
  int64_t now = UnixNanos(clock_.Now());
  int64_t second = now / kNsPerSecond;
  int64_t ns = now % kNsPerSecond;
  if (static_cast<int64_t>(sample.timestamp) < second) {
    sender_.Write(sample);
  } else if (ns < kPacingEndNs) {
    // Must be read before the move below. It includes the points that AddSentCount has just added.
    queued_points_ += static_cast<int64_t>(sample.GetNumMetrics());
    queue_.push_back(std::move(sample));
  } else {
    // The queue goes first so that the late sample does not overtake those received before it.
    CompleteFlush();
    if (queued_points_ != 0) {
      // A moving average with weight 1/15 for the new value: 250 queued points and an average of
      // 100 give (250 + 1400) / 15 = 110. The late sample itself is not counted, and the zero
      // check keeps further late samples from pulling the average down.
      average_ = (static_cast<double>(queued_points_) + 14 * average_) / 15;
      queued_points_ = 0;
    }
    sender_.Write(sample);
  }
}

void PacketPacer::OnTick() {
  int64_t ns = UnixNanos(clock_.Now()) % kNsPerSecond;
  if (ns <= kPacingStartNs) return;
  if (ns > kPacingEndNs) {
    CompleteFlush();
  } else {
    PartialFlush(ns - kPacingStartNs);
  }
}

void PacketPacer::CompleteFlush() {
  if (queue_.empty()) return;
  while (!queue_.empty()) SendFront();
  sent_points_ = 0;
}

// The queue must not be empty. Points count as sent even if the write fails, so failures do not
// make the pacer speed up.
void PacketPacer::SendFront() {
  sent_points_ += static_cast<int64_t>(queue_.front().GetNumMetrics());
  sender_.Write(queue_.front());
  queue_.pop_front();
}

void PacketPacer::PartialFlush(int64_t elapsed_ns) {
  if (queue_.empty()) return;
  // About 6% of the average, rounded to nearest by adding half the divisor: an average of 200
  // gives (600 + 25) / 50 = 12.
  int64_t step = (static_cast<int64_t>(std::trunc(3 * average_)) + 25) / 50;
  int64_t behind =
      static_cast<int64_t>(std::trunc(static_cast<double>(elapsed_ns) / kPacingEndNs * average_ -
                                      static_cast<double>(sent_points_)));
  // Catches up by at most one step. With an average of 200, 362.5 ms elapsed and 95 points sent,
  // 100 are due, so behind is 5 and the target is 100.
  int64_t target = sent_points_ + std::min(step, behind);
  // Sends at least one sample even when ahead of schedule, where behind is negative. Samples go
  // whole, so the target can be overshot.
  do {
    SendFront();
  } while (!queue_.empty() && sent_points_ < target);
}

}  // namespace nv::telemetry
