/*
 * Reads one page of parameters per call from the store. The factory settles region, endpoint and
 * credentials in that order, stopping at the first error, and hands them to the client. A page
 * call builds its request once, and a loop passes it to a single-attempt method that turns the
 * answer into a page or an error and says whether another try is worthwhile.
 */
#include "config/ssm_client.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "core/json_parse.h"

namespace nv::config {
namespace {

using namespace std::chrono_literals;

constexpr int kAttempts = 3;

// Keeps what follows the last '#', so "com.amazonaws.ssm#AccessDeniedException" gives
// "AccessDeniedException". The retry decision compares this short form, so the namespace has to go
// first.
std::string ErrorType(const nlohmann::json& doc) {
  std::string t;
  if (doc.contains("__type") && doc["__type"].is_string()) t = doc["__type"];
  if (auto hash = t.rfind('#'); hash != std::string::npos) t = t.substr(hash + 1);
  return t;
}

std::string ErrorMessage(const nlohmann::json& doc) {
  for (const char* k : {"message", "Message"}) {
    if (doc.contains(k) && doc[k].is_string()) return doc[k];
  }
  return "";
}

}  // namespace

SsmClient::SsmClient(std::string endpoint, std::string region, AwsCredentials credentials,
                     std::string proxy, std::string no_proxy)
    : endpoint_(std::move(endpoint)),
      region_(std::move(region)),
      credentials_(std::move(credentials)),
      proxy_(std::move(proxy)),
      no_proxy_(std::move(no_proxy)) {}

Result<ParameterPage> SsmClient::GetParametersByPath(const std::string& path,
                                                     const std::string& next_token) {
  nlohmann::json body = {{"Path", path}, {"Recursive", false}, {"WithDecryption", true}};
  // Left out for the first page, so an empty token is never sent.
  if (!next_token.empty()) body["NextToken"] = next_token;
  HttpRequest r;
  r.method = "POST";
  r.url = endpoint_;
  r.headers = {"Content-Type: application/x-amz-json-1.1",
               "X-Amz-Target: AmazonSSM.GetParametersByPath"};
  // By default dump throws on invalid UTF-8; the replace handler substitutes such bytes, so an odd
  // path raises no exception here.
  r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  r.connect_timeout = 3s;
  r.timeout = 10s;
  r.proxy = proxy_;
  r.no_proxy = no_proxy_;
  r.sign = AwsSigning{region_, "ssm", credentials_.access_key_id, credentials_.secret_access_key,
                      credentials_.session_token};
  for (int attempt = 1;; attempt++) {
    bool retry = false;
    auto page = Once(r, path, &retry);
    // Pauses are 200 ms and then 400 ms; the third failure returns at once with its own error.
    if (page || !retry || attempt == kAttempts) return page;
    std::this_thread::sleep_for(attempt * 200ms);
  }
}

Result<ParameterPage> SsmClient::Once(const HttpRequest& request, const std::string& path,
                                      bool* retry) {
  auto resp = HttpFetch(request);
  if (!resp) {
    *retry = true;
    return resp.error().Wrap("parameter store: ");
  }
  nlohmann::json doc;
  (void)ParseJson(resp->body, doc);  // bounded; a document that does not parse stays null
  if (resp->status != 200) {
    // ErrorType needs an object; any other answer leaves the type empty, and the status alone then
    // decides on a retry.
    std::string type = doc.is_object() ? ErrorType(doc) : "";
    *retry = resp->status >= 500 || type == "ThrottlingException";
    if (type.empty())
      return Errorf("parameter store: GetParametersByPath %q: HTTP %d", path, resp->status);
    return Errorf("parameter store: GetParametersByPath %q: %s (HTTP %d): %s", path, type,
                  resp->status, ErrorMessage(doc));
  }
  // From here *retry stays false, so a 200 answer that cannot be used fails on the first attempt.
  if (resp->body.empty()) return Error("unexpected EOF");
  if (!doc.is_object()) {
    return Errorf("parameter store: GetParametersByPath %q: answer is not a JSON object", path);
  }
  ParameterPage page;
  if (doc.contains("Parameters")) {
    const auto& list = doc["Parameters"];
    if (!list.is_array()) {
      return Errorf("parameter store: GetParametersByPath %q: Parameters is not a list", path);
    }
    for (const auto& p : list) {
      // An entry without a usable name is skipped, while one without a text value is kept with an
      // empty value.
      if (!p.is_object() || !p.contains("Name") || !p["Name"].is_string()) continue;
      Parameter param;
      param.name = p["Name"];
      if (p.contains("Value") && p["Value"].is_string()) param.value = p["Value"];
      page.parameters.push_back(std::move(param));
    }
  }
  if (doc.contains("NextToken") && doc["NextToken"].is_string()) page.next_token = doc["NextToken"];
  return page;
}

Result<std::unique_ptr<ParameterStore>> NewSsmClient(const Environment& env) {
  AwsResolver aws(env);
  auto region = aws.Region();
  if (!region) return region.error();
  const std::string endpoint = aws.SsmEndpoint(*region);
  // Decrypted parameters (the API token among them) must not cross the network in the
  // clear; plain http is accepted for a store on this host only.
  if (!IsHttpsOrLoopback(endpoint)) {
    return Errorf("parameter store endpoint %q: only https (or http to this host) is allowed",
                  endpoint);
  }
  // Looked up only after the endpoint has passed, so a refused endpoint ends the set-up before
  // credentials are asked for.
  auto creds = aws.Credentials();
  if (!creds) return creds.error();
  return std::unique_ptr<ParameterStore>(std::make_unique<SsmClient>(
      endpoint, *region, *creds, aws.ProxyFor(endpoint), aws.NoProxy()));
}

}  // namespace nv::config
