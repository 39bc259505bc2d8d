/*
 * Converts between bytes and base64 text by regrouping 8-bit and 6-bit units. Both directions draw
 * on one source of alphabets: the encoder indexes it by value, and the decoder inverts it into
 * lookup tables, built once on first use. Malformed text gives nullopt, never a partial result.
 */
#include "util/base64.h"

#include <array>

namespace nodeharbor {
namespace {

const char* alphabetChars(B64Alphabet a) {
  return a == B64Alphabet::Std ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                               : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

std::array<int8_t, 256> decodeTable(B64Alphabet a) {
  std::array<int8_t, 256> t{};
  // -1 marks bytes outside the alphabet, "=" among them, so misplaced padding fails like any other
  // bad character.
  t.fill(-1);
  const char* chars = alphabetChars(a);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(chars[i])] = static_cast<int8_t>(i);
  return t;
}

}  // namespace

std::string base64Encode(std::string_view data, B64Alphabet alphabet, bool pad) {
  const char* chars = alphabetChars(alphabet);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 because size() - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  size_t rest = data.size() - i;
  // One byte fills two characters with four zero bits to spare: "A" gives "QQ==". Two bytes fill
  // three: "AB" gives "QUI=".
  if (rest == 1) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text, B64Alphabet alphabet, bool pad,
                                        bool lenientBits) {
  static const auto stdTable = decodeTable(B64Alphabet::Std);
  static const auto urlTable = decodeTable(B64Alphabet::Url);
  const auto& table = alphabet == B64Alphabet::Std ? stdTable : urlTable;
  size_t n = text.size();
  size_t padding = 0;
  if (pad) {
    if (n % 4 != 0) return std::nullopt;
    // At most two "=" are removed; a third stays in the text and fails the table lookup.
    while (padding < 2 && n > 0 && text[n - 1] == '=') {
      --n;
      ++padding;
    }
  } else if (n % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(n * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int8_t v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // Old high bits may shift out of acc, as only the lowest bits, at most twelve, are still
    // needed.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (pad && (n % 4) == 1) return std::nullopt;
  // "QR==" leaves the spare bits 0001, so it decodes to "A" only when lenientBits is set.
  if (!lenientBits && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace nodeharbor
