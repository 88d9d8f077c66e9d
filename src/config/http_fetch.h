// One HTTP exchange for the parameter-store client and the AWS credential sources, on
// libcurl. It is kept behind this one function so that it can later go through the
// process-wide transport. Redirects are not followed. Thread-safe (one handle per call).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace nv::config {

// Largest answer accepted: parameter-store pages (at most ten parameters) and metadata
// answers are a few KiB; a larger answer is an error, never unbounded memory.
inline constexpr size_t kMaxHttpFetchBytes = 4 << 20;

struct AwsSigning {
  std::string region;
  std::string service;
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // sent as X-Amz-Security-Token when not empty
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds timeout{10000};
  // Proxy URL, or empty for a direct connection (libcurl's own reading of the proxy
  // variables is switched off), and the hosts that bypass it.
  std::string proxy;
  std::string no_proxy;
  // Signs the request with AWS Signature Version 4.
  std::optional<AwsSigning> sign;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

// Performs the request and blocks until the answer or a time-out. Transport failures are
// errors; any HTTP status is a response.
Result<HttpResponse> HttpFetch(const HttpRequest& request);

}  // namespace nv::config
