#include "traffic/decode.h"

namespace nodeharbor::traffic_detail {

namespace {

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string kindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + dumpJSON(v);
    default:
      return "value";
  }
}

}  // namespace

bool sameMember(std::string_view key, std::string_view field) {
  size_t i = 0, j = 0;
  while (i < key.size() && j < field.size()) {
    const char f = lowerASCII(field[j]);
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (lowerASCII(static_cast<char>(c)) != f) return false;
      ++i;
    } else if (f == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (f == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
    ++j;
  }
  return i == key.size() && j == field.size();
}

void Decoder::wrongType(const Json& v, std::string_view field, std::string_view type) {
  note("json: cannot unmarshal " + kindOf(v) + " into field " + std::string(field) + " of type " +
       std::string(type));
}

void Decoder::readUnsigned(const Json& v, uint64_t& out, std::string_view field) {
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
  } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
  } else {
    wrongType(v, field, "uint64");
  }
}

void Decoder::readInteger(const Json& v, int64_t& out, std::string_view field) {
  if (v.is_null()) return;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
  } else if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v.get<uint64_t>());
  } else {
    wrongType(v, field, "int64");
  }
}

void Decoder::readFloat(const Json& v, double& out, std::string_view field) {
  if (v.is_null()) return;
  if (v.is_number()) {
    out = v.get<double>();
  } else {
    wrongType(v, field, "float64");
  }
}

void Decoder::readBool(const Json& v, bool& out, std::string_view field) {
  if (v.is_null()) return;
  if (v.is_boolean()) {
    out = v.get<bool>();
  } else {
    wrongType(v, field, "bool");
  }
}

void Decoder::readTime(const Json& v, TimePoint& out, std::string_view field) {
  if (v.is_null()) return;
  if (!v.is_string()) return wrongType(v, field, "time");
  auto t = parseRFC3339(v.get_ref<const std::string&>());
  if (!t) return note("parsing time " + dumpJSON(v) + " as RFC 3339 for field " + std::string(field));
  out = *t;
}

bool Decoder::expectObject(const Json& v, std::string_view field) {
  if (v.is_object()) return true;
  if (!v.is_null()) wrongType(v, field, "object");
  return false;
}

}  // namespace nodeharbor::traffic_detail
