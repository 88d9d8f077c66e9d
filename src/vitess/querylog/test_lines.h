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
  // The position in this list is the key Line() uses to replace a field; WithField counts the
  // action as 0, so the same field is one higher there: the error is 15 here and 16 there. Field 6
  // agrees with the two timestamps (.001334 - .000100 = 0.001234 seconds), so a test that moves
  // start or end may have to change it too.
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
  // Origin, start, end and total time stand where they do on a vtgate, but the user moves to 3,
  // the statement to 8, the bind variables to 9 and the error to 17. A replacement map written for
  // one kind therefore hits other fields on the other: key 15 is the error there and the rows
  // affected here.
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

// Builds the line from the action and its fields. Values go in as they are, so the caller supplies
// quotes and escapes, and a tab inside a value would start a new field and shift those after it.
inline std::string Join(const std::string& action, const std::vector<std::string>& args) {
  std::string line = action;
  // The tab goes before each argument, so an empty argument still takes up its field and the later
  // ones keep their positions.
  for (const auto& a : args) line += "\t" + a;
  // A final "\n" argument already ends the line in a tab and a line feed, and no second one is
  // added; a list cut short before it gets its line feed straight after the last field. The
  // empty() test comes first because back() may not be called on an empty string.
  if (line.empty() || line.back() != '\n') line += "\n";
  return line;
}

// A line with some arguments replaced.
inline std::string Line(bool tablet, const std::map<int, std::string>& with = {},
                        const std::string& action = "Execute") {
  // Each call starts from a fresh list, so replacements do not carry over from one line to the
  // next.
  auto args = tablet ? TabletArgs() : GateArgs();
  // Overwrites existing fields only and cannot append one. The index is not checked, so keys must
  // lie within 0 to 16 for a vtgate and 0 to 18 for a vttablet; replacing the last one also
  // replaces the line ending.
  for (const auto& [i, v] : with) args[static_cast<size_t>(i)] = v;
  return Join(action, args);
}

// One executed statement (three bind variables: a number, a string and a tuple; three rows;
// no error) as each release writes it, in the release's layout and bind-variable form.
struct ReleaseLine {
  // The label matches the release names the end-to-end test passes to the simulated server, such
  // as "v15". The same label occurs once for each server kind, so only together with the tablet
  // flag does it identify an entry.
  const char* release;
  bool tablet;
  // The complete line including its line feed, ready to be fed to a reader without Join.
  std::string line;
};

