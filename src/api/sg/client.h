// The security gateway client: posts sample texts and plans to the gateway, which answers
// with one opaque hash per sample. Built like the backend API client (gzip JSON bodies, the
// same request routine) with its own base URI, version "v1", user agent, redirect text and
// no statistics. Thread-safe; settings are written at start-up.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/json_out.h"
#include "api/request.h"

namespace nv::api::sg {

inline constexpr const char* kClientVersion = "v0.1";
inline constexpr const char* kApiVersion = "v1";

// The gateway's base URI (option security-gateway), read at every request.
void SetBaseUri(std::string uri);
std::string BaseUri();

// A string that holds JSON text, written as that text (an empty string as null).
struct RawJsonString {
  std::string text;
  // The raw text of a decoded value; "null" when absent.
  static RawJsonString Read(const nlohmann::json* value);
};

struct QuerySample {
  std::string text;
  RawJsonString plan;
  std::string plan_err_msg;
  std::string nv_sg_id;  // omitted when empty
};

// Writes a sample; a plan that is not valid JSON is an error (it would corrupt the body).
void Write(JsonOut& o, const QuerySample& v);
void Write(JsonOut& o, const std::vector<QuerySample>& v);

struct SaveSamplesResponse {
  std::vector<std::string> sample_ids;  // "hashes"
  int64_t known = 0, queued = 0, overload = 0;
};

// Decodes the answer; member names match case-insensitively, unknown members are ignored.
Error Decode(const nlohmann::json& j, SaveSamplesResponse& out);

struct SaveSamplesResult {
  std::vector<std::string> hashes;
  int64_t known = 0, queued = 0, overload = 0;
  std::optional<ApiResponse> response;
  Error error;
};

class Client;

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  // POST /queries/samples; blocks up to the HTTP client's time-out.
  SaveSamplesResult SaveSamples(const std::vector<QuerySample>& samples);

 private:
  Client* c_;
};

class Client {
 public:
  // The HTTP client is a copy of the process-wide default client at this moment.
  static std::shared_ptr<Client> NewClient(std::string token);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void SetReadOnly(bool read_only) { read_only_ = read_only; }
  void SetLogger(WarnFunc log) { log_ = std::move(log); }
  void SetTimeout(std::chrono::milliseconds timeout) { http_.set_timeout(timeout); }
  std::map<std::string, std::string>& headers() { return headers_; }

  // The request routine (see api::DoRequest) with the gateway's settings.
  ApiResult MakeRequest(std::string_view method, std::string_view path,
                        const std::optional<std::string>& body, const Decoder& decode);

  QueriesService Queries{this};

 private:
  explicit Client(std::string token);

  std::string token_;
  std::map<std::string, std::string> headers_;
  net::Client http_;
  int compression_level_ = -1;
  bool read_only_ = false;
  WarnFunc log_;
};

}  // namespace nv::api::sg
