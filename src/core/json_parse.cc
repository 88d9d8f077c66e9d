#include "core/json_parse.h"

#include <algorithm>

#include "core/gofmt.h"

namespace nv {
namespace {

// Thrown from the parser callback to stop at once; caught below.
struct LimitReached {
  Error error;
};

// Line and column (both from 1) of the byte at `offset` (1-based, as the parser counts).
std::pair<size_t, size_t> Position(std::string_view text, size_t offset) {
  size_t end = std::min(offset == 0 ? 0 : offset - 1, text.size());
  std::string_view before = text.substr(0, end);
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t nl = before.rfind('\n');
  size_t column = nl == std::string_view::npos ? end + 1 : end - nl;
  return {line, column};
}

}  // namespace

Error ParseJson(std::string_view text, nlohmann::json& out, const JsonParseLimits& limits) {
  using Event = nlohmann::json::parse_event_t;
  out = nullptr;
  size_t kept = 0;
  bool member_kept = true;  // whether the current top-level member is kept
  auto count = [&](int depth) {
    // Values inside a dropped top-level member are never built: do not count them.
    if (depth >= 1 && !member_kept) return;
    if (++kept > limits.max_values)
      throw LimitReached{Errorf("JSON document holds more than %d values", limits.max_values)};
  };
  auto callback = [&](int depth, Event event, nlohmann::json& parsed) -> bool {
    switch (event) {
      case Event::object_start:
      case Event::array_start:
        if (depth + 1 > limits.max_depth)
          throw LimitReached{Errorf("JSON nested deeper than %d levels", limits.max_depth)};
        count(depth);
        return true;
      case Event::key:
        if (depth == 1 && limits.keep_member) {
          member_kept = limits.keep_member(parsed.get_ref<const std::string&>());
          return member_kept;
        }
        return true;
      case Event::value:
        count(depth);
        return true;
      default:
        return true;
    }
  };
  try {
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end(), callback);
    out = std::move(doc);
  } catch (const LimitReached& e) {
    return e.error;
  } catch (const nlohmann::json::parse_error& e) {
    auto [line, column] = Position(text, e.byte);
    return Errorf("JSON syntax error at line %d, column %d", line, column);
  } catch (const nlohmann::json::out_of_range&) {
    return Error("JSON number out of range");
  } catch (const nlohmann::json::exception&) {
    return Error("JSON error");
  }
  return Error();
}

}  // namespace nv
