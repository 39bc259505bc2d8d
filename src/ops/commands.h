#pragma once
// The typed commands of the use cases. The request decoding turns each text
// into its enum once; a text that names nothing keeps its refusal, which the
// operation reports at the point of its checks where it always did (after
// the busy and the not-found checks), so answers stay in the same order.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace nodeharbor {

// What the user does to one node.
enum class NodeAction { Start, Stop, Delete, Reassign, Route };

// A node's route or, without Inherit, the global routing mode.
enum class Route { Inherit, BypassCN, Blacklist, Proxy };

// The proxy cores.
enum class Engine { Xray, SingBox };

// What the system proxy is set to.
enum class ProxyMode { Unchanged, Auto, Pac, Clear };

// "start", "stop", "delete", "reassign", "route". Error: "不支持的操作".
Result<NodeAction> parseNodeAction(std::string_view text);
std::string_view nodeActionName(NodeAction action);

// "inherit", "bypass-cn", "blacklist", "proxy". Error: "无效路由模式".
Result<Route> parseRoute(std::string_view text);
// The same without "inherit", which is no global mode.
Result<Route> parseRoutingMode(std::string_view text);
std::string_view routeName(Route route);

// "xray", "sing-box". Error: refusal.
Result<Engine> parseEngine(std::string_view text, std::string_view refusal);
std::string_view engineName(Engine engine);

// "unchanged", "auto", "pac", "clear". Error: "无效系统代理模式".
Result<ProxyMode> parseProxyMode(std::string_view text);
std::string_view proxyModeName(ProxyMode mode);

// A change to one node. route is read only by NodeAction::Route.
struct NodeCommand {
  std::string id;
  Result<NodeAction> action;
  Result<Route> route;
};

// The global routing mode.
struct RoutingCommand {
  Result<Route> mode;
};

// The system proxy: restored to the user's own settings, or set to mode for
// the node nodeId.
struct ProxyCommand {
  bool restore = false;
  Result<ProxyMode> mode = ProxyMode::Auto;
  std::string nodeId;
};

// Nodes added by hand: a v2rayN installation (path not empty) or a
// share-link text; started when deploy says so (absent: the settings'
// autoDeploy).
struct ImportCommand {
  std::string_view text;
  std::string path;
  std::optional<bool> deploy;
};

}  // namespace nodeharbor