// The vtgate layouts agree up to the error field and differ after it: v4 stops there, v9 and v11
// add keyspace, table and tablet type, v15 adds four more fields, v19 drops keyspace and table
// again, and v23 appends four at the end. From v15 on the last field is followed directly by the
// line feed, without the tab that ends the older lines.
inline std::vector<ReleaseLine> ReleaseLines() {
  // On a vttablet, v11 and later have one more number after the rows, which moves the error from
  // argument 17 to 18; a reader that kept to 17 would find 424 there and take a good statement for
  // a failed one. Bind variables change separately: v4 and v9 put two spaces between entries, v11
  // one, v15 two spaces between type and value, v19 one again, and v23 writes JSON with unquoted
  // numbers.
  return {
      {"v4", false,
       "Execute\t"
       "10.0.1.12:41234\t"
       "app\t"
       "'app'\t"
       "'app'\t"
       "2024-03-05 07:08:09.000100\t"
       "2024-03-05 07:08:09.001334\t"
       "0.001234\t"
       "0.000100\t"
       "0.001000\t"
       "0.000000\t"
       "SELECT\t"
       "\"select * from corder where customer_id = :vtg1 and sku = :vtg2 and qty in ::vtg3\"\t"
       "map[vtg1:type:INT64 value:\"7\"  vtg2:type:VARBINARY value:\"6 bytes\"  "
       "vtg3:type:VARBINARY value:\"2 items\" ]\t"
       "1\t"
       "3\t"
       "\"\"\t"
       "\n"},
      {"v9", false,
       "Execute\t"
       "10.0.1.12:41234\t"
       "app\t"
       "'app'\t"
       "'app'\t"
       "2024-03-05 07:08:09.000100\t"
       "2024-03-05 07:08:09.001334\t"
       "0.001234\t"
       "0.000100\t"
       "0.001000\t"
       "0.000000\t"
       "SELECT\t"
       "\"select * from corder where customer_id = :vtg1 and sku = :vtg2 and qty in ::vtg3\"\t"
       "map[vtg1:type:INT64 value:\"7\"  vtg2:type:VARBINARY value:\"6 bytes\"  "
       "vtg3:type:VARBINARY value:\"2 items\" ]\t"
       "1\t"
       "3\t"
       "\"\"\t"
       "\"commerce\"\t"
       "\"corder\"\t"
       "\"MASTER\"\t"
       "\n"},
      {"v11", false,
       "Execute\t"
       "10.0.1.12:41234\t"
       "app\t"
       "'app'\t"
       "'app'\t"
       "2024-03-05 07:08:09.000100\t"
       "2024-03-05 07:08:09.001334\t"
       "0.001234\t"
       "0.000100\t"
       "0.001000\t"
       "0.000000\t"
       "SELECT\t"
       "\"select * from corder where customer_id = :vtg1 and sku = :vtg2 and qty in ::vtg3\"\t"
       "map[vtg1:type:INT64 value:\"7\" vtg2:type:VARBINARY value:\"6 bytes\" vtg3:type:VARBINARY "
       "value:\"2 items\"]\t"
       "1\t"
       "3\t"
       "\"\"\t"
       "\"commerce\"\t"
       "\"corder\"\t"
       "\"MASTER\"\t"
       "\n"},
      {"v15", false,
       "Execute\t"
       "10.0.1.12:41234\t"
       "app\t"
       "'app'\t"
       "'app'\t"
       "2024-03-05 07:08:09.000100\t"
       "2024-03-05 07:08:09.001334\t"
       "0.001234\t"
       "0.000100\t"
       "0.001000\t"
       "0.000000\t"
       "SELECT\t"
       "\"select * from corder where customer_id = :vtg1 and sku = :vtg2 and qty in ::vtg3\"\t"
       "map[vtg1:type:INT64  value:\"7\" vtg2:type:VARCHAR  value:\"6 bytes\" vtg3:type:VARCHAR  "
       "value:\"2 items\"]\t"
       "1\t"
       "3\t"
       "\"\"\t"
       "\"commerce\"\t"
       "\"corder\"\t"
       "\"PRIMARY\"\t"
       "\"8280683f-5f3c-7067-5c3d-32506d7dd509\"\t"
       "true\t"
       "[\"commerce.corder\"]\t"
       "\"commerce\"\n"},
      {"v19", false,
       "Execute\t"
       "10.0.1.12:41234\t"
       "app\t"
       "'app'\t"
       "'app'\t"
       "2024-03-05 07:08:09.000100\t"
       "2024-03-05 07:08:09.001334\t"
       "0.001234\t"
       "0.000100\t"
       "0.001000\t"
       "0.000000\t"
       "SELECT\t"
       "\"select * from corder where customer_id = :vtg1 and sku = :vtg2 and qty in ::vtg3\"\t"
       "map[vtg1:type:INT64 value:\"7\" vtg2:type:VARCHAR value:\"6 bytes\" vtg3:type:VARCHAR "
       "value:\"2 items\"]\t"
       "1\t"
       "3\t"
       "\"\"\t"
       "\"PRIMARY\"\t"
       "\"8280683f-5f3c-7067-5c3d-32506d7dd509\"\t"
       "true\t"
       "[\"commerce.corder\"]\t"
       "\"commerce\"\n"},
      {"v23", false,
       "Execute\t"
       "10.0.1.12:41234\t"
       "app\t"
       "'app'\t"
       "'app'\t"
       "2024-03-05 07:08:09.000100\t"
       "2024-03-05 07:08:09.001334\t"
       "0.001234\t"
       "0.000100\t"
       "0.001000\t"
       "0.000000\t"
       "SELECT\t"
       "\"select * from corder where customer_id = :vtg1 and sku = :vtg2 and qty in ::vtg3\"\t"
       "{\"vtg1\": {\"type\": \"INT64\", \"value\": 7}, \"vtg2\": {\"type\": \"VARCHAR\", "
       "\"value\": \"0 bytes\"}, \"vtg3\": {\"type\": \"TUPLE\", \"value\": \"2 bytes\"}}\t"
       "1\t"
       "3\t"
       "\"\"\t"
       "\"PRIMARY\"\t"
       "\"8280683f-5f3c-7067-5c3d-32506d7dd509\"\t"
       "true\t"
       "[\"commerce.corder\"]\t"
       "\"commerce\"\t"
       "0.000000\t"
       "0.000000\t"
       "\"\"\t"
       "\"\"\n"},
      {"v4", true,
       "Execute\t"
       "10.0.0.5:51234:/queryservice.Query/Execute(gRPC)\t"
       "gRPC\t"
       "'app'\t"
       "'app'\t"
       "2024-03-05 07:08:09.000100\t"
       "2024-03-05 07:08:09.001334\t"
       "0.001234\t"
       "Select\t"
       "\"select * from corder where customer_id = :vtg1 and sku = :vtg2 and qty in ::vtg3\"\t"
       "map[#maxLimit:type:INT64 value:\"10001\"  vtg1:type:INT64 value:\"7\"  vtg2:type:VARBINARY "
       "value:\"6 bytes\"  vtg3:type:VARBINARY value:\"2 items\" ]\t"
       "1\t"
       "\"select * from corder where customer_id = 7 and sku = 'SKU-12' and qty in (3, 4) limit "
       "10001\"\t"
       "mysql\t"
       "0.001000\t"
       "0.000010\t"
       "3\t"
       "424\t"
       "\"\"\t"
       "\n"},
      {"v9", true,
       "Execute\t"
       "10.0.0.5:51234:/queryservice.Query/Execute(gRPC)\t"
       "gRPC\t"
       "'app'\t"
       "'app'\t"
       "2024-03-05 07:08:09.000100\t"
       "2024-03-05 07:08:09.001334\t"
       "0.001234\t"
       "Select\t"
       "\"select * from corder where customer_id = :vtg1 and sku = :vtg2 and qty in ::vtg3\"\t"
       "map[#maxLimit:type:INT64 value:\"10001\"  vtg1:type:INT64 value:\"7\"  vtg2:type:VARBINARY "
       "value:\"6 bytes\"  vtg3:type:VARBINARY value:\"2 items\" ]\t"
       "1\t"
       "\"select * from corder where customer_id = 7 and sku = 'SKU-12' and qty in (3, 4) limit "
       "10001\"\t"
       "mysql\t"
       "0.001000\t"
       "0.000010\t"
       "3\t"
       "424\t"
       "\"\"\t"
       "\n"},
      {"v11", true,
       "Execute\t"
       "10.0.0.5:51234:/queryservice.Query/Execute(gRPC)\t"
       "gRPC\t"
       "'app'\t"
       "'app'\t"
       "2024-03-05 07:08:09.000100\t"
       "2024-03-05 07:08:09.001334\t"
       "0.001234\t"
       "Select\t"
       "\"select * from corder where customer_id = :vtg1 and sku = :vtg2 and qty in ::vtg3\"\t"
       "map[#maxLimit:type:INT64 value:\"10001\" vtg1:type:INT64 value:\"7\" vtg2:type:VARBINARY "
       "value:\"6 bytes\" vtg3:type:VARBINARY value:\"2 items\"]\t"
       "1\t"
       "\"select * from corder where customer_id = 7 and sku = 'SKU-12' and qty in (3, 4) limit "
       "10001\"\t"
       "mysql\t"
       "0.001000\t"
       "0.000010\t"
       "3\t"
       "0\t"
       "424\t"
       "\"\"\t"
       "\n"},
      {"v15", true,
       "Execute\t"
       "10.0.0.5:51234:/queryservice.Query/Execute(gRPC)\t"
       "gRPC\t"
       "'app'\t"
       "'app'\t"
       "2024-03-05 07:08:09.000100\t"
       "2024-03-05 07:08:09.001334\t"
       "0.001234\t"
       "Select\t"
       "\"select * from corder where customer_id = :vtg1 and sku = :vtg2 and qty in ::vtg3\"\t"
       "map[#maxLimit:type:INT64  value:\"10001\" vtg1:type:INT64  value:\"7\" vtg2:type:VARCHAR  "
       "value:\"6 bytes\" vtg3:type:VARCHAR  value:\"2 items\"]\t"
       "1\t"
       "\"select * from corder where customer_id = 7 and sku = 'SKU-12' and qty in (3, 4) limit "
       "10001\"\t"
       "mysql\t"
       "0.001000\t"
       "0.000010\t"
       "3\t"
       "0\t"
       "424\t"
       "\"\"\t"
       "\n"},
      {"v19", true,
       "Execute\t"
       "10.0.0.5:51234:/queryservice.Query/Execute(gRPC)\t"
       "gRPC\t"
       "'app'\t"
       "'app'\t"
       "2024-03-05 07:08:09.000100\t"
       "2024-03-05 07:08:09.001334\t"
       "0.001234\t"
       "Select\t"
       "\"select * from corder where customer_id = :vtg1 and sku = :vtg2 and qty in ::vtg3\"\t"
       "map[#maxLimit:type:INT64 value:\"10001\" vtg1:type:INT64 value:\"7\" vtg2:type:VARCHAR "
       "value:\"6 bytes\" vtg3:type:VARCHAR value:\"2 items\"]\t"
       "1\t"
       "\"select * from corder where customer_id = 7 and sku = 'SKU-12' and qty in (3, 4) limit "
       "10001\"\t"
       "mysql\t"
       "0.001000\t"
       "0.000010\t"
       "3\t"
       "0\t"
       "424\t"
       "\"\"\t"
       "\n"},
      {"v23", true,
       "Execute\t"
       "10.0.0.5:51234:/queryservice.Query/Execute(gRPC)\t"
       "gRPC\t"
       "'app'\t"
       "'app'\t"
       "2024-03-05 07:08:09.000100\t"
       "2024-03-05 07:08:09.001334\t"
       "0.001234\t"
       "Select\t"
       "\"select * from corder where customer_id = :vtg1 and sku = :vtg2 and qty in ::vtg3\"\t"
       "{\"#maxLimit\": {\"type\": \"INT64\", \"value\": 10001}, \"vtg1\": {\"type\": \"INT64\", "
       "\"value\": 7}, \"vtg2\": {\"type\": \"VARCHAR\", \"value\": \"0 bytes\"}, \"vtg3\": "
       "{\"type\": \"TUPLE\", \"value\": \"2 bytes\"}}\t"
       "1\t"
       "\"select * from corder where customer_id = 7 and sku = 'SKU-12' and qty in (3, 4) limit "
       "10001\"\t"
       "mysql\t"
       "0.001000\t"
       "0.000010\t"
       "3\t"
       "0\t"
       "424\t"
       "\"\"\t"
       "\"\"\t"
       "\n"},
  };
}

