/*
 * Performs one blocking HTTP or HTTPS exchange on a libcurl handle of its own and collects the
 * answer in memory up to a fixed limit. HttpFetch turns the request into handle options, then runs
 * the transfer, during which libcurl passes each piece of the body to WriteBody. The request body
 * and the header list are not copied by libcurl, so both must stay alive until the transfer is
 * over. All state is local to the call.
 */
#include "config/http_fetch.h"

#include <curl/curl.h>

#include <memory>

#include "core/gofmt.h"

namespace nv::config {
namespace {

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  // libcurl may call this many times per answer; returning any count other than the one offered
  // makes it abort.
  auto* body = static_cast<std::string*>(user);
  // A larger answer stops the transfer (libcurl then fails with a write error).
  if (body->size() + size * n > kMaxHttpFetchBytes) return 0;
  body->append(data, size * n);
  return size * n;
}

}  // namespace

Result<HttpResponse> HttpFetch(const HttpRequest& request) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Error("http: cannot create a request handle");
  CURL* c = h.get();
  HttpResponse response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for time-outs, which would not suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &response.body);
  // Set even when empty: an empty string disables proxies, while leaving the option out would let
  // libcurl consult the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, request.proxy.c_str());
  if (!request.no_proxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, request.no_proxy.c_str());

  if (request.method == "POST") {
    // POSTFIELDS (not a read callback) so that the signer can hash the body.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    }
  }

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  // Append returns the head of the list, normally the pointer already held. It is released first,
  // because reset would otherwise free the list just extended. On failure append returns null and
  // the old list stays owned.
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      headers.release();
      headers.reset(next);
    }
  };
  for (const auto& line : request.headers) add_header(line);
  std::string provider;
  if (request.sign) {
    const AwsSigning& s = *request.sign;
    // For region "eu-west-1" and service "ssm" this gives "aws:amz:eu-west-1:ssm".
    provider = "aws:amz:" + s.region + ":" + s.service;
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, provider.c_str());
    curl_easy_setopt(c, CURLOPT_USERNAME, s.access_key_id.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, s.secret_access_key.c_str());
    // The signer adds no session token; as a plain header it is signed with the rest.
    if (!s.session_token.empty()) add_header("X-Amz-Security-Token: " + s.session_token);
  }
  // Must follow the signing block, which may still add the token header.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(c);
  // WriteBody refuses a piece before appending it, so the body is still within the limit when the
  // transfer was stopped for size.
  if (rc == CURLE_WRITE_ERROR && response.body.size() <= kMaxHttpFetchBytes) {
    return Errorf("%s %s: answer larger than %d bytes", request.method, request.url,
                  kMaxHttpFetchBytes);
  }
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return Errorf("%s %s: %s", request.method, request.url, why);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace nv::config
