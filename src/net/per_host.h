// PerHost: a dialer that sends some destinations to a bypass dialer (by IP network, address,
// domain zone or exact host name) and all others to a default dialer. Filled at start-up
// with AddFromString; read-only afterwards and then thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/address.h"
#include "net/dialer.h"

namespace nv::net {

// An IP network: address and prefix length (bytes of the same family).
struct IPNet {
  IP ip;
  IP mask;
  bool Contains(const IP& addr) const;
};

// Parses "a.b.c.d/n" or "v6/n"; none when malformed.
std::optional<IPNet> ParseCIDR(std::string_view text);

class PerHost : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}

  // Adds the comma-separated entries of a NO_PROXY-like text: networks ("10.0.0.0/8"),
  // addresses, zones ("*.corp" or ".corp") and exact host names.
  void AddFromString(std::string_view text);
  void AddNetwork(IPNet net) { bypass_networks_.push_back(std::move(net)); }
  void AddIP(IP ip) { bypass_ips_.push_back(std::move(ip)); }
  // A zone matches the name itself and every name below it.
  void AddZone(std::string zone);
  void AddHost(std::string host);

  // Dials `address` through the bypass dialer when its host is bypassed, else through the
  // default dialer.
  Result<Socket> Dial(std::string_view network, std::string_view address,
                      const DialControl& control = {}) override;

  // The dialer Dial would use for `host` (a name or an address without port).
  const std::shared_ptr<Dialer>& DialerForHost(std::string_view host) const;

 private:
  std::shared_ptr<Dialer> def_, bypass_;
  std::vector<IPNet> bypass_networks_;
  std::vector<IP> bypass_ips_;
  std::vector<std::string> bypass_zones_;
  std::vector<std::string> bypass_hosts_;
};

}  // namespace nv::net
