// SOCKS5 client (RFC 1928 CONNECT, RFC 1929 user name and password). Each dial connects to the
// proxy through a forward dialer and leaves the connection ready for the target's data; every
// failure closes the proxy connection and reads "proxy: ...". Immutable; thread-safe.
#pragma once

#include <memory>
#include <string>

#include "net/dialer.h"

namespace nv::net {

class Socks5Dialer : public Dialer {
 public:
  // `addr` is the proxy's "host:port"; `forward` reaches it. The handshake has its own
  // time-out so that a proxy that stops talking cannot hold a request for ever.
  Socks5Dialer(std::string user, std::string password, std::string network, std::string addr,
               std::shared_ptr<Dialer> forward, Millis handshake_timeout = Millis(30000));

  Result<Socket> Dial(std::string_view network, std::string_view address,
                      const DialControl& control = {}) override;

  const std::string& addr() const { return addr_; }
  const std::string& user() const { return user_; }
  bool has_password() const { return !password_.empty(); }

 private:
  Error Handshake(Socket& s, std::string_view host, uint16_t port);

  std::string user_, password_, network_, addr_;
  std::shared_ptr<Dialer> forward_;
  Millis handshake_timeout_;
};

}  // namespace nv::net
