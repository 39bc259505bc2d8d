#pragma once
// Strict base64 in the standard and URL alphabets, padded or not.
#include <optional>
#include <string>
#include <string_view>

namespace nodeharbor {

enum class B64Alphabet { Std, Url };

std::string base64Encode(std::string_view data, B64Alphabet alphabet = B64Alphabet::Std, bool pad = true);

// Decodes strictly: padding required when pad is true and forbidden otherwise.
// Non-zero spare bits in the last character are accepted when lenientBits.
std::optional<std::string> base64Decode(std::string_view text, B64Alphabet alphabet, bool pad,
                                        bool lenientBits = true);

}  // namespace nodeharbor
