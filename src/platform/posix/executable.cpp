/*
 * Finds the running program's directory by reading the /proc/self/exe link, and passes arguments
 * through unchanged because this platform needs no console or encoding work.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/platform.h"

namespace nodeharbor::platform {

void useParentConsole() {}

std::vector<std::string> programArguments(int argc, char** argv) { return {argv, argv + argc}; }

Result<std::string> executableDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  // readlink adds no terminating null, so the string is built from the returned length.
  std::string path(buf, static_cast<size_t>(n));
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return fail("readlink /proc/self/exe: not an absolute path");
  // "/opt/app/bin" gives "/opt/app", while "/prog" has its slash at 0 and must give "/", not an
  // empty string.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace nodeharbor::platform
