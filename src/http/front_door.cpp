// The request handler of both listeners: the access guard, then the router.
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "cores/cores.h"
#include "http/api.h"
#include "http/api_v1.h"
#include "http/body_gate.h"
#include "http/guard.h"
#include "http/panel.h"
#include "http/respond.h"
#include "http/router.h"
#include "remote/remote.h"
#include "settings/store.h"
#include "system/system.h"

namespace nodeharbor {

namespace {

// The panel API reads at most this much of a body; the other routes read none.
constexpr size_t kApiBodyLimit = 8u << 20;
constexpr size_t kOtherBodyLimit = 64u << 10;
// API bodies past this size (or of a length not given) are served one at a
// time, with a few more waiting; a panel's own requests stay far below it.
constexpr size_t kLargeBody = 64u << 10;
constexpr size_t kLargeBodyPlaces = 1;
constexpr size_t kLargeBodyWaiting = 4;
constexpr const char* kTooManyLarge = "同时提交的大请求过多，请稍后重试";

bool largeBody(const HttpRequest& req) {
  if (req.hasHeader("Transfer-Encoding")) return true;
  if (!req.hasHeader("Content-Length")) return false;
  std::string_view text = req.header("Content-Length");
  uint64_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  return ec != std::errc() || end != text.data() + text.size() || length > kLargeBody;
}

// One gate for every listener: the bound is the program's memory.
BodyGate& largeBodyGate() {
  static const auto gate = std::make_shared<BodyGate>(kLargeBodyPlaces, kLargeBodyWaiting);
  return *gate;
}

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

HttpService panelService(const PanelServices& services, bool remoteListener) {
  auto door = frontDoor(services, remoteListener);
  HttpService service;
  service.admit = [config = door.config](HttpRequest& req, HttpResponse& res) -> std::optional<size_t> {
    bool passed = false;
    accessGuard(*config, req, res, [&passed](HttpRequest&, HttpResponse&) { passed = true; });
    if (!passed) return std::nullopt;
    if (req.path.rfind("/api/", 0) != 0) return kOtherBodyLimit;
    if (largeBody(req)) {
      req.hold = largeBodyGate().enter();
      if (!req.hold) {
        if (req.path.rfind("/api/v1/", 0) == 0) {
          plainText(res, 503, kTooManyLarge);
        } else {
          respondError(res, kTooManyLarge);
          res.status = 503;
        }
        res.setHeader("Retry-After", "1");
        return std::nullopt;
      }
    }
    return kApiBodyLimit;
  };
  service.handle = door.route;
  return service;
}

std::vector<std::pair<std::string, std::string>> panelAnswerHeaders() { return guardHeaders(); }

}  // namespace nodeharbor
