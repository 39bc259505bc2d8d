#pragma once
// The state document: everything the panel shows, built from memory on
// demand. Caller holds svc.mu.
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "util/json.h"
#include "util/mutex.h"

namespace nodeharbor {

struct PanelServices;

// The compact JSON text of the document; with a request, GET /api/state's
// form with the caller's localAccess and settingsEditable added.
std::string stateText(const PanelServices& svc, const HttpRequest* req = nullptr) REQUIRES(stateLock);

// Parts of the document for the AI API, with the same node objects.
// The status document: version, appUpdate, platform, remote, nodes, cores,
// traffic, the Windows proxy members and the stored system-proxy and routing
// modes; never the token, settings, events, subscriptions, root or port.
std::string statusText(const PanelServices& svc) REQUIRES(stateLock);
// {"nodes": [...]} and {"subscriptions": [...]}.
std::string nodesText(const PanelServices& svc) REQUIRES(stateLock);
std::string subscriptionsText(const PanelServices& svc) REQUIRES(stateLock);
// The node object of the node with exactly this id; nothing when none has it.
std::optional<std::string> nodeText(const PanelServices& svc, std::string_view id) REQUIRES(stateLock);

// The embedded records are written by writeTraffic (traffic/traffic.h) and
// writeHealth (health/health.h).

}  // namespace nodeharbor
