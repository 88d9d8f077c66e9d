#include "stream_decoder.h"

#include "core/gofmt.h"

namespace nv::standin {

Error StreamDecoder::Feed(std::span<const uint8_t> data, std::vector<DecodedObservation>& out) {
  buf_.insert(buf_.end(), data.begin(), data.end());
  size_t at = 0;
  Error err;
  while (buf_.size() - at >= 2) {
    std::span<const uint8_t> rest(buf_.data() + at, buf_.size() - at);
    size_t len = telemetry::BinbufFrameLength(rest);
    if (len < telemetry::kBinbufHeaderSize) {
      err = Errorf("buffer announces %d bytes, less than its header", len);
      break;
    }
    if (rest.size() < len) break;
    auto obs = telemetry::DecodeBinbuf(rest.subspan(0, len));
    if (!obs) {
      err = obs.error();
      break;
    }
    for (auto& o : *obs) out.push_back(std::move(o));
    at += len;
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at));
  return err;
}

Error DecodeDatagram(std::span<const uint8_t> data, std::vector<DecodedObservation>& out) {
  if (data.size() >= telemetry::kBinbufHeaderSize &&
      telemetry::BinbufFrameLength(data) == data.size()) {
    auto obs = telemetry::DecodeBinbuf(data);
    if (!obs) return obs.error();
    for (auto& o : *obs) out.push_back(std::move(o));
    return Error();
  }
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  Error first;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    auto o = telemetry::ParseTextLine(line);
    if (o) {
      out.push_back(std::move(o).value());
    } else if (first.ok()) {
      first = o.error();
    }
  }
  return first;
}

std::string FormatPoint(const DecodedObservation& o) {
  std::string value;
  telemetry::AppendPlainFloat(o.value, value);
  std::string type(1, static_cast<char>(o.type));
  if (o.timestamp == 0) return Sprintf("host=%d ts=- %s %s %s", o.host, o.name, value, type);
  return Sprintf("host=%d ts=%d %s %s %s", o.host, o.timestamp, o.name, value, type);
}

}  // namespace nv::standin
