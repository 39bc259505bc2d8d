#pragma once
// The ranges and defaults that the settings, the remote listener and node
// names keep, shared with the web panel: the build writes every constant
// below into the panel's module panel/program.js (cmake/embed_web.cmake), so
// each keeps the one-line form `inline constexpr int64_t kName = number;`.
#include <cstdint>

namespace nodeharbor {

// First local port of the nodes.
inline constexpr int64_t kStartPortMin = 1024;
inline constexpr int64_t kStartPortMax = 65000;
// Hours between two automatic subscription refreshes.
inline constexpr int64_t kSubscribeHoursMin = 1;
inline constexpr int64_t kSubscribeHoursMax = 168;
// Seconds between two health-check rounds.
inline constexpr int64_t kHealthIntervalMin = 30;
inline constexpr int64_t kHealthIntervalMax = 3600;
// The node cap's default and the range a change of it must keep.
inline constexpr int64_t kDefaultMaxNodes = 100000;
inline constexpr int64_t kMaxNodesMin = 1;
inline constexpr int64_t kMaxNodesLimit = 1000000;
// The remote listener's port.
inline constexpr int64_t kRemotePortMin = 1024;
inline constexpr int64_t kRemotePortMax = 65000;
inline constexpr int64_t kDefaultRemotePort = 15061;
// A node name's length in code points.
inline constexpr int64_t kNodeNameMaxLength = 128;

}  // namespace nodeharbor
