// Each command text and its enum, in one table per enum, read both ways.
#include "ops/commands.h"

#include <iterator>
#include <utility>

#include "settings/schema.h"

namespace nodeharbor {

namespace {

// One row of a table that parse and nameOf scan from the top. Both directions read the same rows,
// so they agree as long as no value and no text occurs twice in a table.
template <typename E>
struct Named {
  E value;
  std::string_view name;
};

// A new action needs a row here: without one, no text parses to it and nodeActionName returns an
// empty view.
constexpr Named<NodeAction> kNodeActions[] = {{NodeAction::Start, "start"},
                                              {NodeAction::Stop, "stop"},
                                              {NodeAction::Delete, "delete"},
                                              {NodeAction::Reassign, "reassign"},
                                              {NodeAction::Route, "route"}};

constexpr Named<Route> kRouteNames[] = {{Route::Inherit, "inherit"},
                                        {Route::BypassCN, "bypass-cn"},
                                        {Route::Blacklist, "blacklist"},
                                        {Route::Proxy, "proxy"}};

// The same texts as the settings' default route, in the same order.
constexpr bool sameRoutes() {
  // Comparing the sizes first keeps the index below within both lists.
  if (std::size(kRouteNames) != std::size(kRoutes)) return false;
  for (size_t i = 0; i < std::size(kRoutes); ++i)
    if (kRouteNames[i].name != kRoutes[i]) return false;
  return true;
}
// Checked while compiling, so adding, renaming or reordering a route in just one of the two lists
// stops the build.
static_assert(sameRoutes(), "routes differ from the settings' list");

constexpr Named<Engine> kEngines[] = {{Engine::Xray, "xray"}, {Engine::SingBox, "sing-box"}};

constexpr Named<ProxyMode> kProxyModes[] = {{ProxyMode::Unchanged, "unchanged"},
                                            {ProxyMode::Auto, "auto"},
                                            {ProxyMode::Pac, "pac"},
                                            {ProxyMode::Clear, "clear"}};

constexpr std::string_view kBadRoute = "无效路由模式";

// Texts are compared exactly: the panel and the AI API send them in lower case.
template <typename E, size_t N>
Result<E> parse(const Named<E> (&table)[N], std::string_view text, std::string_view refusal) {
  // "start" matches its row, while "Start" or an empty text runs through the whole table and ends
  // in the refusal.
  for (const auto& row : table)
    if (row.name == text) return row.value;
  return fail(std::string(refusal));
}

template <typename E, size_t N>
std::string_view nameOf(const Named<E> (&table)[N], E value) {
  for (const auto& row : table)
    if (row.value == value) return row.name;
  // Reached for a value that has no row in the table; callers get an empty view, not an error.
  return {};
}

}  // namespace

Result<NodeAction> parseNodeAction(std::string_view text) {
  return parse(kNodeActions, text, "不支持的操作");
}
std::string_view nodeActionName(NodeAction action) { return nameOf(kNodeActions, action); }

Result<Route> parseRoute(std::string_view text) { return parse(kRouteNames, text, kBadRoute); }
Result<Route> parseRoutingMode(std::string_view text) {
  // "inherit" parses here and is then turned into the same refusal as an unknown text, so a caller
  // cannot tell the two apart. An unknown text already carries that refusal and is passed on.
  auto route = parseRoute(text);
  if (route && *route == Route::Inherit) return fail(std::string(kBadRoute));
  return route;
}
std::string_view routeName(Route route) { return nameOf(kRouteNames, route); }

Result<Engine> parseEngine(std::string_view text, std::string_view refusal) {
  return parse(kEngines, text, refusal);
}
std::string_view engineName(Engine engine) { return nameOf(kEngines, engine); }

Result<ProxyMode> parseProxyMode(std::string_view text) {
  return parse(kProxyModes, text, "无效系统代理模式");
}
std::string_view proxyModeName(ProxyMode mode) { return nameOf(kProxyModes, mode); }

}  // namespace nodeharbor
