#pragma once
// The state document: everything the panel shows, built from memory on
// demand: copied out under svc.mu, written without it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "settings/settings.h"
#include "traffic/traffic.h"
#include "util/json.h"
#include "util/mutex.h"

namespace nodeharbor {

struct PanelServices;

// What the documents below show, copied out under svc.mu so that their text
// is written without it. The nodes are the settings' nodes in their order;
// their ids, health and traffic records are in traffic.
struct StateSnapshot {
  struct NodeRow {
    std::string name, protocol, engine, server, route, effectiveRoute, source;
    int64_t port = 0;
    bool enabled = false;
    const char* status = "";
  };
  struct CoreRow {
    bool running = false;
    std::string version;
  };
  std::vector<NodeRow> nodes;
  TrafficSnapshot traffic;
  CoreRow cores[2];                         // xray, sing-box
  std::string appUpdate, settings, remote;  // finished JSON texts
  std::vector<std::string> events;
  std::vector<Subscription> subscriptions;
  std::string routingMode, systemProxyMode;
  bool updating = false;
  bool tray = false;
};

// Fills s (its storage reused). Caller holds svc.mu.
void copyState(const PanelServices& svc, StateSnapshot& s) REQUIRES(stateLock);

// The compact JSON text of the document; with a request, GET /api/state's
// form with the caller's localAccess and settingsEditable added.
std::string stateText(const PanelServices& svc, const StateSnapshot& s, const HttpRequest* req = nullptr);
// copyState, then that text, all under svc.mu.
std::string stateText(const PanelServices& svc, const HttpRequest* req = nullptr) REQUIRES(stateLock);

// Parts of the document for the AI API, with the same node objects.
// The status document: version, appUpdate, platform, remote, nodes, cores,
// traffic, the Windows proxy members and the stored system-proxy and routing
// modes; never the token, settings, events, subscriptions, root or port.
std::string statusText(const PanelServices& svc, const StateSnapshot& s);
// {"nodes": [...]} and {"subscriptions": [...]}.
std::string nodesText(const PanelServices& svc, const StateSnapshot& s);
std::string subscriptionsText(const PanelServices& svc) REQUIRES(stateLock);
// The node object of the node with exactly this id; nothing when none has it.
std::optional<std::string> nodeText(const PanelServices& svc, std::string_view id) REQUIRES(stateLock);

// The embedded records are written by writeTraffic (traffic/traffic.h) and
// writeHealth (health/health.h).

}  // namespace nodeharbor
