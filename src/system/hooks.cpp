// The system-proxy steps of start-up and shutdown.
#include "app/hooks.h"

#include "app/app.h"
#include "system/system.h"

namespace nodeharbor {

void syncSystemProxy(App& app) { app.systemProxy->syncProxy(); }

Status applySavedSystemProxy(App& app) {
  return app.systemProxy->applySystemProxy(app.cfg.systemProxyMode, app.cfg.systemProxyNode);
}

void restoreSystemProxy(App& app) { app.systemProxy->restoreProxy(); }

}  // namespace nodeharbor
