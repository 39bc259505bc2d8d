// The request handler of both listeners: the access guard, then the router.
#include <memory>

#include "app/app.h"
#include "app/hooks.h"
#include "http/api.h"
#include "http/guard.h"
#include "http/router.h"
#include "system/system.h"

namespace nodeharbor {

HttpHandler panelHandler(App& app, bool remoteListener) {
  auto router = std::make_shared<Router>();
  auto notFound = [](HttpRequest&, HttpResponse& res) { plainText(res, 404, "404 page not found"); };
  router->mount("/api/v1/", notFound);
  router->mount("/api/", [&app](HttpRequest& req, HttpResponse& res) { api(app, req, res); });
  router->mount("/pac/", [&app](HttpRequest& req, HttpResponse& res) { pac(app.mu, app.cfg, req, res); });
  router->mount("/", serveWebFiles);

  auto config = std::make_shared<GuardConfig>();
  config->remoteListener = remoteListener;
  config->panelPort = app.panelPort;
  config->token = app.token;
  config->serverPlatform = true;  // the Linux edition is a server installation
  config->authenticated = [&app](const HttpRequest& req) { return app.remote.auth().authenticated(req); };
  HttpHandler route = [router](HttpRequest& req, HttpResponse& res) { router->handle(req, res); };
  return [config, route](HttpRequest& req, HttpResponse& res) { accessGuard(*config, req, res, route); };
}

}  // namespace nodeharbor
