#pragma once
// Files under data: atomic JSON writes with owner-only permissions.
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace nodeharbor {

// Writes text to path + ".tmp" (mode 0600) and renames it over path, after
// creating missing parent directories with mode 0700. After a failed rename
// the ".tmp" file stays and the old file is intact.
Status writeFileAtomic(const std::string& path, std::string_view text);

// Indented JSON (two spaces, escapes of <, > and &) written atomically.
Status writeJSON(const std::string& path, const OrderedJson& value);
Status writeJSON(const std::string& path, const Json& value);

// Creates dir and missing ancestors with mode 0700.
Status makeDirs(const std::string& dir);

// Reads a whole file; the error text is the operating system's.
Result<std::string> readFile(const std::string& path);

// The last `limit` bytes of a file (all of it when shorter).
Result<std::string> readFileTail(const std::string& path, size_t limit);

bool fileExists(const std::string& path);

// Joins path pieces with "/".
std::string joinPath(std::string_view a, std::string_view b);

// Text of errno e, as "open <path>: No such file or directory".
std::string osError(std::string_view op, std::string_view path, int e);

}  // namespace nodeharbor
