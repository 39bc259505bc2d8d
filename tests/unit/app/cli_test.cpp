/*
 * Runs parseCommandLine on argument lists and checks its outcome, the message meant for standard
 * error and the parsed options, then compares usageText with the full flag listing. The arguments
 * come without the program name, which is passed separately together with the default for -dir.
 * Nothing is started or written to disk.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

namespace nodeharbor {
namespace {

struct FlagCase {
  const char* name;
  std::vector<std::string> args;
  ParseOutcome outcome;
  const char* message;  // first line expected on standard error ("" for none)
};

TEST(CommandLine, FlagTable) {
  // The range rows sit on both sides of the 32-bit int limits: 2147483647 is accepted and
  // 2147483648 refused, in decimal or as 0x80000000. 4294972357 is 4294967296 + 5061, so a parser
  // that cut it to 32 bits would quietly accept port 5061. In the two "stops" rows -nope is
  // undefined but comes after the point where flag parsing ends, so the outcome is still Run.
  const FlagCase cases[] = {
      {"none", {}, ParseOutcome::Run, ""},
      {"one_dash_value", {"-panel", "16000"}, ParseOutcome::Run, ""},
      {"two_dashes_equals", {"--panel=16000"}, ParseOutcome::Run, ""},
      {"bool_presence", {"-no-open"}, ParseOutcome::Run, ""},
      {"bool_true", {"-no-open=true"}, ParseOutcome::Run, ""},
      {"bool_false", {"--no-open=false"}, ParseOutcome::Run, ""},
      {"help", {"-h"}, ParseOutcome::Help, "Usage of nodeharbor:"},
      {"help_long", {"--help"}, ParseOutcome::Help, "Usage of nodeharbor:"},
      {"undefined", {"-nope"}, ParseOutcome::Error, "flag provided but not defined: -nope"},
      {"bad_int",
       {"-panel", "abc"},
       ParseOutcome::Error,
       "invalid value \"abc\" for flag -panel: parse error"},
      {"int_range",
       {"-panel=99999999999999999999"},
       ParseOutcome::Error,
       "invalid value \"99999999999999999999\" for flag -panel: value out of range"},
      {"int_max", {"-panel", "2147483647"}, ParseOutcome::Run, ""},
      {"int_min", {"-remote-port=-2147483648"}, ParseOutcome::Run, ""},
      {"past_int_would_wrap_to_a_port",
       {"-panel", "4294972357"},
       ParseOutcome::Error,
       "invalid value \"4294972357\" for flag -panel: value out of range"},
      {"past_int_max",
       {"-remote-port=2147483648"},
       ParseOutcome::Error,
       "invalid value \"2147483648\" for flag -remote-port: value out of range"},
      {"past_int_min",
       {"-panel=-2147483649"},
       ParseOutcome::Error,
       "invalid value \"-2147483649\" for flag -panel: value out of range"},
      {"past_int_hex",
       {"-panel=0x80000000"},
       ParseOutcome::Error,
       "invalid value \"0x80000000\" for flag -panel: value out of range"},
      {"bad_bool",
       {"-no-open=maybe"},
       ParseOutcome::Error,
       "invalid boolean value \"maybe\" for -no-open: parse error"},
      {"missing_value", {"-dir"}, ParseOutcome::Error, "flag needs an argument: -dir"},
      {"three_dashes", {"---dir=x"}, ParseOutcome::Error, "bad flag syntax: ---dir=x"},
      {"stops_at_argument", {"x", "-nope"}, ParseOutcome::Run, ""},
      {"stops_at_double_dash", {"--", "-nope"}, ParseOutcome::Run, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseCommandLine(c.args, "nodeharbor", "/opt/nh");
    EXPECT_EQ(r.outcome, c.outcome);
    // An empty expected message skips the checks below, so for Run rows the message is not
    // compared.
    if (*c.message) {
      EXPECT_EQ(r.message.substr(0, r.message.find('\n')), c.message);
      // Every refusal and the help list carry the flag listing.
      EXPECT_NE(r.message.find("  -panel int\n    \t本机 Web 面板端口 (default 15060)\n"), std::string::npos);
    }
  }
}

TEST(CommandLine, Values) {
  // Each argument covers one rule: a value may contain a space, 0x10 is read as hexadecimal 16, -5
  // is taken as the value of -remote-port and not as another flag, and 1 counts as true.
  // -after-update= gives an empty value, which only afterUpdateSet tells apart from a flag that
  // was not given.
  auto r = parseCommandLine({"-dir", "/x y", "--panel=0x10", "-no-open", "-after-update=", "-remote-port",
                             "-5", "-resume-update=1"},
                            "nodeharbor", "/opt/nh");
  ASSERT_EQ(r.outcome, ParseOutcome::Run);
  EXPECT_EQ(r.options.dir, "/x y");
  EXPECT_EQ(r.options.panel, 16);
  EXPECT_TRUE(r.options.noOpen);
  EXPECT_TRUE(r.options.afterUpdateSet);
  EXPECT_EQ(r.options.afterUpdate, "");
  EXPECT_EQ(r.options.remotePort, -5);
  EXPECT_TRUE(r.options.resumeUpdate);
  // Without arguments the directory is the third parameter and the ports are the defaults that the
  // usage text prints.
  auto d = parseCommandLine({}, "nodeharbor", "/opt/nh");
  EXPECT_EQ(d.options.dir, "/opt/nh");
  EXPECT_EQ(d.options.panel, 15060);
  EXPECT_EQ(d.options.remotePort, 15061);
  EXPECT_FALSE(d.options.afterUpdateSet);
}

TEST(CommandLine, UsageListsEveryFlagSorted) {
  // The comparison is exact, so a new flag or a changed description must be entered here in sorted
  // place. Boolean flags show no type word, string defaults are quoted, integer defaults are not,
  // and string flags without a default print none.
  const std::string expected =
      "Usage of nh:\n"
      "  -access-info\n    \t显示安装时生成的管理地址和账号密码\n"
      "  -after-update string\n    \t内部更新恢复计划\n"
      "  -check\n    \t检查本平台预置核心及配置\n"
      "  -dir string\n    \t运行目录，包含 bin 与 data (default \"/opt/nh\")\n"
      "  -init\n    \t初始化服务器：生成 HTTP 管理地址和账号密码\n"
      "  -no-open\n    \t启动时不打开浏览器\n"
      "  -panel int\n    \t本机 Web 面板端口 (default 15060)\n"
      "  -public-host string\n    \t安装时展示的 IP 或域名；默认自动检测网卡 IP\n"
      "  -ready\n    \t检查本机后台是否就绪\n"
      "  -remote-port int\n    \t初始化时的 HTTP 管理端口 (default 15061)\n"
      "  -reset-password\n    \t停止服务后重置管理密码\n"
      "  -resume-update\n    \t在线更新后恢复节点\n"
      "  -update-helper string\n    \t内部更新助手\n"
      "  -version\n    \t显示版本\n";
  EXPECT_EQ(usageText("nh", "/opt/nh"), expected);
}

}  // namespace
}  // namespace nodeharbor
