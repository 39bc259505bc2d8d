// Every text each command enum accepts, the refusal of texts it does not,
// and that each accepted text is also the enum's own name.
#include "ops/commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nodeharbor {
namespace {

// One text through a parser: the name it reads back as when accepted, else
// the refusal.
template <typename E, typename Parse, typename Name>
std::string outcome(Parse parse, Name name, std::string_view text) {
  Result<E> r = parse(text);
  if (!r) return "refused: " + r.error().message;
  return std::string(name(*r));
}

struct Case {
  const char* text;
  const char* want;  // the accepted text itself, or "refused: <text>"
};

TEST(Commands, NodeActions) {
  const Case cases[] = {
      {"start", "start"},
      {"stop", "stop"},
      {"delete", "delete"},
      {"reassign", "reassign"},
      {"route", "route"},
      {"", "refused: 不支持的操作"},
      {"restart", "refused: 不支持的操作"},
      {"Start", "refused: 不支持的操作"},
      {" stop", "refused: 不支持的操作"},
      {"stop ", "refused: 不支持的操作"},
      {"share", "refused: 不支持的操作"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<NodeAction>(parseNodeAction, nodeActionName, c.text), c.want);
  }
}

TEST(Commands, RoutesOfANodeAndTheGlobalMode) {
  struct RouteCase {
    const char* text;
    const char* node;    // as a node's route
    const char* global;  // as the global routing mode
  };
  const RouteCase cases[] = {
      {"inherit", "inherit", "refused: 无效路由模式"},
      {"bypass-cn", "bypass-cn", "bypass-cn"},
      {"blacklist", "blacklist", "blacklist"},
      {"proxy", "proxy", "proxy"},
      {"", "refused: 无效路由模式", "refused: 无效路由模式"},
      {"direct", "refused: 无效路由模式", "refused: 无效路由模式"},
      {"Proxy", "refused: 无效路由模式", "refused: 无效路由模式"},
      {"bypass_cn", "refused: 无效路由模式", "refused: 无效路由模式"},
      {"global", "refused: 无效路由模式", "refused: 无效路由模式"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<Route>(parseRoute, routeName, c.text), c.node);
    EXPECT_EQ(outcome<Route>(parseRoutingMode, routeName, c.text), c.global);
  }
}

TEST(Commands, EnginesWithTheCallersRefusal) {
  auto parse = [](std::string_view text) { return parseEngine(text, "不支持的核心"); };
  const Case cases[] = {
      {"xray", "xray"},
      {"sing-box", "sing-box"},
      {"", "refused: 不支持的核心"},
      {"Xray", "refused: 不支持的核心"},
      {"singbox", "refused: 不支持的核心"},
      {"sing_box", "refused: 不支持的核心"},
      {"v2ray", "refused: 不支持的核心"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<Engine>(parse, engineName, c.text), c.want);
  }
  auto other = parseEngine("clash", "无效核心");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "无效核心");
}

TEST(Commands, ProxyModes) {
  const Case cases[] = {
      {"unchanged", "unchanged"},
      {"auto", "auto"},
      {"pac", "pac"},
      {"clear", "clear"},
      {"", "refused: 无效系统代理模式"},
      {"set", "refused: 无效系统代理模式"},
      {"restore", "refused: 无效系统代理模式"},
      {"Auto", "refused: 无效系统代理模式"},
      {"global", "refused: 无效系统代理模式"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome<ProxyMode>(parseProxyMode, proxyModeName, c.text), c.want);
  }
}

}  // namespace
}  // namespace nodeharbor
