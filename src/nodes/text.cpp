/*
 * Trims, parses, escapes and checks text byte by byte, without using the locale or keeping any
 * state between calls. The space tests at the top serve trimSpace, and sequenceLength is the
 * single judge of UTF-8 behind both isValidUTF8 and toValidUTF8. The number readers treat overflow
 * differently: parseInt64 refuses it, while parsePortDigits returns the largest value.
 */
#include "nodes/text.h"

#include <limits>

namespace nodeharbor::links {
namespace {

bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Plain char may be signed; without the cast a byte such as 0xC2 would be negative and match none
// of the comparisons below.
unsigned char byteAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]); }

// Length of a multi-byte Unicode space starting at i, or 0.
size_t unicodeSpaceAt(std::string_view s, size_t i) {
  // Needs i < s.size(). The checks on `left` keep the reads of the second and third byte inside
  // the view.
  const size_t left = s.size() - i;
  const unsigned char b0 = byteAt(s, i);
  if (b0 == 0xC2 && left >= 2) {
    const unsigned char b1 = byteAt(s, i + 1);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (left < 3) return 0;
  const unsigned char b1 = byteAt(s, i + 1), b2 = byteAt(s, i + 2);
  if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;
  if (b0 == 0xE2) {
    if (b1 == 0x80) return (b2 <= 0x8A && b2 >= 0x80) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF ? 3 : 0;
    if (b1 == 0x81) return b2 == 0x9F ? 3 : 0;
    return 0;
  }
  if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;
  return 0;
}

// Length of a space that ends the text, or 0.
size_t trailingSpace(std::string_view s) {
  const size_t n = s.size();
  if (n == 0) return 0;
  if (asciiSpace(byteAt(s, n - 1))) return 1;
  // Tries a space starting two, then three bytes from the end; the length must match so that it
  // ends exactly with the text.
  if (n >= 2 && unicodeSpaceAt(s, n - 2) == 2) return 2;
  if (n >= 3 && unicodeSpaceAt(s, n - 3) == 3) return 3;
  return 0;
}

}  // namespace

// Returns a view into the caller's buffer, which must outlive it. Text made only of spaces gives
// an empty view.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    size_t n = asciiSpace(byteAt(s, 0)) ? 1 : unicodeSpaceAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests before multiplying, as signed overflow is undefined. At v = -922337203685477580 the
    // digit 8 still fits and gives the minimum, while 9 is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (negative) return v;
  // The minimum has no positive counterpart, so 9223372036854775808 is accepted only with a minus
  // sign.
  if (v == kMin) return std::nullopt;
  return -v;
}

// Does not check its input: the caller must pass digits only.
int64_t parsePortDigits(std::string_view digits) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (v > (kMax - d) / 10) return kMax;
    v = v * 10 + d;
  }
  return v;
}

// Works on bytes, so one UTF-8 character can become several escapes: "é" gives %C3%A9. `keep` is
// consulted first, so a space in that set would stay as it is.
void appendEscaped(std::string& out, std::string_view s, const ByteSet& keep, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (keep[c]) {
      out += ch;
    } else if (c == ' ' && spaceAsPlus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

namespace {

// Length of the valid UTF-8 sequence starting at i, or 0 when the byte there
// starts none (overlong forms, surrogates and values past U+10FFFF included).
size_t sequenceLength(std::string_view s, size_t i) {
  const size_t n = s.size();
  // False past the end of the text, so a sequence cut short counts as invalid.
  auto cont = [&](size_t k) { return k < n && (byteAt(s, k) & 0xC0) == 0x80; };
  auto second = [&](unsigned char lo, unsigned char hi) {
    return i + 1 < n && byteAt(s, i + 1) >= lo && byteAt(s, i + 1) <= hi;
  };
  const unsigned char b = byteAt(s, i);
  if (b < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms.
  if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    // After 0xE0 a second byte below 0xA0 would be overlong; after 0xED one above 0x9F would be a
    // surrogate.
    const bool ok = second(b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) && cont(i + 2);
    return ok ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would pass
    // U+10FFFF.
    const bool ok = second(b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) && cont(i + 2) && cont(i + 3);
    return ok ? 4 : 0;
  }
  return 0;
}

}  // namespace

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t len = sequenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t len = sequenceLength(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so the next one is judged afresh: E2 82 41 becomes two
      // replacements and "A".
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace nodeharbor::links
