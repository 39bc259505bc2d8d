#pragma once
// Hashing, key derivation and the secure random source (OpenSSL).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nodeharbor {

std::string sha256Hex(std::string_view data);  // 64 lowercase hex characters
std::string sha256Raw(std::string_view data);  // 32 bytes

// PBKDF2-HMAC-SHA256 of password with salt, returning keyLen raw bytes.
std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations, size_t keyLen);

// n bytes from the cryptographically secure source. Aborts if the source
// fails: nothing the program makes from it may be predictable.
std::string randomBytes(size_t n);

std::string hexEncode(std::string_view bytes);

// 24 lowercase hexadecimal characters from 12 random bytes.
std::string newID();

// count such ids from one draw of the source: a draw has a fixed cost far
// above that of its bytes, which shows when thousands of nodes arrive at once.
std::vector<std::string> newIDs(size_t count);

// Compares in time independent of where the texts differ (length may leak).
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace nodeharbor
