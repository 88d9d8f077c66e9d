/*
 * Loads credentials from a JSON file into a map from host and port to credentials, answers lookups
 * against that map, and renders credentials as text. Loading runs in one direction: read the whole
 * file, trim it, parse it, then try the flat shape before the nested one; the first failure is
 * returned in place of a container. Lookups scan the entries and hand back a copy, so they leave
 * the container unchanged. The text helpers work on a single credential map and don't need a
 * container.
 */
#include "runtime/connect/creds_container.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "core/json_parse.h"

namespace nv::runtime {
namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

std::string_view TrimSpace(std::string_view s) {
  const size_t first = s.find_first_not_of(kSpace);
  // Blank input gives an empty view, which the callers test for with empty().
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

std::string Get(const Credentials& c, const std::string& key) {
  auto it = c.find(key);
  return it == c.end() ? std::string() : it->second;
}

// An object whose members are all texts (null reads as an empty text), or an error.
Error DecodeTextObject(const nlohmann::json& j, Credentials& out) {
  // This check is what tells the two file shapes apart: a nested document fails here or on its
  // first object-valued member. On failure `out` may already hold some members, so callers drop
  // it.
  if (!j.is_object())
    return Error("json: cannot unmarshal " + std::string(j.type_name()) + " into a map of texts");
  for (const auto& [key, value] : j.items()) {
    if (value.is_null()) {
      // Indexing alone inserts the key with an empty text, so a null member stays present and
      // DescribeCredentials lists it with '*'.
      out[key];
    } else if (value.is_string()) {
      out[key] = value.get<std::string>();
    } else {
      return Error("json: cannot unmarshal " + std::string(value.type_name()) +
                   " into the text value of " + Quote(key));
    }
  }
  return Error();
}

Error ReadWholeFile(const std::string& path, std::string& out) {
  auto reason = [] {
    std::string r = std::strerror(errno);
    // Lower-cases the first letter so the reason reads on after the path, as in "read /tmp: is a
    // directory".
    if (!r.empty()) r[0] = static_cast<char>(std::tolower(r[0]));
    return r;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, reason());
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    // A read interrupted by a signal has failed without consuming anything, so it is simply tried
    // again. The check uses errno straight after the call, before anything else can change it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A directory opens but does not read: its error is reported, as any other read error.
      Error err = Errorf("read %s: %s", path, reason());
      ::close(fd);
      return err;
    }
    break;
  }
  ::close(fd);
  // Assigned only after end of file, so a failed read leaves the caller's string untouched.
  out = std::move(data);
  return Error();
}

}  // namespace

std::optional<Credentials> CredsContainer::GetCredsForHostPort(std::string_view host,
                                                               std::string_view port) const {
  const Credentials* best = nullptr;
  // A match scores 0, 1 or 2, one point per part that needed "*", so starting at 3 lets any match
  // win at first.
  int best_score = 3;
  for (const auto& [hp, creds] : credentials_) {
    int score = 0;
    if (hp.host != host) {
      // The wildcard works from both sides: a "*" in the entry or in the request matches, at the
      // cost of one point.
      if (hp.host != "*" && host != "*") continue;
      ++score;
    }
    if (hp.port != port) {
      if (hp.port != "*" && port != "*") continue;
      ++score;
    }
    // The strict comparison keeps the earlier entry on a tie. For db1:3306, entries "*:3306" and
    // "db1:*" both score 1, and "*:3306" wins because '*' sorts before 'd'.
    if (score < best_score) {
      best = &creds;
      best_score = score;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::string CredsContainer::String() const {
  std::string out = "map[";
  bool first = true;
  for (const auto& [hp, creds] : credentials_) {
    if (!first) out += ' ';
    first = false;
    out += "{" + hp.host + " " + hp.port + "}:" + Sprintf("%v", creds);
  }
  return out + "]";
}

Error GetHostPortFromBinding(std::string_view binding, std::string& host, std::string& port) {
  if (binding.find(',') != std::string_view::npos) return Error("unexpected ','");
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:3306" gives "[::1]" and "3306".
  const size_t colon = binding.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == binding.size()) {
    return Error("expected ':'");
  }
  host = std::string(TrimSpace(binding.substr(0, colon)));
  port = std::string(TrimSpace(binding.substr(colon + 1)));
  // Both outputs have been overwritten by now, so after this error they hold the trimmed parts,
  // one of them empty.
  if (host.empty() || port.empty()) return Error("extra spaces");
  return Error();
}

Result<CredsContainer> NewCredsContainer(const std::string& path) {
  if (path.empty()) return CredsContainer();
  std::string raw;
  if (Error err = ReadWholeFile(path, raw); !err.ok()) return err;
  // `content` is a view into `raw`, which must stay alive and unchanged until parsing is done.
  const std::string_view content = TrimSpace(raw);
  if (content.empty()) return CredsContainer();
  if (content.front() != '{') {
    return Error("invalid json (does not start with '{')");
  }
  // A syntax error names its position only, never the text around it (a password).
  nlohmann::json doc;
  if (Error e = ParseJson(content, doc); !e.ok()) return e;

  std::map<HostPort, Credentials> entries;
  Credentials flat;
  // An empty object also decodes as flat, so "{}" gives one catch-all entry without credentials,
  // not an empty container.
  if (DecodeTextObject(doc, flat).ok()) {
    entries[HostPort{"*", "*"}] = std::move(flat);
    return CredsContainer(std::move(entries));
  }
  // Every member must be an object of texts before any key is looked at, so that a
  // document of the wrong shape reports its decoding error.
  std::map<std::string, Credentials> nested;
  for (const auto& [key, value] : doc.items()) {
    if (Error err = DecodeTextObject(value, nested[key]); !err.ok()) return err;
  }
  for (auto& [key, creds] : nested) {
    HostPort hp;
    if (Error err = GetHostPortFromBinding(key, hp.host, hp.port); !err.ok()) {
      return Errorf("invalid host:port %q (%s)", key, err.message());
    }
    // Keys that differ only in spaces meet here after trimming, and the later one in sorted order
    // replaces the earlier: of " db1:1" and "db1:1", the second stays.
    entries[std::move(hp)] = std::move(creds);
  }
  return CredsContainer(std::move(entries));
}

std::string DescribeCredentials(const Credentials& credentials) {
  std::string out = "(";
  for (const auto& [key, value] : credentials) {
    if (out.size() > 1) out += ',';
    out += key;
    if (value.empty()) out += '*';
  }
  return out + ")";
}

std::string LoggingDSN(const Credentials& credentials, bool mask) {
  std::string pass = Get(credentials, "pass");
  // The masks differ in length, three stars for empty and four for set, so a log still shows
  // whether a password was configured.
  if (mask) pass = pass.empty() ? "***" : "****";
  return Sprintf("%s:%s@%s:%s/%s", Get(credentials, "user"), pass, Get(credentials, "host"),
                 Get(credentials, "port"), Get(credentials, "db"));
}

Credentials MaskPassword(Credentials credentials) {
  // Indexing creates "pass" when it is absent, so the result has a masked password in every case.
  // The parameter is taken by value, so the caller's map keeps the real one.
  std::string& pass = credentials["pass"];
  pass = pass.empty() ? "***" : "****";
  return credentials;
}

}  // namespace nv::runtime
