#include <gtest/gtest.h>

#include "platform/command_line.h"
#include "platform/environment.h"

namespace nodeharbor::platform::detail {
namespace {

TEST(WindowsCommandLine, QuotesArguments) {
  struct Case {
    const char* name;
    const char* arg;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", "run", "run"},
      {"empty", "", "\"\""},
      {"space", "C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
      {"tab", "a\tb", "\"a\tb\""},
      {"backslashes_alone", "C:\\dir\\", "C:\\dir\\"},
      {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"backslash_before_quote", "a\\\"b", "\"a\\\\\\\"b\""},
      {"trailing_backslash_quoted", "D:\\nh data\\", "\"D:\\nh data\\\\\""},
      {"url", "http://127.0.0.1:15060/?a=1&b=2", "http://127.0.0.1:15060/?a=1&b=2"},
      {"unicode", "节点 1", "\"节点 1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoteWindowsArg(c.arg), c.quoted);
  }
}

TEST(WindowsCommandLine, ProgramPathIsNotEscaped) {
  EXPECT_EQ(windowsCommandLine("C:\\nh\\bin\\xray\\xray.exe", {"run", "-config", "C:\\nh\\data\\x y.json"}),
            "C:\\nh\\bin\\xray\\xray.exe run -config \"C:\\nh\\data\\x y.json\"");
  EXPECT_EQ(windowsCommandLine("C:\\Program Files\\nh\\nodeharbor.exe", {"-version"}),
            "\"C:\\Program Files\\nh\\nodeharbor.exe\" -version");
}

TEST(MergeEnvironment, OverridesReplaceAndAppend) {
  struct Case {
    const char* name;
    std::vector<std::string> inherited, overrides;
    bool caseInsensitive;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"added_last", {"A=1", "B=2"}, {"C=3"}, false, {"A=1", "B=2", "C=3"}},
      {"replaced",
       {"A=1", "XRAY_LOCATION_ASSET=/old", "B=2"},
       {"XRAY_LOCATION_ASSET=/bin"},
       false,
       {"A=1", "B=2", "XRAY_LOCATION_ASSET=/bin"}},
      {"last_override_wins", {"A=1"}, {"A=2", "B=x", "A=3"}, false, {"B=x", "A=3"}},
      {"case_matters_on_posix", {"Path=a"}, {"PATH=b"}, false, {"Path=a", "PATH=b"}},
      {"case_ignored_on_windows", {"Path=a", "X=1"}, {"PATH=b"}, true, {"X=1", "PATH=b"}},
      {"prefix_is_not_a_match", {"AB=1"}, {"A=2"}, false, {"AB=1", "A=2"}},
      {"drive_entries_kept", {"=C:=C:\\nh", "A=1"}, {"A=2"}, true, {"=C:=C:\\nh", "A=2"}},
      {"empty_value", {"A=1"}, {"A="}, false, {"A="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mergeEnvironment(c.inherited, c.overrides, c.caseInsensitive), c.expected);
  }
}

}  // namespace
}  // namespace nodeharbor::platform::detail
