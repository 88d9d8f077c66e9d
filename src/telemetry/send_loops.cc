#include "telemetry/send_loops.h"

#include <algorithm>
#include <random>

#include "core/gofmt.h"
#include "core/select.h"
#include "telemetry/sender.h"

namespace nv::telemetry {
namespace {

std::unique_ptr<Client> MustCreateClient(std::string_view address, RawLog& log) {
  auto client = NewClient("auto", address);
  if (!client) log.FatalLine(Sprintln("unable to create client for", address, ":", client.error()));
  return std::move(client).value();
}

// Waits for the next sample until `deadline`; false once the queue is closed and drained.
// A time-out leaves `out` empty and returns true.
bool NextSample(SampleQueue& samples, Clock& clock, Time deadline, std::optional<Sample>& out) {
  out.reset();
  int r = Select(SelectOptions{.clock = &clock, .deadline = deadline}, OnRecv(samples, out));
  return r == kSelectTimeout || out.has_value();
}

void Finish(Client& client, SenderStats& stats, ExitQueue* exited) {
  stats.ExitLine();
  client.Close();
  if (exited) exited->Send(1);
}

}  // namespace

void SendToAggregator(SampleQueue& samples, ExitQueue* exited, std::string_view address,
                      std::string_view agent_name, RawLog& log, Clock& clock) {
  std::unique_ptr<Client> client = MustCreateClient(address, log);
  TextSender sender(*client, agent_name, log, clock.Now());
  std::optional<Sample> sample;
  while (NextSample(samples, clock, sender.stats().next_summary(), sample)) {
    if (sample) sender.Send(*sample);
    sender.stats().MaybeSummary(clock.Now());
  }
  Finish(*client, sender.stats(), exited);
}

void sendLumsToAggregatorStream(SampleQueue& samples, Client& client, std::string_view agent_name,
                                RawLog& log, Clock& clock) {
  BinarySender sender("sendLumsToAggregatorStream", client, agent_name, log, clock.Now(),
                      kBinaryStreamLimit);
  std::optional<Sample> sample;
  while (NextSample(samples, clock, sender.stats().next_summary(), sample)) {
    if (sample) {
      sender.AddSentCount(*sample);
      sender.Write(*sample);
    }
    sender.stats().MaybeSummary(clock.Now());
  }
  sender.stats().ExitLine();
}

void sendLumsToAggregatorPacket(SampleQueue& samples, Client& client, std::string_view agent_name,
                                RawLog& log, Clock& clock,
                                std::optional<Duration> first_tick_delay) {
  BinarySender sender("sendLumsToAggregatorPacket", client, agent_name, log, clock.Now(),
                      kBinaryPacketLimit);
  PacketPacer pacer(sender, clock);
  if (!first_tick_delay) {
    std::minstd_rand rng(std::random_device{}());
    first_tick_delay = std::chrono::microseconds(rng() % 29'000);
  }
  Time next_tick = clock.Now() + *first_tick_delay;
  std::optional<Sample> sample;
  while (NextSample(samples, clock, std::min(next_tick, sender.stats().next_summary()), sample)) {
    if (sample) pacer.OnSample(std::move(*sample));
    Time now = clock.Now();
    if (now >= next_tick) {
      pacer.OnTick();
      // Like a periodic timer, a late tick is not made up for.
      while (next_tick <= now) next_tick += PacketPacer::kTickInterval;
    }
    sender.stats().MaybeSummary(now);
  }
  pacer.CompleteFlush();
  sender.stats().ExitLine();
}

void SendLumsToAggregator(SampleQueue& samples, ExitQueue* exited, std::string_view address,
                          std::string_view agent_name, RawLog& log, Clock& clock) {
  std::unique_ptr<Client> client = MustCreateClient(address, log);
  if (client->IsPacketOriented()) {
    sendLumsToAggregatorPacket(samples, *client, agent_name, log, clock);
  } else {
    sendLumsToAggregatorStream(samples, *client, agent_name, log, clock);
  }
  client->Close();
  if (exited) exited->Send(1);
}

}  // namespace nv::telemetry
