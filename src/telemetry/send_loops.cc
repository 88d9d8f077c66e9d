/*
 * Moves samples from a queue to an aggregator until the queue closes or the sender gives up its
 * address. Each loop waits for a sample or the next deadline, hands over what it got, and then
 * does the timed work that is due: summary, give-up check and, for datagrams, the pacing tick. The
 * result tells the two endings apart, and only a closed queue puts a token on the exit queue.
 */
#include "telemetry/send_loops.h"

#include <algorithm>
#include <random>

#include "core/gofmt.h"
#include "core/select.h"
#include "telemetry/sender.h"

namespace nv::telemetry {
namespace {

std::unique_ptr<Client> MustCreateClient(std::string_view address, RawLog& log, Clock& clock) {
  auto client = NewClient("auto", address, clock);
  if (!client) {
    // Does not return, so the value below is taken only from a client that exists.
    log.FatalLineAt(Sprintln("unable to create client for", address, ":", client.error()),
                    SourceLocation::current());
  }
  return std::move(client).value();
}

// Waits for the next sample until `deadline`; false once the queue is closed and drained.
// A time-out leaves `out` empty and returns true.
bool NextSample(SampleQueue& samples, Clock& clock, Time deadline, std::optional<Sample>& out) {
  // The callers reuse one optional for all samples. A value left from the last pass would make a
  // closed queue look like a new sample.
  out.reset();
  int r = Select(SelectOptions{.clock = &clock, .deadline = deadline}, OnRecv(samples, out));
  return r == kSelectTimeout || out.has_value();
}

// Asks `give_up` once per interval; true when the sender is to leave its address.
class GiveUpCheck {
 public:
  GiveUpCheck(const SendOptions& options, Time start)
      : options_(options), next_(start + options.give_up_interval) {}
  // The next time to ask, or `deadline` when earlier or when there is nothing to ask.
  Time Deadline(Time deadline) const {
    // With a summary due in 600 s and a check due in 10 s, the wait ends after 10 s.
    return options_.give_up ? std::min(deadline, next_) : deadline;
  }
  bool Due(Time now) {
    // Missed checks are not made up for: with next_ at 10 s, an interval of 10 s and now at 34 s,
    // next_ moves to 40 s and the question is asked once. The interval must be positive, or the
    // loop would not end.
    if (!options_.give_up || now < next_) return false;
    while (next_ <= now) next_ += options_.give_up_interval;
    return options_.give_up();
  }

