/*
 * Wraps OpenSSL's hashing, key derivation, random source and comparison for callers that hold
 * bytes in strings. Raw results may contain zero bytes, so lengths travel with them; hexEncode
 * turns them into text for digests and IDs. Every ID draws on randomBytes, which ends the process
 * rather than return predictable bytes.
 */
#include "util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

namespace nodeharbor {

std::string sha256Raw(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256Raw(data)); }

std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t keyLen) {
  std::string out(keyLen, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                    iterations, EVP_sha256(), static_cast<int>(keyLen),
                    reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  // Zero bytes need no call. On failure the buffer could still hold its zeros, so no result is
  // returned.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    std::fputs("secure random source failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would index before the digit table. Byte 0xAF gives
  // "af".
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string newID() { return hexEncode(randomBytes(12)); }

std::vector<std::string> newIDs(size_t count) {
  constexpr size_t kIDBytes = 12;
  // One draw serves all IDs: three take 36 bytes, and the second uses bytes 12 to 23. Each becomes
  // 24 digits, like newID's.
  const std::string bytes = randomBytes(count * kIDBytes);
  std::vector<std::string> ids;
  ids.reserve(count);
  for (size_t i = 0; i < count; ++i)
    ids.push_back(hexEncode(std::string_view(bytes).substr(i * kIDBytes, kIDBytes)));
  return ids;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Differing lengths return early, so timing can reveal the length. CRYPTO_memcmp takes equally
  // long wherever the contents differ.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace nodeharbor
