#pragma once
// The panel API under /api/ (not /api/v1/): two GET documents and the POST
// commands, each decoding one request record and answering through respond.
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "ops/commands.h"
#include "settings/schema.h"
#include "settings/settings.h"
#include "util/mutex.h"
#include "util/result.h"

namespace nodeharbor {

struct PanelServices;

// The body of every panel POST. Member names match without regard to case;
// unknown members are ignored; absent members keep their zero values.
struct PanelRequest {
  std::string id, action, text, path, route, name, url, engine, mode, password;
  SettingsPatch settings;
  RemoteSettings remote;
  std::optional<bool> deploy;
};

// Decodes the first JSON value of body (at most 8 MiB). Error: "请求内容不是有效 JSON".
Result<PanelRequest> decodePanelRequest(std::string_view body);
// The same for a value already parsed; its texts are moved out of it.
Result<PanelRequest> decodePanelRequest(OrderedJson& value);

// The typed command of a request, each text parsed into its enum here and
// nowhere else. A text that names nothing keeps its refusal for the
// operation to report where it checks it.
// /api/node: action and route.
NodeCommand nodeCommand(const PanelRequest& r);
// /api/routing: mode, any route but "inherit".
RoutingCommand routingCommand(const PanelRequest& r);
// /api/proxy: action "restore", "mode" (with mode), "set-pac" or "clear";
// any other action, none included, sets the system proxy to "auto".
ProxyCommand proxyCommand(const PanelRequest& r);
// /api/import: text, path and deploy, the text not copied.
ImportCommand importCommand(const PanelRequest& r);
// engine of /api/core/check and /api/core/update. Error: "不支持的核心".
Result<Engine> coreEngine(const PanelRequest& r);
// engine of /api/log. Error: "无效核心".
Result<Engine> logEngine(const PanelRequest& r);

// The handler behind /api/.
void api(const PanelServices& svc, HttpRequest& req, HttpResponse& res) EXCLUDES(stateLock);
// Answers a POST to path (such as "/api/import") with its decoded body, as api does.
void servePanelRequest(const PanelServices& svc, const std::string& path, const PanelRequest& r,
                       HttpResponse& res) EXCLUDES(stateLock);

}  // namespace nodeharbor
