#include "util/version.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "util/text.h"

namespace nodeharbor {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A signed decimal integer and nothing else, within 64 bits.
bool readInteger(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  const uint64_t cap = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  for (char c : s) {
    if (!isDigit(c)) return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (cap - d) / 10) return false;
    v = v * 10 + d;
  }
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool parseVersion(std::string_view text, std::vector<int64_t>& parts) {
  text = trimAsciiSpace(text);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    size_t dot = text.find('.', start);
    pieces.push_back(
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.size() < 2) return false;
  parts.clear();
  for (auto p : pieces) {
    // "0-rc" counts as 0: a pre-release suffix is dropped, the next piece stays.
    while (!p.empty() && !isDigit(p.back())) p.remove_suffix(1);
    int64_t v = 0;
    if (!readInteger(p, v)) return false;
    parts.push_back(v);
  }
  return true;
}

}  // namespace

bool newerVersion(std::string_view a, std::string_view b) {
  std::vector<int64_t> pa, pb;
  if (!parseVersion(a, pa)) return false;
  if (!parseVersion(b, pb)) return true;
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    const int64_t x = i < pa.size() ? pa[i] : 0;
    const int64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool versionReadable(std::string_view text) {
  std::vector<int64_t> parts;
  return parseVersion(text, parts);
}

}  // namespace nodeharbor
