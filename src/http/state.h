#pragma once
// The state document: everything the panel shows, built from memory on
// demand. Caller holds svc.mu.
#include <string>

#include "http/http.h"
#include "util/json.h"
#include "util/mutex.h"

namespace nodeharbor {

struct PanelServices;

// The compact JSON text of the document; with a request, GET /api/state's
// form with the caller's localAccess and settingsEditable added.
std::string stateText(const PanelServices& svc, const HttpRequest* req = nullptr) REQUIRES(stateLock);

// The embedded records are written by writeTraffic (traffic/traffic.h) and
// writeHealth (health/health.h).

}  // namespace nodeharbor
