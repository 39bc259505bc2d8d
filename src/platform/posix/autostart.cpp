/*
 * Turns starting at login on or off by writing or deleting one desktop entry in the user's XDG
 * autostart directory. The entry's Exec line carries the command built from the root directory, so
 * the file has to be written again when that directory moves.
 */
#include "platform/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs.h"

namespace nodeharbor::platform {

namespace {

// Desktop-entry quoting: inside double quotes, ", `, $ and \ take a backslash.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Result<std::string> entryPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  // Only an absolute XDG_CONFIG_HOME counts; unset, empty or relative values fall back to
  // $HOME/.config.
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("autostart: $HOME is not set");
    base = joinPath(home, ".config");
  }
  return joinPath(joinPath(base, "autostart"), "nodeharbor.desktop");
}

}  // namespace

std::string autostartCommand(const std::string& root) {
  return quoted(joinPath(root, "nodeharbor")) + " -no-open -dir " + quoted(root);
}

Status setAutostart(bool on, const std::string& root) {
  auto path = entryPath();
  if (!path) return fail(path.error());
  if (!on) {
    // An entry that is already gone counts as success, so switching off twice is harmless.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) return fail(osError("remove", *path, errno));
    return {};
  }
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=nodeharbor\n"
      "Exec=" +
      autostartCommand(root) +
      "\n"
      "X-GNOME-Autostart-enabled=true\n";
  return writeFileAtomic(*path, text);
}

}  // namespace nodeharbor::platform
