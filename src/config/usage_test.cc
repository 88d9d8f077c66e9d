/*
 * Compares the usage texts of Config with complete expected output. A fixture declares options
 * that each exercise one layout or escaping rule, next to the built-in ones that Init adds. One
 * test parses flags first, so that defaults and current values differ; the other renders JSON
 * straight from the declarations.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "config/string_list.h"

namespace nv::config {
namespace {

class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c_.Name = "nv-demo-metrics";
    c_.Version = "2.0.1";
    c_.BuildVersion = "2026-01-01T00:00:00Z GNU-12.2.0 abc123";
    // Set before Init, and expected below as the default of config-file. Its entry is 3 + 11 + 1 +
    // 16 = 31 wide, one past the column, so its usage text must move to a new line.
    c_.ConfigFile = "/etc/demo.conf";
    c_.Init();
    c_.Var(&token_, "api-token", std::string(), "The token");
    c_.MarkSensitive("api-token");
    // The quote and the tab must be escaped in both outputs, while the angle brackets and the
    // ampersand must come through unchanged.
    c_.Var(&quote_, "quote", std::string("a\"b\t<c>&"), "Needs escapes");
    // With its quotes this entry is 3 + 12 + 1 + 22 = 38 wide, well past the column of 30.
    c_.Var(&long_, "long-default", std::string(20, 'x'), "Usage after a line break");
    c_.Var(&hidden_, "secret-mode", true, "Hidden");
    c_.Hide({"secret-mode"});
    // With an empty environment, the expected current values depend on the flags and defaults
    // alone.
    c_.SetEnvironment({});
  }
  Config c_;
  std::string token_, quote_, long_;
  bool hidden_ = false;
};

TEST_F(UsageTest, TextIsLaidOutToTheColumn) {
  // Parsing changes current values only: the upper listing still shows the declared default of
  // quote, the lower one shows "q".
  ASSERT_TRUE(c_.Parse({"-api-token=hunter2", "-quote=q"}).ok());
  // Synopsis is unset in this test, so the first line ends in a space after "is".
  const std::string want =
      "nv-demo-metrics is \n"
      "\n"
      "  -api-token=\"\"                The token\n"
      "  -config-file=\"/etc/demo.conf\"\n"
      "                               Read configuration from this array of files\n"
      "  -config-file-strict=\"true\"   Return an error if any of config-file files don't "
      "exist or can't be read from\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -help-json=\"false\"           Show this usage message as JSON\n"
      "  -long-default=\"xxxxxxxxxxxxxxxxxxxx\"\n"
      "                               Usage after a line break\n"
      "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
      "  -quote=\"a\\\"b\\t<c>&\"          Needs escapes\n"
      "  -version=\"false\"             Show version and exit\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -api-token                   \"<sensitive>\"\n"
      "  -config-file                 \"/etc/demo.conf\"\n"
      "  -config-file-strict          \"true\"\n"
      "  -help                        \"false\"\n"
      "  -help-json                   \"false\"\n"
      "  -long-default                \"xxxxxxxxxxxxxxxxxxxx\"\n"
      "  -parameter-store-prefix      \"\"\n"
      "  -quote                       \"q\"\n"
      "  -version                     \"false\"\n";
  EXPECT_EQ(c_.UsageText(false), want);

  const std::string all = c_.UsageText(true);
  // These lines appear only with show_hidden. The built-in build-version and h are hidden as well,
  // and the current value of secret-mode is masked although SetUp only hides it.
  for (const char* hidden : {"  -build-version=\"false\"       Show build version and exit\n",
                             "  -h=\"false\"                   Show this usage message\n",
                             "  -secret-mode=\"true\"          Hidden\n",
                             "  -secret-mode                 \"<sensitive>\"\n"}) {
    SCOPED_TRACE(hidden);
    EXPECT_NE(all.find(hidden), std::string::npos);
  }
  // Checked on the longer listing, so showing hidden options must not reveal the token either.
  EXPECT_EQ(all.find("hunter2"), std::string::npos);
}

TEST_F(UsageTest, JsonListsVisibleOptionsInOrderWithoutHtmlEscapes) {
  // The markup characters check that the synopsis, like the option defaults, is written without
  // HTML escapes.
  c_.Synopsis = "a demo <agent> & more";
  const std::string want =
      "{\"name\":\"nv-demo-metrics\",\"version\":\"2.0.1\",\"synopsis\":\"a demo <agent> & "
      "more\",\"buildVersion\":\"2026-01-01T00:00:00Z GNU-12.2.0 abc123\",\"options\":["
      "{\"name\":\"api-token\",\"description\":\"The token\",\"default\":\"\"},"
      "{\"name\":\"config-file\",\"description\":\"Read configuration from this array of "
      "files\",\"default\":\"/etc/demo.conf\"},"
      "{\"name\":\"config-file-strict\",\"description\":\"Return an error if any of config-file "
      "files don't exist or can't be read from\",\"default\":\"true\"},"
      "{\"name\":\"help\",\"description\":\"Show this usage message\",\"default\":\"false\"},"
      "{\"name\":\"help-json\",\"description\":\"Show this usage message as JSON\","
      "\"default\":\"false\"},"
      "{\"name\":\"long-default\",\"description\":\"Usage after a line break\",\"default\":"
      "\"xxxxxxxxxxxxxxxxxxxx\"},"
      "{\"name\":\"parameter-store-prefix\",\"description\":\"Parameter store prefixes comma "
      "separated\",\"default\":\"\"},"
      "{\"name\":\"quote\",\"description\":\"Needs escapes\",\"default\":\"a\\\"b\\t<c>&\"},"
      "{\"name\":\"version\",\"description\":\"Show version and exit\",\"default\":\"false\"}"
      "]}\n";
  EXPECT_EQ(c_.UsageJSONText(), want);
  // Without a synopsis the member is left out.
  c_.Synopsis.clear();
  // Searching for the bare word is enough, since no option name or description in this fixture
  // contains it.
  EXPECT_EQ(c_.UsageJSONText().find("synopsis"), std::string::npos);
}

}  // namespace
}  // namespace nv::config
