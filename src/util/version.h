#pragma once
// The program's version.

namespace nodeharbor {

inline constexpr const char* kVersion = "0.4.4";

}  // namespace nodeharbor