 private:
  // Held by reference, so the options must outlive the check; the loops keep them for the whole
  // call.
  const SendOptions& options_;
  Time next_;
};

// The exit line is written and the client closed before the token is sent, so whoever receives the
// token finds both done.
void Finish(Client& client, SenderStats& stats, ExitQueue* exited, bool closed) {
  stats.ExitLine();
  IgnoreError(client.Close(), "the sender is done with the client");
  if (exited && closed) exited->Send(1);
}

}  // namespace

bool SendToAggregator(SampleQueue& samples, ExitQueue* exited, std::string_view address,
                      std::string_view agent_name, RawLog& log, Clock& clock,
                      const SendOptions& options) {
  std::unique_ptr<Client> client = MustCreateClient(address, log, clock);
  TextSender sender(*client, agent_name, log, clock.Now());
  sender.stats().set_delivery_report(options.delivery);
  GiveUpCheck give_up(options, clock.Now());
  std::optional<Sample> sample;
  // Stays true when NextSample ends the loop; only giving up clears it.
  bool closed = true;
  while (NextSample(samples, clock, give_up.Deadline(sender.stats().next_summary()), sample)) {
    if (sample) sender.Send(*sample);
    // Read after the send, so time spent in a slow write counts towards the summary and the check.
    Time now = clock.Now();
    sender.stats().MaybeSummary(now);
    if (give_up.Due(now)) {
      closed = false;
      break;
    }
  }
  Finish(*client, sender.stats(), exited, closed);
  return closed;
}

// Leaves the client open, as the caller owns it and closes it.
bool sendLumsToAggregatorStream(SampleQueue& samples, Client& client, std::string_view agent_name,
                                RawLog& log, Clock& clock, const SendOptions& options) {
  BinarySender sender("sendLumsToAggregatorStream", client, agent_name, log, clock.Now(),
                      kBinaryStreamLimit);
  sender.stats().set_delivery_report(options.delivery);
  GiveUpCheck give_up(options, clock.Now());
  std::optional<Sample> sample;
  bool closed = true;
  while (NextSample(samples, clock, give_up.Deadline(sender.stats().next_summary()), sample)) {
    if (sample) {
      // The sent count goes into the sample first, so that it travels in the same buffer as the
      // values it counts.
      sender.AddSentCount(*sample);
      sender.Write(*sample);
    }
    Time now = clock.Now();
    sender.stats().MaybeSummary(now);
    if (give_up.Due(now)) {
      closed = false;
      break;
    }
  }
  sender.stats().ExitLine();
  return closed;
}

bool sendLumsToAggregatorPacket(SampleQueue& samples, Client& client, std::string_view agent_name,
                                RawLog& log, Clock& clock, std::optional<Duration> first_tick_delay,
                                const SendOptions& options) {
  BinarySender sender("sendLumsToAggregatorPacket", client, agent_name, log, clock.Now(),
                      kBinaryPacketLimit);
  sender.stats().set_delivery_report(options.delivery);
  GiveUpCheck give_up(options, clock.Now());
  PacketPacer pacer(sender, clock);
  if (!first_tick_delay) {
    std::minstd_rand rng(std::random_device{}());
    // Gives 0 to 28,999 microseconds, always less than one tick, so senders started together tend
    // to tick at different moments.
    first_tick_delay = std::chrono::microseconds(rng() % 29'000);
  }
  Time next_tick = clock.Now() + *first_tick_delay;
  std::optional<Sample> sample;
  bool closed = true;
  while (NextSample(samples, clock,
                    give_up.Deadline(std::min(next_tick, sender.stats().next_summary())), sample)) {
    // The pacer may keep the sample for a later tick, so it is moved in. NextSample resets the
    // optional before it is used again.
    if (sample) pacer.OnSample(std::move(*sample));
    Time now = clock.Now();
    // Tested after samples as well as after time-outs, so a busy queue cannot hold back the ticks.
    if (now >= next_tick) {
      pacer.OnTick();
      // Like a periodic timer, a late tick is not made up for.
      while (next_tick <= now) next_tick += PacketPacer::kTickInterval;
    }
    sender.stats().MaybeSummary(now);
    if (give_up.Due(now)) {
      closed = false;
      break;
    }
  }
  // Runs on both endings, before the exit line so that its writes are counted there, and before
  // the caller closes the client.
  pacer.CompleteFlush();
  sender.stats().ExitLine();
  return closed;
}

bool SendLumsToAggregator(SampleQueue& samples, ExitQueue* exited, std::string_view address,
                          std::string_view agent_name, RawLog& log, Clock& clock,
                          const SendOptions& options) {
  std::unique_ptr<Client> client = MustCreateClient(address, log, clock);
  // The kind of client picks the loop: datagrams need pacing and the smaller size limit, a stream
  // does not. The empty delay asks for a random first tick.
  bool closed = client->IsPacketOriented()
                    ? sendLumsToAggregatorPacket(samples, *client, agent_name, log, clock,
                                                 std::nullopt, options)
                    : sendLumsToAggregatorStream(samples, *client, agent_name, log, clock, options);
  IgnoreError(client->Close(), "the sender is done with the client");
  // No token after giving up: the queue is still open and another sender can go on reading it.
  if (exited && closed) exited->Send(1);
  return closed;
}

}  // namespace nv::telemetry
