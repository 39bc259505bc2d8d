// fetch of the running program: its proxies come from the running nodes and
// the system's proxy settings.
#include <mutex>

#include "app/app.h"
#include "cores/cores.h"
#include "nodes/fetch.h"
#include "system/system.h"

namespace nodeharbor {

Result<std::string> fetch(App& app, const std::string& url, int64_t limit,
                          std::chrono::milliseconds timeout) {
  int64_t nodePort;
  {
    std::lock_guard<std::mutex> l(app.mu);
    nodePort = firstRunningNodePort(app.cfg, [&](const Node& n) { return app.cores.isRunning(n); });
  }
  SystemProxySetting system;
  if (app.systemProxy) {
    CurrentProxy current = app.systemProxy->currentProxy();
    system.enable = current.enable;
    system.server = std::move(current.server);
  }
  // Threads are joined at exit, so a download must not hold the program up.
  return fetchVia(fetchAttempts(nodePort, system), url, limit, timeout,
                  [&app] { return app.shutdown.closed(); });
}

}  // namespace nodeharbor
