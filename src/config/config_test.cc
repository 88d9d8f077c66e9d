/*
 * Tests the configuration from declaration to parsed values: which source wins, which texts are
 * accepted, and the exact wording of errors. The fixture declares one option of every kind on
 * variables in Options, writes files into a temporary directory, and hands out an in-memory
 * parameter store through the factory, so no test needs a network. A test sets up the environment,
 * files or store pages first, calls Parse, then checks both the variable and the recorded source.
 * Some tests call Parse several times on one configuration, so the order of their steps matters.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "config/config_file.h"
#include "config/string_list.h"
#include "config/testutil/subprocess.h"

namespace nv::config {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A parameter store that answers from a table of pages per path.
class FakeStore : public ParameterStore {
 public:
  // Requested path, with its trailing slash, to the pages served for it in order.
  std::map<std::string, std::vector<ParameterPage>> pages;
  std::vector<std::string> calls;  // "path|token"
  // When set, it is returned for each request, after the request has been recorded in calls.
  Error error;

  Result<ParameterPage> GetParametersByPath(const std::string& path,
                                            const std::string& token) override {
    calls.push_back(path + "|" + token);
    if (!error.ok()) return error;
    auto& list = pages[path];
    // A token is the page index as decimal text, and the empty token of a first request means page
    // 0. An index past the end gives a default page instead of a failure.
    size_t i = token.empty() ? 0 : std::stoul(token);
    if (i >= list.size()) return ParameterPage{};
    return list[i];
  }
};

// Lends a store that the test keeps, to a configuration that owns its client.
struct StoreRef : ParameterStore {
  // Holds a plain pointer: the store must outlive the configuration's use of this client, and
  // destroying the client leaves the store and its recorded calls in place.
  explicit StoreRef(ParameterStore* s) : s(s) {}
  Result<ParameterPage> GetParametersByPath(const std::string& p, const std::string& t) override {
    return s->GetParametersByPath(p, t);
  }
  ParameterStore* s;
};

// The options of a small agent, with one of every kind.
struct Options {
  // The initial values repeat the defaults passed to Var in SetUp. Tests compare against them to
  // show that an option was left alone, so change both places together.
  bool flag = false;
  int64_t slots = 20000;
  uint64_t host_id = 0;
  double rate = 10;
  std::chrono::nanoseconds period = 1h;
  std::string token;
  std::string name = "x";
  StringSlice deny{"uuid"};
  // The position in this list is what Int() returns: "false" is 0 and "query-log" is 1.
  StringChoose mode{"false", {"false", "query-log"}};
};

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testutil::TempDir();
    config_.Name = "nv-test-metrics";
    config_.Version = "1.2.3";
    config_.EnvPrefix = "NV";
    // Two default files, the first taking precedence. Neither is written here, so a test that
    // calls no File() runs without configuration files.
    config_.ConfigFile = dir_ + "/a.conf," + dir_ + "/b.conf";
    // Init comes before the declarations and registers the built-in options, so a name such as
    // "help" is already taken afterwards.
    config_.Init();
    config_.Var(&o_.flag, "flag", false, "A boolean");
    config_.Var(&o_.slots, "max-query-slots", 20000, "Slots");
    config_.Var(&o_.host_id, "host-id", uint64_t{0}, "Host");
    config_.Var(&o_.rate, "rate", 10.0, "Rate");
    config_.Var(&o_.period, "period", std::chrono::nanoseconds(1h), "Period");
    config_.Var(&o_.token, "api-token", std::string(), "Token");
    config_.MarkSensitive("api-token");
    config_.Var(&o_.name, "name", std::string("x"), "Name");
    // Both names are bound to the same list: setting either one changes the value reported for the
    // other.
    config_.Add(&o_.deny, "tag-denylist", "Deny");
    config_.Add(&o_.deny, "tag-blacklist", "DEPRECATED");
    config_.Add(&o_.mode, "enable-offhost", "Mode");
    config_.Hide({"tag-blacklist"});
    // Replaces the process environment with an empty one, so that NV_ variables on the test
    // machine cannot change a result.
    config_.SetEnvironment({});
    // Each call wraps the same store_ in a new client. Pages can thus be filled in before Parse
    // and the requests inspected after it.
    config_.SetParameterStoreFactory([this](const Environment&) {
      factory_calls_++;
      return Result<std::unique_ptr<ParameterStore>>(
          std::unique_ptr<ParameterStore>(std::make_unique<StoreRef>(&store_)));
    });
  }

  void File(const std::string& name, const std::string& text) {
    testutil::WriteFile(dir_ + "/" + name, text);
  }
  // An option that has no recorded source gives an empty string, which covers untouched options
  // and those set to an empty text.
  std::string Source(const std::string& name) {
    auto it = config_.sources().find(name);
    return it == config_.sources().end() ? "" : it->second;
  }

  std::string dir_;
  Config config_;
  Options o_;
  FakeStore store_;
  int factory_calls_ = 0;
};

TEST_F(ConfigTest, CommandLineForms) {
  // Mixes one and two dashes, and values after "=" with values in the next argument. 0x10 is read
  // as hexadecimal, giving 16, and the empty item in "a,,b" is dropped.
  ASSERT_TRUE(config_.Parse({"-flag", "--max-query-slots=0x10", "-rate", "2.5", "--period=90s",
                              "--tag-blacklist=a,,b", "-enable-offhost", "query-log", "rest",
                              "--name=ignored"}).ok());
  EXPECT_TRUE(o_.flag);
  EXPECT_EQ(o_.slots, 16);
  EXPECT_EQ(o_.rate, 2.5);
  EXPECT_EQ(o_.period, 90s);
  EXPECT_THAT(o_.deny.Items(), ElementsAre("a", "b"));
  EXPECT_EQ(config_.Get("tag-denylist"), "a,b");  // one variable behind both names
  EXPECT_TRUE(o_.mode.Is("query-log"));
  EXPECT_EQ(o_.mode.Int(), 1);
  EXPECT_EQ(o_.name, "x");  // parsing stopped at "rest"
  EXPECT_EQ(Source("flag"), "cmdline");
  // Only options met before "rest" get a source, so this also shows that the argument behind it
  // was not read.
  EXPECT_EQ(Source("name"), "");
}

TEST_F(ConfigTest, CommandLineStopsAndBooleanForms) {
  struct Case {
    std::vector<std::string> args;
    bool flag;
    std::string name;
  } cases[] = {
      {{"-flag=false", "-name", "-flag"}, false, "-flag"},  // a value may start with "-"
      {{"-flag", "false", "-name=y"}, true, "x"},           // "false" is not an option: stop
      {{"--", "-flag"}, false, "x"},
      {{"-", "-flag"}, false, "x"},
      {{"--flag=T", "--name="}, true, ""},
  };
  // All cases share one configuration, so the variables are put back by hand; otherwise a case
  // could pass on a value left by the one before it.
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    o_.flag = false;
    o_.name = "x";
    ASSERT_TRUE(config_.Parse(c.args).ok());
    EXPECT_EQ(o_.flag, c.flag);
    EXPECT_EQ(o_.name, c.name);
  }
  // An empty text counts as set but records no source.
  EXPECT_TRUE(config_.IsSet("name"));
  EXPECT_EQ(Source("name"), "");
}

// Users and scripts see these texts, so they are compared whole. An option is shown with one dash
// even when it was given with two, while a syntax error quotes the argument as typed. The
// twenty-digit number is well formed but above the int64_t maximum, hence "value out of range"
// rather than "parse error".
TEST_F(ConfigTest, CommandLineErrorsHaveExactTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-max-query-slots"}, "flag needs an argument: -max-query-slots"},
      {{"-max-query-slots=1e+06"},
       "invalid value \"1e+06\" for flag -max-query-slots: parse error"},
      {{"-host-id=-1"}, "invalid value \"-1\" for flag -host-id: parse error"},
      {{"-max-query-slots=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -max-query-slots: value out of range"},
      {{"-flag=maybe"}, "invalid boolean value \"maybe\" for -flag: parse error"},
      {{"-enable-offhost=querylog"},
       "invalid value \"querylog\" for flag -enable-offhost: value not allowed"},
      {{"-tag-denylist=,"}, "invalid value \",\" for flag -tag-denylist: empty list"},
      {{"-period=5"}, "invalid value \"5\" for flag -period: parse error"},
      {{"---flag"}, "bad flag syntax: ---flag"},
      {{"-=x"}, "bad flag syntax: -=x"},
      // A secret never appears in an error.
      {{"-api-token"}, "flag needs an argument: -api-token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(config_.Parse(c.args).message(), c.error);
  }
}

// The order checked is command line, environment, first file, second file, first store prefix,
// second store prefix, default.
TEST_F(ConfigTest, PrecedenceAcrossAllSources) {
  // Each option is offered by several sources; the highest one wins.
  config_.ParameterStorePrefix = "/nv/a,/nv/b";
  // Two pages, the first leading to the second through token "1". The key "/nv/a/" has no option
  // name after the prefix and "unknown" is not declared; both are passed over without an error.
  store_.pages["/nv/a/"] = {
      {{{"/nv/a/name", "store-a"}, {"/nv/a/rate", "7"}}, "1"},
      {{{"/nv/a/host-id", "55"}, {"/nv/a/", "ignored"}, {"/nv/a/unknown", "1"}}, ""}};
  store_.pages["/nv/b/"] = {{{{"/nv/b/host-id", "66"}, {"/nv/b/period", "2m"}}, ""}};
  File("a.conf", R"({"name":"file-a","max-query-slots":999999,"flag":true,"unknown":1})");
  File("b.conf", R"({"name":"file-b","rate":3,"api-token":"from-file"})");
  // NV_HOST_ID has no "=", so it carries no value and host-id is still free for the store to set.
  config_.SetEnvironment(
      {"NV_API_TOKEN=env-token", "NV_MAX_QUERY_SLOTS=5", "OTHER=1", "nv_flag=false", "NV_HOST_ID"});
  ASSERT_TRUE(config_.Parse({"--max-query-slots=7"}).ok());

  EXPECT_EQ(o_.slots, 7);            // cmdline over environment and file
  EXPECT_EQ(o_.token, "env-token");  // environment over file
  EXPECT_EQ(o_.name, "file-a");      // first file over second file and store
  EXPECT_EQ(o_.rate, 3);             // a file over the store
  EXPECT_TRUE(o_.flag);              // lower-case variable names carry no option
  EXPECT_EQ(o_.host_id, 55u);        // earlier prefix over later, later pages still read
  EXPECT_EQ(o_.period, 2min);        // store over default
  EXPECT_EQ(Source("max-query-slots"), "cmdline");
  EXPECT_EQ(Source("api-token"), "environ");
  EXPECT_EQ(Source("name"), "cfgfile");
  EXPECT_EQ(Source("host-id"), "awsps");
  EXPECT_EQ(Source("tag-denylist"), "");
  // The prefix "/nv/a" is requested with a slash added, and all its pages are read before the next
  // prefix is asked. One client serves both prefixes.
  EXPECT_THAT(store_.calls, ElementsAre("/nv/a/|", "/nv/a/|1", "/nv/b/|"));
  EXPECT_EQ(factory_calls_, 1);
}

TEST_F(ConfigTest, ConfigFileNumbersBecomeShortestText) {
  // 1000000 has decimal exponent 6 and becomes "1e+06", which the integer option refuses. 999999
  // has exponent 5, stays in plain digits and is accepted, so the two values sit on either side of
  // the switch.
  File("a.conf", R"({"max-query-slots":1000000})");
  Error e = config_.Parse({});
  EXPECT_EQ(e.message(), "config file " + dir_ +
                             "/a.conf: invalid value \"1e+06\" for flag -max-query-slots: parse "
                             "error");
  File("a.conf", R"({"max-query-slots":999999,"rate":1.5e-05})");
  ASSERT_TRUE(config_.Parse({}).ok());
  EXPECT_EQ(o_.slots, 999999);
  EXPECT_EQ(o_.rate, 1.5e-05);
}

TEST(ConfigFileTest, JsonValuesBecomeOptionText) {
  // Numbers are rendered as doubles: 18446744073709551615 has more digits than a double holds and
  // comes out as 1.8446744073709552e+19, and negative zero keeps its sign. 0.0001 has exponent -4,
  // the lowest that is still written without an exponent.
  struct Case {
    const char* json;
    const char* text;
  } cases[] = {
      {R"("plain text")", "plain text"},
      {"true", "true"},
      {"false", "false"},
      {"null", "<nil>"},
      {"100", "100"},
      {"0.5", "0.5"},
      {"999999", "999999"},
      {"1000000", "1e+06"},
      {"1.5e-05", "1.5e-05"},
      {"0.0001", "0.0001"},
      {"123456.7", "123456.7"},
      {"-42", "-42"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"-0.0", "-0"},
      {R"([1,"a",{"b":null}])", R"([1,"a",{"b":null}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto text = JsonToOptionText(nlohmann::json::parse(c.json));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.text);
  }
  // 100000 levels are far above the limit of 64. The text parses as JSON, and only the conversion
  // back to text refuses it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto refused = JsonToOptionText(nlohmann::json::parse(deep));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "value nested too deeply");
}

TEST_F(ConfigTest, DeeplyNestedMembersNeverCrash) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // A member that names no option is never turned into text, so its depth does not matter and
  // "name" after it is still applied.
  File("a.conf", "{\"unknown\":" + deep + ",\"name\":\"ok\"}");
  ASSERT_TRUE(config_.Parse({}).ok());
  EXPECT_EQ(o_.name, "ok");
  // The limit of 16 << 20 bytes is 16777216. A device without an end shows that reading stops at
  // the limit instead of waiting for the end of the file.
  config_.ConfigFile = "/dev/zero";  // endless: refused, not read into memory
  EXPECT_EQ(config_.Parse({}).message(), "config file /dev/zero: larger than 16777216 bytes");
  config_.ConfigFile = dir_ + "/a.conf";
  // Here the deep value belongs to a declared option and must be converted, so Parse fails. The
  // message leaves the value out, as there is no text to quote.
  File("a.conf", "{\"name\":" + deep + "}");
  EXPECT_EQ(
      config_.Parse({}).message(),
      "config file " + dir_ + "/a.conf: invalid value for flag -name: value nested too deeply");
}

TEST_F(ConfigTest, ConfigFileStrictness) {
  // Never created, so opening it fails with "No such file or directory". Whether that is an error
  // depends on who named the file and on the strict switch.
  const std::string missing = dir_ + "/missing.conf";
  // Missing default files are skipped whatever the strict switch says.
  EXPECT_TRUE(config_.Parse({}).ok());
  EXPECT_TRUE(config_.Parse({"-config-file-strict=false"}).ok());
  // An explicit missing file fails in strict mode only.
  EXPECT_EQ(config_.Parse({"-config-file=" + missing, "-config-file-strict=true"}).message(),
            "open " + missing + ": No such file or directory");
  EXPECT_TRUE(config_.Parse({"-config-file=" + missing, "-config-file-strict=false"}).ok());
  // The environment counts as explicit too.
  config_.SetEnvironment({"NV_CONFIG_FILE=" + missing});
  EXPECT_FALSE(config_.Parse({"-config-file-strict=true"}).ok());
  // A file that opens but cannot be read (a directory) is skipped even when explicit.
  config_.SetEnvironment({"NV_CONFIG_FILE=" + dir_});
  EXPECT_TRUE(config_.Parse({}).ok());
}

TEST_F(ConfigTest, BrokenConfigFilesFailParse) {
  // An empty file is a syntax error, unlike a missing one, and an empty list text is refused
  // rather than taken as "no items". Each message must also name the file, since several may be
  // configured.
  struct Case {
    const char* text;
    const char* contains;
  } cases[] = {
      {"{\"name\": ", "JSON syntax error at line 1, column "},
      {"", "JSON syntax error at line 1, column 1"},
      {"[1,2]", "not a JSON object"},
      {"{\"flag\": \"yes\"}", "invalid value \"yes\" for flag -flag: parse error"},
      {"{\"tag-denylist\": \"\"}", "empty list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    File("a.conf", c.text);
    Error e = config_.Parse({});
    ASSERT_FALSE(e.ok());
    EXPECT_THAT(e.message(), ::testing::HasSubstr(c.contains));
    EXPECT_THAT(e.message(), ::testing::HasSubstr(dir_ + "/a.conf"));
  }
}

TEST_F(ConfigTest, SecretsStayOutOfFileErrors) {
  config_.Var(&o_.name, "secret-key", std::string(), "A secret");
  int64_t n = 0;
  // No MarkSensitive call is made for this option, yet its value must be masked. An integer option
  // is used because "hunter2" then fails to parse, which forces an error that would quote the
  // value.
  config_.Var(&n, "secret-number", 0, "A secret number");
  File("a.conf", R"({"secret-number":"hunter2"})");
  Error e = config_.Parse({});
  EXPECT_THAT(e.message(), ::testing::HasSubstr("\"<sensitive>\""));
  EXPECT_THAT(e.message(), testing::Not(::testing::HasSubstr("hunter2")));
  // The command line builds its own message, so masking is checked there separately from the file
  // path above.
  EXPECT_EQ(config_.Parse({"-secret-number=hunter2"}).message(),
            "invalid value \"<sensitive>\" for flag -secret-number: parse error");
}

TEST_F(ConfigTest, RepeatedNextTokenEndsPaging) {
  // Page 1 points back at page 0, whose token was already followed.
  config_.ParameterStorePrefix = "/p";
  store_.pages["/p/"] = {{{{"/p/rate", "3"}}, "1"}, {{{"/p/host-id", "5"}}, "0"}};
  ASSERT_TRUE(config_.Parse({}).ok());
  // The first request has an empty token, so "0" is new and page 0 is fetched once more. It then
  // names "1", which was already followed, and paging ends after three requests.
  EXPECT_THAT(store_.calls, ElementsAre("/p/|", "/p/|1", "/p/|0"));
  EXPECT_EQ(o_.rate, 3);
  EXPECT_EQ(o_.host_id, 5u);
}

TEST_F(ConfigTest, FileSyntaxErrorsNameThePositionNotTheText) {
  File("a.conf", "{\"name\": \"n\",\n  \"api-token\": tok3n-value}");
  Error e = config_.Parse({});
  ASSERT_FALSE(e.ok());
  // In the second line the unquoted value starts at column 16. Its "t" could begin "true", so the
  // error is found at the "o" in column 17. The message holds only the position, because the
  // surrounding text may be a secret.
  EXPECT_EQ(e.message(), "config file " + dir_ + "/a.conf: JSON syntax error at line 2, column 17");
}

TEST_F(ConfigTest, RefusedOutsideValuesLeaveTheOptionUntouched) {
  // A bad environment value is ignored without clobbering the option, so a file can still
  // set it; a bad store value leaves the default.
  config_.SetEnvironment({"NV_MAX_QUERY_SLOTS=lots", "NV_FLAG=maybe"});
  File("a.conf", R"({"max-query-slots":12})");
  config_.ParameterStorePrefix = "/p";
  store_.pages["/p/"] = {{{{"/p/rate", "fast"}, {"/p/host-id", "-3"}}, ""}};
  ASSERT_TRUE(config_.Parse({}).ok());
  EXPECT_EQ(o_.slots, 12);
  EXPECT_EQ(Source("max-query-slots"), "cfgfile");
  EXPECT_FALSE(o_.flag);
  EXPECT_EQ(o_.rate, 10);
  EXPECT_EQ(o_.host_id, 0u);
  // A refused value does not count as set. If it did, lower sources could no longer fill the
  // option.
  EXPECT_FALSE(config_.IsSet("rate"));
}

TEST_F(ConfigTest, TrialPassFindsTheStorePrefixInAFile) {
  // The prefix is known only after the file has been read, yet the store must be asked during the
  // same Parse. The token, offered by the store alone, proves that the prefix was found in time.
  File("b.conf", R"({"parameter-store-prefix":"/from-file"})");
  store_.pages["/from-file/"] = {{{{"/from-file/api-token", "tok"}}, ""}};
  ASSERT_TRUE(config_.Parse({}).ok());
  EXPECT_EQ(o_.token, "tok");
  EXPECT_EQ(Source("api-token"), "awsps");
  EXPECT_EQ(Source("parameter-store-prefix"), "cfgfile");
}

// Covers three failures: a store that answers with an error, a factory that succeeds but returns a
// null client, and a factory that fails.
TEST_F(ConfigTest, StoreAndFactoryFailuresEndParse) {
  config_.ParameterStorePrefix = "/p";
  store_.error = Error("unexpected EOF");
  EXPECT_EQ(config_.Parse({}).message(), "unexpected EOF");
  config_.SetParameterStoreFactory([](const Environment&) {
    return Result<std::unique_ptr<ParameterStore>>(std::unique_ptr<ParameterStore>());
  });
  EXPECT_EQ(config_.Parse({}).message(), "failed to create ssm client");
  config_.SetParameterStoreFactory([](const Environment&) {
    return Result<std::unique_ptr<ParameterStore>>(Error("no AWS region"));
  });
  EXPECT_EQ(config_.Parse({}).message(), "no AWS region");
  // The failing factory from the step above is still installed, so getting this message instead of
  // "no AWS region" shows that the prefix is checked before a client is created.
  config_.EnvPrefix = "N=V";
  EXPECT_EQ(config_.Parse({}).message(), "invalid character in environment prefix: '='");
}

TEST_F(ConfigTest, StoreStopsPagingOnARepeatedToken) {
  struct LoopStore : ParameterStore {
    int calls = 0;
    Result<ParameterPage> GetParametersByPath(const std::string&, const std::string&) override {
      calls++;
      // Names the same next token every time, so following tokens without remembering them would
      // never end. The value changes with each call, which tells the pages apart.
      return ParameterPage{{{"/p/name", "v" + std::to_string(calls)}}, "same"};
    }
  };
  LoopStore loop;
  config_.SetParameterStoreFactory([&loop](const Environment&) {
    return Result<std::unique_ptr<ParameterStore>>(
        std::unique_ptr<ParameterStore>(std::make_unique<StoreRef>(&loop)));
  });
  config_.ParameterStorePrefix = "/p/";
  ASSERT_TRUE(config_.Parse({}).ok());
  EXPECT_EQ(loop.calls, 2);  // first page, then the page for "same", which repeats it
  // The second page offers "v2", but the option was already set by the first page and keeps "v1".
  EXPECT_EQ(o_.name, "v1");
}

TEST_F(ConfigTest, NormalizeMapsVariablesToOptions) {
  // The value begins after the first "=", so "a=b" survives whole. The name must start with
  // exactly "NV_": NVX_A, nv_b and __NV_SUPERVISOR are dropped, as is an entry without "=".
  // "NV_=empty" yields an empty option name.
  auto m = config_.Normalize({"NV_API_TOKEN=a=b", "NV_LOG_MAX_SIZE=5", "NVX_A=1", "nv_b=2",
                              "NV_NOEQUALS", "NV_=empty", "__NV_SUPERVISOR=1"});
  std::map<std::string, std::string> want = {
      {"api-token", "a=b"}, {"log-max-size", "5"}, {"", "empty"}};
  EXPECT_EQ(m, want);
}

// The method returns no error: an option that is already set, an unknown name and a text that does
// not parse are each passed over, and the rest are applied. The first argument becomes the
// recorded source.
TEST_F(ConfigTest, SetMultipleWithSourceFillsOnlyUnsetOptions) {
  ASSERT_TRUE(config_.Parse({"-rate=4"}).ok());
  config_.SetMultipleWithSource(
      "api", {{"rate", "9"}, {"name", "api-name"}, {"unknown", "1"}, {"max-query-slots", "bad"}});
  EXPECT_EQ(o_.rate, 4);
  EXPECT_EQ(o_.name, "api-name");
  EXPECT_EQ(o_.slots, 20000);
  EXPECT_EQ(Source("name"), "api");
  EXPECT_EQ(Source("rate"), "cmdline");
}

TEST_F(ConfigTest, CurrentConfigListsEveryOptionAndMasksSecrets) {
  config_.SetEnvironment({"NV_API_TOKEN=s3cret"});
  ASSERT_TRUE(config_.Parse({"-tag-blacklist=db"}).ok());
  auto current = config_.CurrentConfig();
  // Adding a declaration to SetUp or a built-in option changes this count.
  EXPECT_EQ(current.size(), 18u);  // 8 built-in + 10 declared, hidden ones included
  EXPECT_EQ(current["api-token"].Value, "<sensitive>");
  EXPECT_TRUE(current["api-token"].Sensitive);
  EXPECT_EQ(current["api-token"].Source, "environ");
  // The value shows under both names because they share one list, but the source is recorded under
  // the name that was used.
  EXPECT_EQ(current["tag-denylist"].Value, "db");
  EXPECT_EQ(current["tag-blacklist"].Source, "cmdline");
  EXPECT_EQ(current["h"].Value, "false");
  EXPECT_EQ(current["rate"].Source, "");
  EXPECT_FALSE(current["rate"].Sensitive);
}

TEST(ConfigDeclareTest, ProgrammingErrorsPanic) {
  Config c;
  c.Name = "prog";
  c.Init();
  // A vector of int has no matching option kind, so Add has to reject it when it is called.
  std::vector<int> unsupported;
  EXPECT_THROW(
      {
        try {
          c.Add(&unsupported, "list", "x");
        } catch (const Panic& p) {
          EXPECT_EQ(p.message(), "variable type not supported for option list");
          // Rethrown so that the surrounding EXPECT_THROW can check the type after the text was
          // checked here.
          throw;
        }
      },
      Panic);
  bool b = false;
  try {
    c.Add(&b, "help", "again");
    ADD_FAILURE() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "prog flag redefined: help");
  }
}

TEST(ConfigDeclareTest, DerivedTypesRegisterAsTheirKind) {
  // An enum is set through its number, a class derived from std::string through its text, and a
  // duration in seconds through a duration text. "1m" therefore arrives as 60 seconds and is
  // reported as "1m0s".
  enum class Level : int { kLow = 1, kHigh = 9 };
  struct Name : std::string {
    using std::string::string;
  };
  Config c;
  c.Name = "prog";
  c.Init();
  Level level = Level::kLow;
  Name name("n0");
  std::chrono::seconds timeout(5);
  c.Add(&level, "level", "Level");
  c.Add(&name, "name", "Name");
  c.Add(&timeout, "timeout", "Timeout");
  c.SetEnvironment({});
  ASSERT_TRUE(c.Parse({"-level=9", "-name=n1", "-timeout=1m"}).ok());
  EXPECT_EQ(level, Level::kHigh);
  EXPECT_EQ(name, "n1");
  EXPECT_EQ(timeout, std::chrono::seconds(60));
  auto current = c.CurrentConfig();
  EXPECT_EQ(current["timeout"].Value, "1m0s");
}

}  // namespace
}  // namespace nv::config
