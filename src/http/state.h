#pragma once
// The state document: everything the panel shows, built from memory on
// demand. Caller holds app.mu.
#include "http/http.h"
#include "util/json.h"

namespace nodeharbor {

class App;

OrderedJson state(App& app);
// GET /api/state: the document plus the caller's local-access flag.
OrderedJson stateForRequest(App& app, const HttpRequest& req);

}  // namespace nodeharbor
