// The built-in bundle of public root certificates (PEM), compiled into the program, for hosts
// whose own certificate store is missing or stale. Loaded and checked at most once per
// process; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace nv::net {

// The raw PEM text as compiled in.
std::string_view BuiltinRootBundlePem();

// The bundle, checked on first use to hold at least one certificate (a Panic "invalid PEM"
// otherwise, since that can only be a broken build).
const std::string& BuiltinRootBundle();

// Number of certificates OpenSSL reads from a PEM text.
int CountPemCertificates(std::string_view pem);

}  // namespace nv::net
