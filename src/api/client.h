// The backend API client: one Client per process (created at start-up, never closed) that
// every task shares. Builds the URL from the process-wide base URI, sends gzip-compressed JSON
// with the default headers, refuses redirects, turns error statuses into errors, decodes JSON
// answers and counts requests and bytes. Thread-safe; the settings (headers, read-only mode,
// logger) are written at start-up before other tasks use the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "api/request.h"
#include "core/result.h"
#include "supervise/shutdown.h"

namespace nv::api {

inline constexpr const char* kClientVersion = "v0.2.4";
inline constexpr const char* kApiVersion = "v2";

// The API base URI (option api-uri), read at every request.
void SetBaseUri(std::string uri);
std::string BaseUri();

// Request and byte counts: totals and bytes by first path segment.
struct Stats {
  uint64_t requests = 0;
  uint64_t bytes = 0;
  std::map<std::string, uint64_t> bytes_by_segment;
};

class Client;

class AgentsService {
 public:
  explicit AgentsService(Client* c) : c_(c) {}
  // POST /hosts/<host>/agents/<agent>/checkin with the agent's status.
  ApiResult CheckIn(uint64_t host, std::string_view agent, int pid, std::string version, Ts started,
                    std::string sha, Ts ts, std::vector<AgentTaskStatus> tasks);
  // POST /hosts/<host>/agents/<agent>/features.
  ApiResult PublishFeatures(uint64_t host, std::string_view agent,
                            const std::vector<AgentFeature>& features);
  // GET /hosts/<host>/agents/<agent>/config: option name -> text. Calls that decode a value
  // return it or the error; `response`, when given, receives the HTTP answer (also with an
  // error) for its status and headers.
  Result<std::map<std::string, std::string>> GetConfig(
      uint64_t host, std::string_view agent, std::optional<ApiResponse>* response = nullptr);
  // PUT /hosts/<host>/agents/<agent>/config/current?version=1; values of "secret-" options
  // are sent as "secret".
  ApiResult ReportConfig(uint64_t host, std::string_view agent,
                         const std::map<std::string, ConfigElem>& elems);
  // POST /hosts/<host>/agents/<agent>/profiles/<type> with the bytes as one base64 string.
  ApiResult SendProfile(uint64_t host, std::string_view agent, std::string_view profile_type,
                        std::string_view bytes);

 private:
  Client* c_;
};

class AssertsService {
 public:
  explicit AssertsService(Client* c) : c_(c) {}
  // POST /asserts/asserts.
  ApiResult Create(const std::vector<Assert>& asserts);

 private:
  Client* c_;
};

class EventsService {
 public:
  explicit EventsService(Client* c) : c_(c) {}
  // POST /events; an empty group becomes "system".
  ApiResult Create(Event event);

 private:
  Client* c_;
};

class HostsService {
 public:
  explicit HostsService(Client* c) : c_(c) {}
  ApiResult PutConfig(uint64_t host, const std::map<std::string, std::string>& config);
  // Both fail with "empty host type" for an empty type, sending nothing.
  Result<std::map<std::string, std::string>> GetCredentials(
      uint64_t host, std::string_view host_type, std::optional<ApiResponse>* response = nullptr);
  ApiResult SetCredentials(uint64_t host, std::string_view host_type,
                           const std::map<std::string, std::string>& credentials);
  ApiResult ReportVariables(uint64_t host, const std::map<std::string, std::string>& vars);
  // PUT /hosts/<host>/cluster; the cluster id from the answer's "cluster" member.
  Result<int64_t> SetCluster(uint64_t host, std::string_view name,
                             std::optional<ApiResponse>* response = nullptr);
  ApiResult ModifyTags(uint64_t host, const std::vector<Tag>& additions,
                       const std::vector<std::string>& removals);

 private:
  Client* c_;
};

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  // PUT /queries.
  ApiResult BulkCreate(const std::vector<Query>& queries);
  // POST /queries/samples.
  ApiResult SendSamples(const std::vector<QuerySample>& samples);

 private:
  Client* c_;
};

class Client : public supervise::ShutdownNotifier {
 public:
  // A client with the default headers, added to the process-wide list read by GetStats.
  static std::shared_ptr<Client> NewClient(std::string token);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetReadOnly(bool read_only) { read_only_ = read_only; }
  bool read_only() const { return read_only_; }
  // Where unexpected answer bodies are reported; null drains them silently.
  void SetLogger(WarnFunc log) { log_ = std::move(log); }
  // Overall time-out of each request (60 s).
  void SetTimeout(std::chrono::milliseconds timeout);
  std::map<std::string, std::string>& headers() { return headers_; }

  // The request routine: encodes `body` (any type with a Write overload) unless null, sends
  // it, and decodes the answer with `decode` unless null.
  template <class B>
  ApiResult MakeRequest(std::string_view method, std::string_view path,
                        const std::map<std::string, std::string>& query, const B* body,
                        const Decoder& decode = nullptr) {
    std::optional<std::string> text;
    if (body) {
      auto json = ToJson(*body);
      if (!json) return ApiResult{std::nullopt, json.error()};
      text = std::move(*json);
    }
    return Send(method, path, query, text, decode);
  }
  ApiResult MakeRequest(std::string_view method, std::string_view path,
                        const std::map<std::string, std::string>& query,
                        const Decoder& decode = nullptr) {
    return Send(method, path, query, std::nullopt, decode);
  }

  // This client's counts.
  Stats GetStats() const;

  // Sends the "Agent Shutdown" event (level "info") with the message.
  Error SendShutdownEvent(uint64_t host, const std::string& message) override;

  AgentsService Agents{this};
  AssertsService Asserts{this};
  EventsService Events{this};
  HostsService Hosts{this};
  QueriesService Queries{this};

 private:
  explicit Client(std::string token);
  ApiResult Send(std::string_view method, std::string_view path,
                 const std::map<std::string, std::string>& query,
                 const std::optional<std::string>& body, const Decoder& decode);

  std::string token_;
  std::map<std::string, std::string> headers_;
  net::Client http_;
  int compression_level_ = -1;
  bool read_only_ = false;
  WarnFunc log_;
  mutable std::mutex stats_mu_;
  Stats stats_;
};

// Sums over every client created in the process.
Stats GetStats();

}  // namespace nv::api
