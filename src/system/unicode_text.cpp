#include "system/unicode_text.h"

#include <algorithm>
#include <cstdint>

namespace nodeharbor::unicode {
namespace {

// A range of upper-case code points and how they map: every one by delta, or
// (delta 0) alternating pairs, upper at even offsets from lo, lower after it.
struct LowerRange {
  uint32_t lo;
  uint32_t hi;
  int32_t delta;
};

constexpr LowerRange kLowerRanges[] = {
#include "system/lower_table.inc"
};

}  // namespace

char32_t decodeRune(std::string_view s, size_t& width) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  width = 1;
  if (b0 < 0x80) return b0;
  auto cont = [&](size_t i) -> int {
    if (i >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return kReplacement;
    width = 2;
    return static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 < 0 || c2 < 0) return kReplacement;
    char32_t r = static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kReplacement;
    width = 3;
    return r;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return kReplacement;
    char32_t r = static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
    if (r < 0x10000 || r > 0x10FFFF) return kReplacement;
    width = 4;
    return r;
  }
  return kReplacement;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isSpace(char32_t r) {
  if (r <= 0xFF) return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

char32_t toLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const auto* end = std::end(kLowerRanges);
  const auto* it = std::lower_bound(std::begin(kLowerRanges), end, static_cast<uint32_t>(r),
                                    [](const LowerRange& range, uint32_t v) { return range.hi < v; });
  if (it == end || r < it->lo) return r;
  if (it->delta != 0) return static_cast<char32_t>(static_cast<int32_t>(r) + it->delta);
  return ((r - it->lo) % 2 == 0) ? r + 1 : r;
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t w = 0;
    if (!isSpace(decodeRune(s.substr(begin), w))) break;
    begin += w;
  }
  // Forward again from there: the end is just after the last rune that is
  // not white space.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    size_t w = 0;
    char32_t r = decodeRune(s.substr(i), w);
    i += w;
    if (!isSpace(r)) end = i;
  }
  return s.substr(begin, end - begin);
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w = 0;
    char32_t r = decodeRune(s.substr(i), w);
    i += w;
    appendRune(out, toLower(r));
  }
  return out;
}

}  // namespace nodeharbor::unicode
