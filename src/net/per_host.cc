#include "net/per_host.h"

#include <algorithm>

namespace nv::net {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IPNet::Contains(const IP& addr) const {
  if (addr.size() != ip.size()) return false;
  for (size_t i = 0; i < ip.size(); i++) {
    if ((addr[i] & mask[i]) != (ip[i] & mask[i])) return false;
  }
  return true;
}

std::optional<IPNet> ParseCIDR(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view addr = text.substr(0, slash);
  auto bits = ParsePort(text.substr(slash + 1));
  auto ip = GetIP(addr);
  if (!ip || !bits || addr.front() == '[') return std::nullopt;
  // An IPv4-mapped address written in IPv6 form keeps IPv6 prefix lengths.
  bool v4_text = addr.find(':') == std::string_view::npos;
  size_t total = v4_text ? 32 : 128;
  if (*bits > total) return std::nullopt;
  size_t n = *bits;
  if (!v4_text && ip->size() == 4) {
    if (n < 96) return std::nullopt;
    n -= 96;
  }
  IPNet net;
  net.ip = *ip;
  net.mask.assign(ip->size(), 0);
  for (size_t i = 0; i < net.mask.size() && n > 0; i++) {
    size_t take = std::min<size_t>(8, n);
    net.mask[i] = static_cast<uint8_t>(0xff << (8 - take));
    n -= take;
  }
  for (size_t i = 0; i < net.ip.size(); i++) net.ip[i] &= net.mask[i];
  return net;
}

void PerHost::AddZone(std::string zone) {
  if (!zone.empty() && zone.front() == '*') zone.erase(0, 1);
  if (!zone.empty() && zone.back() == '.') zone.pop_back();
  if (zone.empty() || zone.front() != '.') zone.insert(0, ".");
  bypass_zones_.push_back(std::move(zone));
}

void PerHost::AddHost(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  bypass_hosts_.push_back(std::move(host));
}

void PerHost::AddFromString(std::string_view text) {
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = Trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? "" : text.substr(comma + 1);
    if (item.empty()) continue;
    if (item.find('/') != std::string_view::npos) {
      if (auto net = ParseCIDR(item)) AddNetwork(std::move(*net));
      continue;
    }
    if (auto ip = GetIP(item); ip && item.front() != '[') {
      AddIP(std::move(*ip));
      continue;
    }
    if (item.substr(0, 2) == "*.") {
      AddZone(std::string(item.substr(1)));
      continue;
    }
    AddHost(std::string(item));
  }
}

const std::shared_ptr<Dialer>& PerHost::DialerForHost(std::string_view host) const {
  if (auto ip = GetIP(host); ip && host.front() != '[') {
    for (const auto& net : bypass_networks_) {
      if (net.Contains(*ip)) return bypass_;
    }
    for (const auto& b : bypass_ips_) {
      if (b == *ip) return bypass_;
    }
    return def_;
  }
  for (const auto& zone : bypass_zones_) {
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return bypass_;
  }
  for (const auto& h : bypass_hosts_) {
    if (host == h) return bypass_;
  }
  return def_;
}

Result<Socket> PerHost::Dial(std::string_view network, std::string_view address,
                             const DialControl& control) {
  auto hp = SplitHostPort(address);
  if (!hp) return hp.error();
  return DialerForHost(hp->first)->Dial(network, address, control);
}

}  // namespace nv::net
