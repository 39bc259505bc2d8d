#pragma once
// Small text helpers shared by the link codecs (private to nodes/).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nodeharbor::links {

// Trims white space at both ends: ASCII spaces and the Unicode white-space
// characters (NEL, NBSP, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) encoded in UTF-8.
std::string_view trimSpace(std::string_view s);

// A decimal integer with an optional sign and nothing else; nullopt when the
// text does not read so or does not fit in 64 bits.
std::optional<int64_t> parseInt64(std::string_view s);

// Digits only (may be empty -> 0); values past the 64-bit range saturate so
// that an absurd port stays out of range instead of reading as "no port".
int64_t parsePortDigits(std::string_view digits);

// Byte sets that stay unescaped when percent-encoding.
using ByteSet = std::array<bool, 256>;

constexpr ByteSet makeByteSet(std::string_view extra) {
  ByteSet set{};
  for (int c = 0; c < 256; ++c)
    set[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}

// User information of a link.
inline constexpr ByteSet kUserInfoSet = makeByteSet("-._~$&+,;=");
// One path segment (the Shadowsocks name).
inline constexpr ByteSet kPathSegmentSet = makeByteSet("-._~$&+:=@");
// The fragment of a URL-form link.
inline constexpr ByteSet kFragmentSet = makeByteSet("-._~!$&()*+,/:;=?@");
// Form encoding of query keys and values (space is written "+").
inline constexpr ByteSet kQuerySet = makeByteSet("-._~");

// Appends s with every byte outside `keep` written as "%" and two upper-case
// hex digits; with spaceAsPlus a space is written "+".
void appendEscaped(std::string& out, std::string_view s, const ByteSet& keep, bool spaceAsPlus = false);

inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every byte that does not start a valid UTF-8 sequence by U+FFFD,
// one replacement per bad byte.
std::string toValidUTF8(std::string_view s);
bool isValidUTF8(std::string_view s);

}  // namespace nodeharbor::links
