/*
 * Offers the backend's endpoints as small service methods that format a path, point at a body and
 * return the answer or error of MakeRequest. Client::Send gathers the client's own settings and
 * the process-wide base address into a RequestContext and leaves the HTTP work to DoRequest, which
 * reports traffic through a callback. Each created client is also kept in a process-wide list,
 * from which the free GetStats sums the counters. Separate mutexes guard the base address, that
 * list and each client's counters.
 */
#include "api/client.h"

#include "core/gofmt.h"
#include "core/ts.h"
#include "core/uuid.h"
#include "log/log.h"

namespace nv::api {
namespace {

std::mutex settings_mu;
// Built on first use, so it also works during static initialization. It returns a reference, so
// callers hold settings_mu while they use it.
std::string& BaseUriSlot() {
  static std::string uri;
  return uri;
}

// Every client ever created, for the process-wide statistics.
std::mutex clients_mu;
// The list holds a share of each client, so a client outlives its last user and its traffic stays
// in the totals. Callers hold clients_mu.
std::vector<std::shared_ptr<Client>>& Clients() {
  static std::vector<std::shared_ptr<Client>> list;
  return list;
}

// Returns a view into the caller's text, empty when it is all white space. The casts in the loops
// matter because isspace is undefined for negative char values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// {"name": "<name>"}
struct ClusterName {
  std::string name;
};
void Write(JsonOut& o, const ClusterName& v) {
  o.BeginObject();
  o.Key("name"), o.String(v.name);
  o.EndObject();
}

// A byte string written as one base64 JSON string.
struct ProfileBytes {
  // Only a view: the caller's bytes must stay valid until the request has been made.
  std::string_view bytes;
};
void Write(JsonOut& o, const ProfileBytes& v) { o.Bytes(v.bytes); }

// An empty JSON object: the body of the GET calls.
struct EmptyObject {};
void Write(JsonOut& o, const EmptyObject&) {
  o.BeginObject();
  o.EndObject();
}

// The decoder keeps a reference to the map, so the map must outlive the request that uses it.
Decoder IntoStringMap(std::map<std::string, std::string>& out) {
  return [&out](const nlohmann::json& j) { return DecodeStringMap(j, out); };
}

// The decoded value, or the call's error; hands the HTTP answer to `response` when asked.
template <class T>
Result<T> Reply(ApiResult r, T value, std::optional<ApiResponse>* response) {
  // Handed over before the error check, so the caller can inspect the HTTP answer of a failed call
  // too.
  if (response) *response = std::move(r.response);
  if (!r.error.ok()) return r.error;
  return value;
}

}  // namespace

void SetBaseUri(std::string uri) {
  std::lock_guard lock(settings_mu);
  BaseUriSlot() = std::move(uri);
}

// Returns a copy made under the lock, so a concurrent SetBaseUri cannot change the text while a
// request uses it.
std::string BaseUri() {
  std::lock_guard lock(settings_mu);
  return BaseUriSlot();
}

Client::Client(std::string token)
    : token_(std::move(token)), http_(nullptr, std::chrono::seconds(60)) {
  headers_ = DefaultHeaders(token_, Sprintf("norvane-api-client/%s", kClientVersion));
  http_.RefuseRedirects("api-client");
}

std::shared_ptr<Client> Client::NewClient(std::string token) {
  std::shared_ptr<Client> c(new Client(std::move(token)));
  std::lock_guard lock(clients_mu);
  Clients().push_back(c);
  return c;
}

void Client::SetTimeout(std::chrono::milliseconds timeout) { http_.set_timeout(timeout); }

ApiResult Client::Send(std::string_view method, std::string_view path,
                       const std::map<std::string, std::string>& query,
                       const std::optional<std::string>& body, const Decoder& decode) {
  RequestContext ctx;
  // Looked up for each request, so a new base address also applies to clients that already exist.
  ctx.base_uri = BaseUri();
  ctx.version = kApiVersion;
  ctx.headers = &headers_;
  ctx.http = http_;
  ctx.read_only = read_only_;
  ctx.compression_level = compression_level_;
  ctx.log = log_;
  ctx.status_with_bytes = true;
  // Requests may finish on several tasks, hence the lock. A request without bytes raises the
  // request count but adds no entry to the per-segment map.
  ctx.count = [this](const std::string& segment, uint64_t bytes) {
    std::lock_guard lock(stats_mu_);
    stats_.requests++;
    if (bytes > 0) {
      stats_.bytes += bytes;
      stats_.bytes_by_segment[segment] += bytes;
    }
  };
  return DoRequest(ctx, method, path, query, body, decode);
}

Stats Client::GetStats() const {
  std::lock_guard lock(stats_mu_);
  return stats_;
}

Stats GetStats() {
  std::lock_guard lock(clients_mu);
  Stats total;
  // Takes each client's stats_mu_ while holding clients_mu. Code that holds a stats_mu_ must
  // therefore not ask for clients_mu, or the two could deadlock. Segments are added by name: 10
  // and 5 bytes under one name give 15.
  for (const auto& c : Clients()) {
    Stats s = c->GetStats();
    total.requests += s.requests;
    total.bytes += s.bytes;
    for (const auto& [k, v] : s.bytes_by_segment) total.bytes_by_segment[k] += v;
  }
  return total;
}

Error Client::SendShutdownEvent(uint64_t host, const std::string& message) {
  log::Println("sending shutdown event");
  Event e;
  e.start = ts::Now();
  e.uuid = uuid::Rand();
  e.host = host;
  e.type = "Agent Shutdown";
  e.level = "info";
  e.message = message;
  // No group is set here; Create fills in "system" when it is empty. A failure is logged and also
  // returned to the caller.
  Error err = Events.Create(std::move(e)).error;
  if (!err.ok()) log::Println("could not send shutdown event:", err);
  return err;
}

ApiResult AgentsService::CheckIn(uint64_t host, std::string_view agent, int pid,
                                 std::string version, Ts started, std::string sha, Ts ts,
                                 std::vector<AgentTaskStatus> tasks) {
  AgentStatus s{pid, std::move(version), started, std::move(sha), ts, std::move(tasks)};
  return c_->MakeRequest("POST", Sprintf("/hosts/%d/agents/%s/checkin", host, agent), {}, &s);
}

ApiResult AgentsService::PublishFeatures(uint64_t host, std::string_view agent,
                                         const std::vector<AgentFeature>& features) {
  return c_->MakeRequest("POST", Sprintf("/hosts/%d/agents/%s/features", host, agent), {},
                         &features);
}

Result<std::map<std::string, std::string>> AgentsService::GetConfig(
    uint64_t host, std::string_view agent, std::optional<ApiResponse>* response) {
  std::map<std::string, std::string> config;
  EmptyObject empty;
  auto r = c_->MakeRequest("GET", Sprintf("/hosts/%d/agents/%s/config", host, agent), {}, &empty,
                           IntoStringMap(config));
  // The decoder filled the map during the request; on an error Reply drops it, so a partly decoded
  // configuration does not reach the caller.
  return Reply(std::move(r), std::move(config), response);
}

ApiResult AgentsService::ReportConfig(uint64_t host, std::string_view agent,
                                      const std::map<std::string, ConfigElem>& elems) {
  // Works on a copy, so masking leaves the caller's map unchanged.
  ConfigData data{elems};
  for (auto& [name, elem] : data.elems) {
    // An element "secret-key" with value "abc" is reported as "secret". Absent and empty values
    // stay as they are, so the report still shows whether a secret is set.
    if (name.starts_with("secret-") && elem.value && !elem.value->empty()) elem.value = "secret";
  }
  std::map<std::string, std::string> ignored;
  return c_->MakeRequest("PUT",
                         Sprintf("/hosts/%d/agents/%s/config/current?version=1", host, agent), {},
                         &data, IntoStringMap(ignored));
}

ApiResult AgentsService::SendProfile(uint64_t host, std::string_view agent,
                                     std::string_view profile_type, std::string_view bytes) {
  ProfileBytes body{bytes};
  return c_->MakeRequest(
      "POST", Sprintf("/hosts/%d/agents/%s/profiles/%s", host, agent, profile_type), {}, &body);
}

ApiResult AssertsService::Create(const std::vector<Assert>& asserts) {
  return c_->MakeRequest("POST", "/asserts/asserts", {}, &asserts);
}

ApiResult EventsService::Create(Event event) {
  // The event was taken by value, so the default does not reach the caller's object.
  if (event.group.empty()) event.group = "system";
  return c_->MakeRequest("POST", "/events", {}, &event);
}

ApiResult HostsService::PutConfig(uint64_t host, const std::map<std::string, std::string>& config) {
  return c_->MakeRequest("PUT", Sprintf("/hosts/%d/config", host), {}, &config);
}

Result<std::map<std::string, std::string>> HostsService::GetCredentials(
    uint64_t host, std::string_view host_type, std::optional<ApiResponse>* response) {
  // Cleared first because the check below returns without a request, and the caller would
  // otherwise see the answer of an earlier call.
  if (response) response->reset();
  if (host_type.empty()) return Error("empty host type");
  std::map<std::string, std::string> credentials;
  EmptyObject empty;
  auto r = c_->MakeRequest("GET", Sprintf("/hosts/%d/credentials?type=%s", host, host_type), {},
                           &empty, IntoStringMap(credentials));
  return Reply(std::move(r), std::move(credentials), response);
}

ApiResult HostsService::SetCredentials(uint64_t host, std::string_view host_type,
                                       const std::map<std::string, std::string>& credentials) {
  // No request is made, so the result carries an error and no HTTP answer.
  if (host_type.empty()) return ApiResult{std::nullopt, Error("empty host type")};
  return c_->MakeRequest("PUT", Sprintf("/hosts/%d/credentials?type=%s", host, host_type), {},
                         &credentials);
}

ApiResult HostsService::ReportVariables(uint64_t host,
                                        const std::map<std::string, std::string>& vars) {
  return c_->MakeRequest("PUT", Sprintf("/hosts/%d/variables", host), {}, &vars);
}

Result<int64_t> HostsService::SetCluster(uint64_t host, std::string_view name,
                                         std::optional<ApiResponse>* response) {
  // Surrounding white space is removed, so " main " and "main" name the same cluster.
  ClusterName body{std::string(Trim(name))};
  std::map<std::string, int64_t> answer;
  auto r = c_->MakeRequest("PUT", Sprintf("/hosts/%d/cluster", host), {}, &body,
                           [&answer](const nlohmann::json& j) { return DecodeIntMap(j, answer); });
  // Read before the answer is moved out below; 0 stands for no answer at all.
  const int status = r.response ? r.response->status_code : 0;
  if (response) *response = std::move(r.response);
  if (!r.error.ok()) return r.error;
  // Stricter than the error check above: another success status such as 202 is refused as well.
  if (status != 200) return Error("unexpected http status");
  auto it = answer.find("cluster");
  // An answer of {"cluster": 7} returns 7, while a missing field or a negative number is an error.
  if (it == answer.end() || it->second < 0) return Error("cluster field invalid or not present");
  return it->second;
}

ApiResult HostsService::ModifyTags(uint64_t host, const std::vector<Tag>& additions,
                                   const std::vector<std::string>& removals) {
  TagsPayload body{additions, removals};
  return c_->MakeRequest("PUT", Sprintf("/hosts/%d/tags", host), {}, &body);
}

ApiResult QueriesService::BulkCreate(const std::vector<Query>& queries) {
  // The same method and path as the tag processor's SendTags, but the result goes back to the
  // caller instead of to the log.
  return c_->MakeRequest("PUT", "/queries", {}, &queries);
}

ApiResult QueriesService::SendSamples(const std::vector<QuerySample>& samples) {
  return c_->MakeRequest("POST", "/queries/samples", {}, &samples);
}

}  // namespace nv::api
