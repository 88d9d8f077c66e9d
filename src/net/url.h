// A small URL parser for proxy URIs and request URLs: scheme, user information, host, port,
// path and query. Errors read "parse \"<text>\": <reason>". Pure; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace nv::net {

struct Url {
  std::string scheme;  // lower case
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;    // as written, IPv6 addresses in brackets, with the port
  std::string opaque;  // "scheme:opaque" forms without "//"
  std::string path;
  std::string raw_query;

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text, or empty.
  std::string Port() const;
  // Path and query as sent in a request line ("/" when the path is empty).
  std::string RequestUri() const;
};

// The text with the password of its user information replaced by "xxxxx", for errors and
// logs.
std::string RedactUrl(std::string_view raw);

// Parses an absolute or relative URL.
Result<Url> ParseUrl(std::string_view raw);

}  // namespace nv::net