// The query-log lines Vitess' own unit tests expect (their method is "test"). The v23 vtgate
// and v15 vttablet expectations are quoted from their layout's changed end on; their start is
// that of the v9 line of the same kind, which those layouts keep.
struct VitessTestLine {
  // A label for test output. It contains a space, so it cannot serve unchanged as a GoogleTest
  // parameter name.
  const char* name;
  bool tablet;
  std::string line;
};

// These lines exercise empty fields: origin, user and plan are empty, so tabs follow one another,
// and the callers are just a pair of quotes. The total of 1.000001 seconds is the distance from
// 01:02:03.000000 to 01:02:04.000001.
inline std::vector<VitessTestLine> VitessTestLines() {
  // The statements contain no placeholder although a bind variable intVal is logged. The two
  // vttablet lines differ in the extra 12345 before the 1, which puts the error one field later in
  // v15.
  return {
      {"vtgate v9", false,
       "test\t\t\t''\t''\t2017-01-01 01:02:03.000000\t2017-01-01 01:02:04.000001\t1.000001\t"
       "0.000000\t0.000000\t0.000000\t\t\"sql1\"\tmap[intVal:type:INT64 value:\"1\" ]\t0\t0\t"
       "\"\"\t\"ks\"\t\"table\"\t\"MASTER\"\t\n"},
      {"vtgate v23", false,
       "test\t\t\t''\t''\t2017-01-01 01:02:03.000000\t2017-01-01 01:02:04.000001\t1.000001\t"
       "0.000000\t0.000000\t0.000000\t\t\"sql1 /* LOG_THIS_QUERY */\"\t"
       "{\"intVal\": {\"type\": \"INT64\", \"value\": 1}}\t0\t0\t\"\"\t\"\"\t\"\"\tfalse\t[]\t"
       "\"\"\t0.000000\t0.000000\t\"\"\t\"\"\n"},
      {"vttablet v9", true,
       "test\t\t\t''\t''\t2017-01-01 01:02:03.000000\t2017-01-01 01:02:04.000001\t1.000001\t"
       "\t\"sql\"\tmap[intVal:type:INT64 value:\"1\" ]\t1\t\"sql with pii\"\tmysql\t0.000000\t"
       "0.000000\t0\t1\t\"\"\t\n"},
      {"vttablet v15", true,
       "test\t\t\t''\t''\t2017-01-01 01:02:03.000000\t2017-01-01 01:02:04.000001\t1.000001\t"
       "\t\"sql\"\tmap[intVal:type:INT64 value:\"1\"]\t1\t\"sql with pii\"\tmysql\t0.000000\t"
       "0.000000\t0\t12345\t1\t\"\"\t\n"},
  };
}

