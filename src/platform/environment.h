#pragma once
// The program's environment variables (posix/environment.cpp,
// windows/environment.cpp) and building a child's environment block (shared
// by both platform layers).
#include <optional>
#include <string>
#include <vector>

namespace nodeharbor::platform {

// The value of the program's environment variable name (UTF-8); nothing when
// it is not set. An empty value is returned as set.
std::optional<std::string> environmentVariable(const std::string& name);

}  // namespace nodeharbor::platform

namespace nodeharbor::platform::detail {

// The inherited "NAME=value" entries with the overrides applied: an override
// replaces every inherited entry of the same name (compared without regard to
// case when caseInsensitive, as Windows does), and among overrides the last of
// a name wins. Inherited entries keep their order; overrides follow in order.
std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& overrides, bool caseInsensitive);

}  // namespace nodeharbor::platform::detail
