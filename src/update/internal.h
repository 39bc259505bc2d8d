#pragma once
// Private to src/update: reading the loosely keyed documents of the
// self-update (manifest, plan, readiness document).
#include <string_view>

#include "util/json.h"

namespace nodeharbor::update_detail {

// The object's member of that name, whatever its letter case; null when absent.
const Json* memberIgnoringCase(const Json& object, std::string_view key);

}  // namespace nodeharbor::update_detail
