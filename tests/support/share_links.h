#pragma once
// Share links built for tests and benchmarks.
#include <string>
#include <string_view>

#include "util/base64.h"

namespace nodeharbor::test {

// "vmess://" and the base64 of the given JSON text.
inline std::string vmessLink(std::string_view json, B64Alphabet alphabet = B64Alphabet::Std,
                             bool pad = true) {
  return "vmess://" + base64Encode(json, alphabet, pad);
}

}  // namespace nodeharbor::test
