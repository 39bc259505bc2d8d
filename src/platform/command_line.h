#pragma once
// The Windows command-line text of a program and its arguments, quoted so that
// the C runtime's CommandLineToArgvW rules give back exactly the same list.
// Pure text work, kept outside windows/ so that it is tested on every build.
#include <string>
#include <string_view>
#include <vector>

namespace nodeharbor::platform::detail {

// One argument: unchanged when it has no white space or quote; otherwise in
// double quotes, with every quote escaped and the backslashes before a quote
// (or before the closing quote) doubled. Empty gives "".
std::string quoteWindowsArg(std::string_view arg);

// The program path (quoted when it holds white space; backslashes are path
// separators there, not escapes) followed by the quoted arguments.
std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace nodeharbor::platform::detail