// The line with field k (0 = the action) replaced.
inline std::string WithField(const std::string& line, size_t k, const std::string& value) {
  // Offset of the first character of field k; for k = 0 the loop does not run and the action
  // itself is replaced.
  size_t begin = 0;
  // Steps past one tab per round. The line must hold at least k tabs, because a failed search
  // gives npos, and npos + 1 wraps round to the start of the line.
  for (size_t i = 0; i < k; i++) begin = line.find('\t', begin) + 1;
  size_t end = line.find('\t', begin);
  // The last field has no tab after it and ends before the line feed, which is kept. In
  // "Execute\ta\tb\n" with k = 2, begin goes 0, 8, 10 and end becomes 12 - 1 = 11, so only "b" is
  // replaced.
  if (end == std::string::npos) end = line.size() - (line.ends_with("\n") ? 1 : 0);
  return line.substr(0, begin) + value + line.substr(end);
}

// Messages of the captured lines at one level ("WARN", "DEBUG", "INFO"), without headers.
inline std::vector<std::string> Messages(const log::CapturedLog& log, const std::string& level) {
  std::vector<std::string> out;
  // The brackets and the space belong to the tag, so the level must be spelled exactly as it is
  // logged, and the same word inside a message does not match without them.
  const std::string tag = "[" + level + "] ";
  // Taken by value because the header is cut off the copy below, leaving the captured log as it
  // was.
  for (std::string l : log.Lines()) {
    size_t at = l.find(tag);
    if (at == std::string::npos) continue;
    // Drops everything up to and including the tag, whatever stands before it in the header.
    l = l.substr(at + tag.size());
    // A process prefix, when present, is cut as well: "pid[12] text" becomes "text". Searching
    // backwards from position 0 only tests whether the line starts with it.
    if (l.rfind("pid[", 0) == 0) l = l.substr(l.find("] ") + 2);
    // Removes a single line feed, so tests can compare with the bare message text.
    if (!l.empty() && l.back() == '\n') l.pop_back();
    out.push_back(l);
  }
  return out;
}

// Sets the process's time zone for the life of the object.
class ScopedTZ {
 public:
  // The environment belongs to the whole process, so create the object before starting threads
  // that read it, and let nested objects end in reverse order so that each restores what it found.
  explicit ScopedTZ(const char* tz) {
    // Copied into a string at once, since the setenv call below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new zone now; localtime_r, for one, is not required to look
    // at TZ again by itself.
    tzset();
  }
  ~ScopedTZ() {
    // With no earlier value the variable is removed instead of being set to an empty string, which
    // would select UTC and not the system's default zone.
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    // Needed after restoring too, or the library could go on converting times in the test's zone.
    tzset();
  }

 private:
  std::string old_;
};

}  // namespace nv::vitess::querylog::testing
