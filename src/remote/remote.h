#pragma once
// Remote access: the state shown in the panel.
#include "util/json.h"

namespace nodeharbor {

class App;

// The `remote` member of the state document (no password hash, no salt).
// Caller holds app.mu.
OrderedJson remoteState(const App& app);

}  // namespace nodeharbor
