// The request handler of both listeners: the access guard, then the router.
#include <memory>
#include <optional>

#include "cores/cores.h"
#include "http/api.h"
#include "http/api_v1.h"
#include "http/guard.h"
#include "http/panel.h"
#include "http/router.h"
#include "remote/remote.h"
#include "settings/store.h"
#include "system/system.h"

namespace nodeharbor {

namespace {

// The panel API reads at most this much of a body; the other routes read none.
constexpr size_t kApiBodyLimit = 8u << 20;
constexpr size_t kOtherBodyLimit = 64u << 10;

struct FrontDoor {
  std::shared_ptr<GuardConfig> config;
  HttpHandler route;
};

// Copies the services record, whose references still point at the same components, and lets each
// handler hold a share of that copy. svc refers into it, so a lambda capturing &svc must capture
// shared too, or svc would dangle once the last owner is gone.
FrontDoor frontDoor(const PanelServices& services, bool remoteListener) {
  auto shared = std::make_shared<const PanelServices>(services);
  const PanelServices& svc = *shared;
  auto router = std::make_shared<Router>();
  router->mount("/api/v1/", [shared, &svc](HttpRequest& req, HttpResponse& res) { apiV1(svc, req, res); });
  router->mount("/api/", [shared, &svc](HttpRequest& req, HttpResponse& res) { api(svc, req, res); });
  router->mount("/pac/",
                [shared, &svc](HttpRequest& req, HttpResponse& res) { pac(svc.mu, svc.settings, req, res); });
  router->mount("/", serveWebFiles);

  auto config = std::make_shared<GuardConfig>();
  config->remoteListener = remoteListener;
  config->panelPort = svc.panelPort;
  // The token is copied here, so a later change to the original string does not reach this guard.
  config->token = svc.token;
  config->serverPlatform = platform::kServer;
  config->authenticated = [shared, &svc](const HttpRequest& req) {
    return svc.remote.auth().authenticated(req);
  };
  HttpHandler route = [router](HttpRequest& req, HttpResponse& res) { router->handle(req, res); };
  return {config, route};
}

}  // namespace

HttpHandler panelHandler(const PanelServices& services, bool remoteListener) {
  auto door = frontDoor(services, remoteListener);
  return [config = door.config, route = door.route](HttpRequest& req, HttpResponse& res) {
    accessGuard(*config, req, res, route);
  };
}

// Splits what panelHandler() does in one call. handle is the bare route without the guard, so it
// may run only for a request that admit accepted.
HttpService panelService(const PanelServices& services, bool remoteListener) {
  auto door = frontDoor(services, remoteListener);
  HttpService service;
  service.admit = [config = door.config](HttpRequest& req, HttpResponse& res) -> std::optional<size_t> {
    bool passed = false;
    // The guard's next step only records that it was reached. It runs before accessGuard()
    // returns, so capturing the local flag by reference is sound. The headers set on res stay for
    // handle.
    accessGuard(*config, req, res, [&passed](HttpRequest&, HttpResponse&) { passed = true; });
    if (!passed) return std::nullopt;
    // "/api/v1/nodes/import" may send 8 MiB, "/pac/..." 64 KiB.
    return req.path.rfind("/api/", 0) == 0 ? kApiBodyLimit : kOtherBodyLimit;
  };
  service.handle = door.route;
  return service;
}

std::vector<std::pair<std::string, std::string>> panelAnswerHeaders() { return guardHeaders(); }

}  // namespace nodeharbor
