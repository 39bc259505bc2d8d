#pragma once
// The state document: everything the panel shows, built from memory on
// demand. Caller holds app.mu.
#include "http/http.h"
#include <string>

#include "util/json.h"

namespace nodeharbor {

class App;

// The compact JSON text of the document; with a request, GET /api/state's
// form with the caller's localAccess and settingsEditable added.
std::string stateText(App& app, const HttpRequest* req = nullptr);

struct Traffic;
struct Health;
class JsonOut;
// The embedded records, written in their field order (the same text as their
// toJson).
void writeTraffic(JsonOut& w, const Traffic& t);
void writeHealth(JsonOut& w, const Health& h);

}  // namespace nodeharbor
