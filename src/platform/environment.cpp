/*
 * Builds a child's variable list in two passes that share one test, overridden(). Inherited
 * entries are checked against all overrides, while an override is checked only against those after
 * it. Names alone decide, cut out by entryName and compared by sameName, so values never matter.
 */
#include "platform/environment.h"

#include <string_view>

namespace nodeharbor::platform::detail {
namespace {

// The name of "NAME=value". On Windows hidden per-drive entries look like
// "=C:=C:\dir"; their name includes the leading "=".
std::string_view entryName(std::string_view entry) {
  // Starting at index 1 skips a leading "=": in "=C:=C:\dir" the match is at 3. An entry with no
  // such "=" is all name.
  auto eq = entry.find('=', entry.empty() ? 0 : 1);
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool sameName(std::string_view a, std::string_view b, bool caseInsensitive) {
  if (a.size() != b.size()) return false;
  if (!caseInsensitive) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

bool overridden(std::string_view name, const std::vector<std::string>& overrides, std::size_t from,
                bool caseInsensitive) {
  for (std::size_t i = from; i < overrides.size(); ++i) {
    if (sameName(name, entryName(overrides[i]), caseInsensitive)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> mergeEnvironment(const std::vector<std::string>& inherited,
                                          const std::vector<std::string>& overrides, bool caseInsensitive) {
  std::vector<std::string> out;
  out.reserve(inherited.size() + overrides.size());
  for (const auto& entry : inherited) {
    // An override "A=" also drops the inherited A and goes out with an empty value; it does not
    // unset the name.
    if (!overridden(entryName(entry), overrides, 0, caseInsensitive)) out.push_back(entry);
  }
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    // Starting at i + 1 keeps an entry from matching itself. A=1, B=2, A=3 gives B=2, A=3, because
    // the first A finds the later one.
    if (!overridden(entryName(overrides[i]), overrides, i + 1, caseInsensitive)) out.push_back(overrides[i]);
  }
  return out;
}

}  // namespace nodeharbor::platform::detail
