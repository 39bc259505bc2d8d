#include "platform/command_line.h"

namespace nodeharbor::platform::detail {

std::string quoteWindowsArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out;
  out.reserve(arg.size() + 8);
  out += '"';
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Each backslash before a quote is doubled, and the quote escaped.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so it stays a quote.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string windowsCommandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out;
  if (program.empty() || program.find_first_of(" \t") != std::string_view::npos) {
    out += '"';
    out += program;
    out += '"';
  } else {
    out += program;
  }
  for (const auto& a : args) {
    out += ' ';
    out += quoteWindowsArg(a);
  }
  return out;
}

}  // namespace nodeharbor::platform::detail
