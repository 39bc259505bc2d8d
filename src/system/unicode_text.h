#pragma once
// The few Unicode text operations the PAC rules need, without a library:
// white space as Unicode defines it and the simple lower-case mapping of
// every code point (generated table).
#include <string>
#include <string_view>

namespace nodeharbor::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at the start of s (s not empty). An invalid or
// cut-off sequence, an overlong form or a surrogate gives U+FFFD and width 1.
char32_t decodeRune(std::string_view s, size_t& width);
void appendRune(std::string& out, char32_t r);

// Unicode white space: tab, line feed, vertical tab, form feed, carriage
// return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool isSpace(char32_t r);
// Simple lower-case mapping (one code point to one code point).
char32_t toLower(char32_t r);

// s without leading and trailing white space.
std::string_view trimSpace(std::string_view s);
// Lower-case text; an invalid UTF-8 byte becomes U+FFFD.
std::string toLower(std::string_view s);

}  // namespace nodeharbor::unicode
