// Lenient readers of loosely typed values and of base64.
#include <string>
#include <utility>
#include <vector>

#include "nodes/links.h"
#include "nodes/text.h"
#include "util/base64.h"

namespace nodeharbor {
namespace {

// The parser already refuses deeper text; a tree built otherwise is held to
// the same limit, as the JSON text writer recurses once per level.
constexpr size_t kMaxDepth = kJsonDepthLimit;

}  // namespace

// JSON numbers arrive as 64-bit floats; the parsed tree says so, so that
// stringVal prints them in %g form (1000000 -> 1e+06) like any decoded number.
// Iterative.
bool numbersToFloat(Json& root) {
  std::vector<std::pair<Json*, size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (v->is_array() || v->is_object()) {
      if (depth > kMaxDepth) return false;
      for (auto& e : *v) {
        if (e.is_number_integer() || e.is_number_unsigned()) {
          e = e.get<double>();
        } else if (e.is_array() || e.is_object()) {
          stack.emplace_back(&e, depth + 1);
        }
      }
    }
  }
  return true;
}

std::string stringVal(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return {};
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      return std::string(bytes.begin(), bytes.end());
    }
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_float:
      return formatGNumber(value.get<double>());
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Json::value_t::array: {
      // A list where a comma-separated text is expected (an "alpn" list, say)
      // reads as that text.
      std::string out;
      bool first = true;
      for (const auto& e : value) {
        if (!first) out += ',';
        first = false;
        out += e.is_array() ? canonicalJSON(e) : stringVal(e);
      }
      return out;
    }
    case Json::value_t::object:
      return canonicalJSON(value);
  }
  return {};
}

int64_t intVal(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return links::parseInt64(value.get_ref<const std::string&>()).value_or(0);
    case Json::value_t::number_integer:
      return value.get<int64_t>();
    default:
      return links::parseInt64(stringVal(value)).value_or(0);
  }
}

const Json& member(const Json& object, std::string_view key) {
  static const Json kAbsent;  // null; never modified
  if (!object.is_object()) return kAbsent;
  auto it = object.find(key);
  return it == object.end() ? kAbsent : *it;
}

Result<std::string> b64(std::string_view text) {
  text = links::trimSpace(text);
  std::string stripped;
  if (text.find_first_of("\r\n") != std::string_view::npos) {
    stripped.reserve(text.size());
    for (char c : text)
      if (c != '\r' && c != '\n') stripped += c;
    text = stripped;
  }
  // The four decodings (URL-safe then standard, unpadded then padded) give
  // the same bytes whenever more than one succeeds, so one look at the text
  // picks the only one worth running instead of trying them in turn.
  bool url = false, std = false, padded = false;
  for (char c : text) {
    url |= c == '-' || c == '_';
    std |= c == '+' || c == '/';
    padded |= c == '=';
  }
  if (!(url && std)) {
    auto out = base64Decode(text, std ? B64Alphabet::Std : B64Alphabet::Url, padded);
    if (out) return std::move(*out);
  }
  return fail("Base64 格式不正确");
}

Result<Json> decodeJSONObject(std::string_view text) {
  std::string valid;
  if (!links::isValidUTF8(text)) {
    valid = links::toValidUTF8(text);
    text = valid;
  }
  // A byte-order mark is not JSON.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail("invalid character in JSON text");
  auto parsed = parseJSON(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("JSON text is not an object");
  if (!numbersToFloat(*parsed)) return fail("JSON nesting too deep");
  return parsed;
}

}  // namespace nodeharbor
