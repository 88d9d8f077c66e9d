// Test helpers: query-log lines of both server kinds in their real tab layout, with any
// argument replaced, and a check of captured log messages.
#pragma once

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "log/testing_log.h"

namespace nv::vitess::querylog::testing {

// Arguments (fields after the action) of an executed statement on a vtgate.
inline std::vector<std::string> GateArgs() {
  return {"10.0.0.5:51234",                       // 0 origin
          "appuser",                              // 1 user
          "'imm'",                                // 2 immediate caller
          "'eff'",                                // 3 effective caller
          "2024-03-05 07:08:09.000100",           // 4 start
          "2024-03-05 07:08:09.001334",           // 5 end
          "0.001234",                             // 6 total seconds
          "0.000100",                             // 7
          "0.000900",                             // 8
          "0.000000",                             // 9
          "1",                                    // 10
          "\"select * from t where a = :vtg1\"",  // 11 statement
          "map[vtg1:type:INT64 value:5 ]",        // 12 bind variables
          "1",                                    // 13
          "1",                                    // 14 rows affected
          "\"\"",                                 // 15 error
          "\n"};                                  // the line ends in a tab and a line feed
}

// The same on a vttablet.
inline std::vector<std::string> TabletArgs() {
  return {"127.0.0.1:50412:/vt_ks",               // 0 origin
          "imm",                                  // 1
          "eff",                                  // 2
          "'appuser'",                            // 3 user
          "2024-03-05 07:08:09.000100",           // 4 start
          "2024-03-05 07:08:09.001334",           // 5 end
          "0.001234",                             // 6 total seconds
          "PASS_SELECT",                          // 7 plan
          "\"select * from t where a = :vtg1\"",  // 8 statement
          "map[vtg1:type:INT64 value:5 ]",        // 9 bind variables
          "1",                                    // 10
          "\"select * from t where a = 5\"",      // 11
          "mysql",                                // 12
          "0.000100",                             // 13
          "0.000200",                             // 14
          "1",                                    // 15 rows affected
          "0",                                    // 16
          "\"\"",                                 // 17 error
          "\n"};
}

inline std::string Join(const std::string& action, const std::vector<std::string>& args) {
  std::string line = action;
  for (const auto& a : args) line += "\t" + a;
  if (line.empty() || line.back() != '\n') line += "\n";
  return line;
}

// A line with some arguments replaced.
inline std::string Line(bool tablet, const std::map<int, std::string>& with = {},
                        const std::string& action = "Execute") {
  auto args = tablet ? TabletArgs() : GateArgs();
  for (const auto& [i, v] : with) args[static_cast<size_t>(i)] = v;
  return Join(action, args);
}

// Messages of the captured lines at one level ("WARN", "DEBUG", "INFO"), without headers.
inline std::vector<std::string> Messages(const log::CapturedLog& log, const std::string& level) {
  std::vector<std::string> out;
  const std::string tag = "[" + level + "] ";
  for (std::string l : log.Lines()) {
    size_t at = l.find(tag);
    if (at == std::string::npos) continue;
    l = l.substr(at + tag.size());
    if (l.rfind("pid[", 0) == 0) l = l.substr(l.find("] ") + 2);
    if (!l.empty() && l.back() == '\n') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// Sets the process's time zone for the life of the object.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

}  // namespace nv::vitess::querylog::testing
