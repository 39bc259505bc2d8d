#pragma once
// Dotted version texts, as releases of the program and of the cores name them.
#include <string_view>

namespace nodeharbor {

// Whether version a is newer than b ("v25.8.3" = "25.8.3.0"; "1.12.0-rc.1"
// reads as 1.12.0.1; an unreadable b is older than any readable a).
bool newerVersion(std::string_view a, std::string_view b);
// Whether newerVersion can read the text as a version (at least two dotted
// numbers, an optional leading "v").
bool versionReadable(std::string_view text);

}  // namespace nodeharbor
