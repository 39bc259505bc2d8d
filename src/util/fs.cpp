/*
 * Builds path and error strings; nothing here touches the file system.
 */
#include "util/fs.h"

#include <cstring>

namespace nodeharbor {

std::string osError(std::string_view op, std::string_view path, int e) {
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  out += std::strerror(e);
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // An empty a returns b unchanged, leading slash included; otherwise "a/" and "/b" give "a/b".
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

}  // namespace nodeharbor
