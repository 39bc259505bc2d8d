// The typed commands the panel API decodes from a request record: which
// member each reads, and the refusal a text that names nothing carries.
#include <gtest/gtest.h>

#include <string>

#include "http/api.h"

namespace nodeharbor {
namespace {

// Turns a Result into one text, the value's name or "refused: " and the message, so a single table
// column can hold either outcome. The name function is called only after the refusal has been
// ruled out.
template <typename E, typename Name>
std::string shown(const Result<E>& r, Name name) {
  if (!r) return "refused: " + r.error().message;
  return std::string(name(r.value()));
}

// A body that does not decode is reported with its text, and the caller goes on with an empty
// request instead of reading a failed Result.
PanelRequest request(const char* body) {
  auto r = decodePanelRequest(body);
  EXPECT_TRUE(r) << body;
  return r ? std::move(*r) : PanelRequest{};
}

TEST(CommandDecoding, ProxyActions) {
  struct Case {
    const char* name;
    const char* body;
    bool restore;
    const char* mode;  // ignored when restore
  };
  // The mode member counts only when the action is "mode": "set-pac" with mode "clear" still gives
  // pac, and "set" with mode "pac" gives auto. Actions are matched by exact case, so "Restore"
  // falls through to auto like other unknown text and does not restore.
  const Case cases[] = {
      {"restore", R"({"action":"restore","mode":"pac","id":"n"})", true, ""},
      {"mode from the mode member", R"({"action":"mode","mode":"pac","id":"n"})", false, "pac"},
      {"mode unchanged", R"({"action":"mode","mode":"unchanged","id":"n"})", false, "unchanged"},
      {"mode refused", R"({"action":"mode","mode":"global","id":"n"})", false, "refused: 无效系统代理模式"},
      {"mode absent", R"({"action":"mode","id":"n"})", false, "refused: 无效系统代理模式"},
      {"set-pac", R"({"action":"set-pac","mode":"clear","id":"n"})", false, "pac"},
      {"clear", R"({"action":"clear","id":"n"})", false, "clear"},
      // The AI API sends "set" for a static takeover; every unknown action is one.
      {"set", R"({"action":"set","mode":"pac","id":"n"})", false, "auto"},
      {"no action", R"({"id":"n"})", false, "auto"},
      {"unknown action", R"({"action":"whatever","id":"n"})", false, "auto"},
      {"other case", R"({"action":"Restore","id":"n"})", false, "auto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyCommand command = proxyCommand(request(c.body));
    EXPECT_EQ(command.restore, c.restore);
    EXPECT_EQ(command.nodeId, "n");
    // For a restore the mode is not compared, which is why that row leaves it empty.
    if (!c.restore) {
      EXPECT_EQ(shown(command.mode, proxyModeName), c.mode);
    }
  }
}

TEST(CommandDecoding, NodeAndRoutingCommands) {
  struct Case {
    const char* name;
    const char* body;
    const char* action;
    const char* route;
    const char* mode;  // the same body's mode member as the global mode
  };
  // Action and route are decoded apart, and each carries its own refusal: "start" without a route
  // is still a good action, and "restart" leaves "proxy" a good route. "inherit" is valid for a
  // node but refused as the global mode, which has nothing to inherit from. Member names match in
  // any case.
  const Case cases[] = {
      {"route", R"({"id":"a","action":"route","route":"proxy","mode":"proxy"})", "route", "proxy", "proxy"},
      {"inherit", R"({"id":"a","action":"route","route":"inherit","mode":"inherit"})", "route", "inherit",
       "refused: 无效路由模式"},
      {"bad route", R"({"id":"a","action":"route","route":"direct","mode":"direct"})", "route",
       "refused: 无效路由模式", "refused: 无效路由模式"},
      {"absent", R"({"id":"a"})", "refused: 不支持的操作", "refused: 无效路由模式", "refused: 无效路由模式"},
      {"start", R"({"id":"a","action":"start"})", "start", "refused: 无效路由模式", "refused: 无效路由模式"},
      {"unknown action", R"({"id":"a","action":"restart","route":"proxy"})", "refused: 不支持的操作", "proxy",
       "refused: 无效路由模式"},
      {"member names in any case", R"({"ID":"a","Action":"delete","ROUTE":"blacklist","Mode":"blacklist"})",
       "delete", "blacklist", "blacklist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PanelRequest r = request(c.body);
    const NodeCommand command = nodeCommand(r);
    EXPECT_EQ(command.id, "a");
    EXPECT_EQ(shown(command.action, nodeActionName), c.action);
    EXPECT_EQ(shown(command.route, routeName), c.route);
    // The global mode is decoded from the very same record, so the row shows both readings of one
    // body side by side.
    EXPECT_EQ(shown(routingCommand(r).mode, routeName), c.mode);
  }
}

TEST(CommandDecoding, EnginesOfTheLogAndOfTheCoreUpdates) {
  struct Case {
    const char* body;
    const char* core;
    const char* log;
  };
  // Both decoders read the same engine member and accept the same two names in exact case; they
  // differ in the refusal text, so swapping them would show up in the last three rows.
  const Case cases[] = {
      {R"({"engine":"xray"})", "xray", "xray"},
      {R"({"engine":"sing-box"})", "sing-box", "sing-box"},
      {R"({})", "refused: 不支持的核心", "refused: 无效核心"},
      {R"({"engine":"Xray"})", "refused: 不支持的核心", "refused: 无效核心"},
      {R"({"engine":"clash"})", "refused: 不支持的核心", "refused: 无效核心"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const PanelRequest r = request(c.body);
    EXPECT_EQ(shown(coreEngine(r), engineName), c.core);
    EXPECT_EQ(shown(logEngine(r), engineName), c.log);
  }
}

TEST(CommandDecoding, ImportKeepsTheTextWhereItIs) {
  // The request has to outlive the command, whose text points into it.
  const PanelRequest r = request(R"({"text":"trojan://pw@a.example:443#A","path":"/x","deploy":false})");
  const ImportCommand command = importCommand(r);
  EXPECT_EQ(command.text.data(), r.text.data());  // a view, not a copy of a large text
  EXPECT_EQ(command.text, "trojan://pw@a.example:443#A");
  EXPECT_EQ(command.path, "/x");
  // An explicit false must stay distinct from an absent member, which gives nullopt below.
  EXPECT_EQ(command.deploy, std::optional<bool>(false));
  EXPECT_EQ(importCommand(request("{}")).deploy, std::nullopt);
}

}  // namespace
}  // namespace nodeharbor
