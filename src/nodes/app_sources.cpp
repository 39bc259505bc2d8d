// Imports and refreshes with the program's own download client and node
// operations, and the automatic refresh of the maintenance loop.
#include "app/app.h"
#include "app/hooks.h"
#include "cores/node_ops.h"
#include "net/fetch.h"
#include "nodes/import.h"

namespace nodeharbor {

NodeSourceDeps appNodeSourceDeps(App& app) {
  NodeSourceDeps deps;
  deps.fetch = [&app](const std::string& url, int64_t limit, std::chrono::milliseconds timeout) {
    return app.fetch(url, limit, timeout);
  };
  deps.deployNodes = [&app](const std::vector<std::string>& ids) {
    DeployResult r = app.nodeOps.deployNodes(ids);
    return NodeSourceDeps::Deployed{r.started, std::move(r.warnings)};
  };
  return deps;
}

Result<ImportResult> importAndDeploy(App& app, std::string_view text, const std::string& path,
                                     std::optional<bool> deploy) {
  return importAndDeploy(app, appNodeSourceDeps(app), text, path, deploy);
}

Result<int64_t> refreshSubscriptionStored(App& app, const std::string& id) {
  return refreshSubscriptionStored(app, appNodeSourceDeps(app), id);
}

Result<RefreshResult> refreshSubscriptionAndDeploy(App& app, const std::string& id) {
  return refreshSubscriptionAndDeploy(app, appNodeSourceDeps(app), id);
}

// The outcome shows in the subscription's error, the event log and the nodes.
void refreshSubscriptionInBackground(App& app, const std::string& subscriptionID) {
  (void)refreshSubscriptionAndDeploy(app, subscriptionID);
}

}  // namespace nodeharbor
