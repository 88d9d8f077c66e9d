/*
 * Uploads query samples to the gateway and returns its answer. SaveSamples serialises the list,
 * stops if the writer recorded an error, and posts it through MakeRequest, which fills a
 * RequestContext from the client's settings and the shared base URI and calls DoRequest. Decode
 * runs inside that call and fills the answer that SaveSamples then passes on. The base URI is
 * process-wide and read under a mutex for each request, so SetBaseUri also affects clients that
 * already exist.
 */
#include "api/sg/client.h"

#include <strings.h>

#include <mutex>

#include "core/gofmt.h"

namespace nv::api::sg {
namespace {

std::mutex settings_mu;
// Callers hold settings_mu while they use the reference. The function-local static is built on
// first use, whatever the order of static initialisation elsewhere.
std::string& BaseUriSlot() {
  static std::string uri;
  return uri;
}

// Names match without regard to case, and the first match in the object's sorted key order wins:
// "Hashes" before "hashes". The pointer leads into j and must not outlive it.
const nlohmann::json* Member(const nlohmann::json& j, const char* name) {
  for (const auto& [k, v] : j.items()) {
    if (strcasecmp(k.c_str(), name) == 0) return &v;
  }
  return nullptr;
}

Error DecodeInt(const nlohmann::json* v, int64_t& out) {
  // An absent or null member leaves out as it was.
  if (!v || v->is_null()) return Error();
  if (!v->is_number_integer() ||
      (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    return Error("json: cannot unmarshal " +
                 std::string(v->is_number() ? "number " + v->dump() : v->type_name()) +
                 " into Go value of type int");
  }
  out = v->get<int64_t>();
  return Error();
}

}  // namespace

void SetBaseUri(std::string uri) {
  std::lock_guard lock(settings_mu);
  BaseUriSlot() = std::move(uri);
}

std::string BaseUri() {
  std::lock_guard lock(settings_mu);
  return BaseUriSlot();
}

RawJsonString RawJsonString::Read(const nlohmann::json* value) {
  return RawJsonString{value ? value->dump() : "null"};
}

void Write(JsonOut& o, const QuerySample& v) {
  o.BeginObject();
  o.Key("text"), o.String(v.text);
  o.Key("plan");
  // Empty text is tested first because accept refuses it, while Raw writes it as null. Invalid
  // text is replaced by null to keep the output well formed, and the recorded error makes
  // SaveSamples return before sending.
  if (v.plan.text.empty() || nlohmann::json::accept(v.plan.text)) {
    o.Raw(v.plan.text);
  } else {
    o.Null();
    o.SetError(Error("json: error calling MarshalJSON for type sg.RawJsonString: invalid JSON"));
  }
  o.Key("planErrMsg"), o.String(v.plan_err_msg);
  if (!v.nv_sg_id.empty()) o.Key("nvsgId"), o.String(v.nv_sg_id);
  o.EndObject();
}

void Write(JsonOut& o, const std::vector<QuerySample>& v) {
  if (v.empty()) return o.Null();
  o.BeginArray();
  for (const auto& s : v) Write(o, s);
  o.EndArray();
}

Error Decode(const nlohmann::json& j, SaveSamplesResponse& out) {
  if (j.is_null()) return Error();
  if (!j.is_object()) {
    return Error("json: cannot unmarshal " + std::string(j.type_name()) +
                 " into Go value of type sg.SaveSamplesResponse");
  }
  if (const auto* h = Member(j, "hashes"); h && !h->is_null()) {
    if (!h->is_array()) {
      return Error("json: cannot unmarshal " + std::string(h->type_name()) +
                   " into Go value of type []sg.SampleID");
    }
    for (const auto& x : *h) {
      if (!x.is_string()) {
        return Error("json: cannot unmarshal " + std::string(x.type_name()) +
                     " into Go value of type sg.SampleID");
      }
      out.sample_ids.push_back(x.get<std::string>());
    }
  }
  if (Error e = DecodeInt(Member(j, "known"), out.known); !e.ok()) return e;
  if (Error e = DecodeInt(Member(j, "queued"), out.queued); !e.ok()) return e;
  return DecodeInt(Member(j, "overload"), out.overload);
}

Client::Client(std::string token) : token_(std::move(token)), http_(net::DefaultClient()) {
  // Built from token_, as the parameter has already been moved from.
  headers_ = DefaultHeaders(token_, Sprintf("norvane-sg-client/%s", kClientVersion));
  http_.RefuseRedirects("sg-client");
}

std::shared_ptr<Client> Client::NewClient(std::string token) {
  return std::shared_ptr<Client>(new Client(std::move(token)));
}

ApiResult Client::MakeRequest(std::string_view method, std::string_view path,
                              const std::optional<std::string>& body, const Decoder& decode) {
  RequestContext ctx;
  ctx.base_uri = BaseUri();
  ctx.version = kApiVersion;
  // A borrowed pointer: DoRequest has finished with it by the time this method returns.
  ctx.headers = &headers_;
  ctx.http = http_;
  ctx.read_only = read_only_;
  ctx.compression_level = compression_level_;
  ctx.log = log_;
  ctx.status_with_bytes = false;
  return DoRequest(ctx, method, path, {}, body, decode);
}

SaveSamplesResult QueriesService::SaveSamples(const std::vector<QuerySample>& samples) {
  SaveSamplesResult out;
  JsonOut o;
  Write(o, samples);
  if (!o.error().ok()) {
    out.error = o.error();
    return out;
  }
  SaveSamplesResponse answer;
  auto r = c_->MakeRequest("POST", "/queries/samples", o.Take(),
                           [&answer](const nlohmann::json& j) { return Decode(j, answer); });
  // Handed over even when the call failed: {"hashes":["a"],"known":"x"} gives both the hash and a
  // type error.
  out.hashes = std::move(answer.sample_ids);
  out.known = answer.known;
  out.queued = answer.queued;
  out.overload = answer.overload;
  out.response = std::move(r.response);
  out.error = std::move(r.error);
  return out;
}

}  // namespace nv::api::sg
