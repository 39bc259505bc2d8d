#pragma once
// Path and error texts of files. The files themselves are reached through
// platform/fs.h.
#include <string>
#include <string_view>

namespace nodeharbor {

// Joins path pieces with "/".
std::string joinPath(std::string_view a, std::string_view b);

// Text of errno e, as "open <path>: No such file or directory".
std::string osError(std::string_view op, std::string_view path, int e);

}  // namespace nodeharbor
