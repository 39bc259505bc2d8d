#pragma once
// Private to src/cores: node selection shared by the document builder and the
// supervisor, and the two loopback socket helpers the supervisor needs.
#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cores/cores.h"

namespace nodeharbor::cores_detail {

// The nodes a key's document serves, in node order: enabled, of the key's
// engine, and for a sing-box key other than "sing-box" the node of that key.
std::vector<const Node*> selectNodes(const Settings& cfg, std::string_view key);

// Every runnable key's nodes at once, so that reconciling many keys scans
// the node list once instead of once per key.
std::unordered_map<std::string, std::vector<const Node*>> groupNodes(const Settings& cfg);

// The document and ports of a key for the given (already selected) nodes,
// Xray's in the dialect of an Xray reporting xrayVersion (see dialect.h).
CoreConfig buildCoreConfig(const Settings& cfg, const std::string& root, std::string_view key,
                           const std::vector<const Node*>& nodes, const StatsEndpoint& stats,
                           std::string_view xrayVersion);

// The version recorded for the engine's installed core ("" when none is).
std::string_view recordedVersion(const Settings& cfg, std::string_view engine);

}  // namespace nodeharbor::cores_detail
