#include "util/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace nodeharbor {
namespace {

// Shortest digits and decimal exponent of v (v finite, > 0): v = 0.d1d2... * 10^point.
struct Digits {
  std::string digits;
  int point = 0;  // position of the decimal point relative to digits
};

// Without a precision, to_chars gives the fewest digits that read back as the same double. For
// 1200 the text is 1.2e+03, so digits is "12" and point is 3 + 1 = 4.
Digits shortestDigits(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);  // d.ddde[+-]XX
  Digits d;
  auto e = s.find('e');
  std::string mant = s.substr(0, e);
  int exp = std::stoi(s.substr(e + 1));
  for (char c : mant)
    if (c != '.') d.digits.push_back(c);
  d.point = exp + 1;
  return d;
}

// Places the point in one of three ways: 0.05 (digits 5, point -1) gains leading zeros, 1200
// (digits 12, point 4) gains trailing zeros, and 1.5 (digits 15, point 1) is split.
std::string plain(const Digits& d) {
  std::string out;
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out = d.digits;
    out.append(static_cast<size_t>(d.point - n), '0');
  } else {
    out = d.digits.substr(0, static_cast<size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<size_t>(d.point));
  }
  return out;
}

std::string exponent(const Digits& d) {
  std::string out;
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  // One digit stands before the point here, none in Digits, hence the 1 taken off.
  int e = d.point - 1;
  char buf[16];
  std::snprintf(buf, sizeof buf, "e%c%02d", e < 0 ? '-' : '+', e < 0 ? -e : e);
  out += buf;
  return out;
}

std::string special(double v) {
  // NaN is tested first because it fails v > 0 and would otherwise come out as -Inf.
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

std::string formatJSONNumber(double v) {
  if (!std::isfinite(v)) return special(v);
  // Zero has no leading nonzero digit to scale by, and only signbit tells -0 from 0, since the two
  // compare equal.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string sign = v < 0 ? "-" : "";
  double a = std::fabs(v);
  Digits d = shortestDigits(a);
  if (a < 1e-6 || a >= 1e21) {
    std::string e = exponent(d);
    // Go writes e-07 as e-7 (but keeps e+21).
    const size_t n = e.size();
    // In 1e-07, n is 5 and the 0 at index 3 goes, giving 1e-7; in 1e-100 the e sits at n - 5, so
    // nothing is cut.
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);
    return sign + e;
  }
  return sign + plain(d);
}

std::string formatGNumber(double v) {
  if (!std::isfinite(v)) return special(v);
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string sign = v < 0 ? "-" : "";
  Digits d = shortestDigits(std::fabs(v));
  // %g with shortest digits: exponent form below 1e-4 or from 1e6 on.
  const int exp = d.point - 1;
  // 999999 has exp 5 and stays plain, while 1000000 has exp 6 and becomes 1e+06.
  if (exp < -4 || exp >= 6) return sign + exponent(d);
  return sign + plain(d);
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i] (2 to 4), or 0 when the
// bytes there are not one (overlong forms, surrogates and values above
// U+10FFFF are invalid, as a strict decoder sees them).
size_t utf8Sequence(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(i);
  // The bound is checked before the byte is read, so a sequence cut off by the end of the text
  // counts as invalid.
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    const unsigned char c1 = at(i + 1);
    // After E0, a second byte below A0 makes an overlong form; after ED, one from A0 up makes a
    // surrogate.
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 >= 0xA0) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    const unsigned char c1 = at(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

namespace {

// Bytes that are not copied as they are without a look: controls, the
// escaped characters and the start of anything beyond ASCII.
constexpr std::array<bool, 256> kNeedsLook = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  return t;
}();

// Whether any of the eight bytes of w needs a look: the usual tests for a
// zero byte and for a byte below a bound, applied to the whole word.
bool wordNeedsLook(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  // A byte of w ^ (kOnes * '"') is zero exactly where w holds a quote, and likewise for the other
  // four characters. A borrow in the subtractions can mark a byte above a real hit but never
  // arises without one, so the answer for the whole word is exact.
  return ((w | ((w - kOnes * 0x20) & ~w)) & kHigh) | hasZero(w ^ (kOnes * '"')) |
         hasZero(w ^ (kOnes * '\\')) | hasZero(w ^ (kOnes * '<')) | hasZero(w ^ (kOnes * '>')) |
         hasZero(w ^ (kOnes * '&'));
}

// The length of the leading run of s that is copied as it is.
size_t plainPrefix(std::string_view s) {
  size_t i = 0;
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    // Leaves i at the start of this word; the byte loop below finds the exact place and also
    // covers a tail shorter than eight bytes.
    if (wordNeedsLook(w)) break;
  }
  while (i < s.size() && !kNeedsLook[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  const size_t plain = plainPrefix(s);
  if (plain == s.size()) {
    // Nothing to escape (names, ids, keys): one piece.
    out += '"';
    out.append(s);
    out += '"';
    return;
  }
  out += '"';
  size_t run = 0;  // start of the pending run of bytes copied as they are
  auto flush = [&](size_t i) {
    if (i > run) out.append(s.data() + run, i - run);
  };
  for (size_t i = 0; i < s.size(); ++i) {
    while (i < s.size() && !kNeedsLook[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = utf8Sequence(s, i);
      if (n == 0) {
        flush(i);
        out += "\\ufffd";  // a byte that is not UTF-8 reads back as U+FFFD
        run = i + 1;
      } else if (n == 3 && c == 0xEF && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
                 static_cast<unsigned char>(s[i + 2]) == 0xBD) {
        // U+FFFD as the bytes above that stand for it: written alike, so that
        // a text read back writes what it was written from.
        flush(i);
        out += "\\ufffd";
        i += 2;
        run = i + 1;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                  static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        // U+2028 and U+2029 break JavaScript string literals.
        flush(i);
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
        run = i + 1;
      } else {
        i += n - 1;
      }
      continue;
    }
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '<':
        esc = "\\u003c";
        break;
      case '>':
        esc = "\\u003e";
        break;
      case '&':
        esc = "\\u0026";
        break;
      default:
        if (c >= 0x20) continue;
    }
    flush(i);
    if (esc) {
      out += esc;
    } else {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    run = i + 1;
  }
  flush(s.size());
  out += '"';
}

OrderedJson toOrderedJson(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      OrderedJson o = OrderedJson::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = toOrderedJson(it.value());
      return o;
    }
    case Json::value_t::array: {
      OrderedJson a = OrderedJson::array();
      for (const auto& e : v) a.push_back(toOrderedJson(e));
      return a;
    }
    case Json::value_t::string:
      return v.get_ref<const std::string&>();
    case Json::value_t::boolean:
      return v.get<bool>();
    case Json::value_t::number_integer:
      return v.get<int64_t>();
    case Json::value_t::number_unsigned:
      return v.get<uint64_t>();
    case Json::value_t::number_float:
      return v.get<double>();
    default:
      // Null lands here, and so do binary and discarded values, which the writer prints as null
      // too.
      return nullptr;
  }
}

namespace {

// Whether s reads back as it stands: every byte is part of a UTF-8 sequence.
bool readsBackAsIs(std::string_view s) {
  for (size_t i = plainPrefix(s); i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) continue;
    const size_t n = utf8Sequence(s, i);
    if (n == 0) return false;
    i += n - 1;
  }
  return true;
}

// s as its JSON text reads back: each byte that is not UTF-8 as U+FFFD.
std::string readBackText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : utf8Sequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    out.append(s.data() + i, n);
    i += n - 1;
  }
  return out;
}

template <class J>
void write(std::string& out, const J& v, int indent, int depth);

// An object's members in the order, and with the keys, that its text reads
// back with. Only for objects with a key that is not UTF-8: such keys read
// back as other keys, which sort elsewhere and may meet another key. A
// repeated key reads back with its last value at its first place.
template <class J>
std::vector<std::pair<std::string, const J*>> readBackMembers(const J& v) {
  std::vector<std::pair<std::string, const J*>> members;
  members.reserve(v.size());
  std::unordered_map<std::string, size_t> at;  // key -> its place in members
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string key = readBackText(it.key());
    auto [found, added] = at.try_emplace(key, members.size());
    if (added)
      members.emplace_back(std::move(key), &it.value());
    else
      members[found->second].second = &it.value();
  }
  if constexpr (std::is_same_v<J, Json>)
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return members;
}

template <class J>
void writeObject(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  auto member = [&, first = true](std::string_view key, const J& value) mutable {
    if (!first) out += ',';
    first = false;
    newline(depth + 1);
    appendJSONString(out, key);
    out += indent < 0 ? ":" : ": ";
    write(out, value, indent, depth + 1);
  };
  bool asIs = true;
  for (auto it = v.begin(); asIs && it != v.end(); ++it) asIs = readsBackAsIs(it.key());
  out += '{';
  if (asIs) {
    for (auto it = v.begin(); it != v.end(); ++it) member(it.key(), it.value());
  } else {
    for (const auto& [key, value] : readBackMembers(v)) member(key, *value);
  }
  newline(depth);
  out += '}';
}

template <class J>
void write(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float: {
      // "-0" would read back as the integer 0, and JSON has no text for the
      // others.
      const double x = v.template get<double>();
      if (!std::isfinite(x))
        out += "null";
      else if (x == 0)
        out += '0';
      else
        out += formatJSONNumber(x);
      break;
    }
    case nlohmann::json::value_t::string:
      appendJSONString(out, v.template get_ref<const std::string&>());
      break;
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write(out, e, indent, depth + 1);
      }
      newline(depth);
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object:
      if (v.empty())
        out += "{}";
      else
        writeObject(out, v, indent, depth);
      break;
  }
}

}  // namespace

std::string canonicalJSON(const Json& v) { return dumpJSON(v, -1); }

std::string dumpJSON(const Json& v, int indent) {
  std::string out;
  write(out, v, indent, 0);
  return out;
}

std::string dumpJSON(const OrderedJson& v, int indent) {
  std::string out;
  write(out, v, indent, 0);
  return out;
}

const char* const kJsonTooDeep = "JSON text nests deeper than 64 levels";

namespace {

// The library's tree builder with a depth count: the parse stops at the
// first array or object past the limit, before anything of it is built, and
// keeps the parser's message instead of throwing.
template <class Base>
class DepthLimited : public Base {
 public:
  using Base::Base;
  bool start_object(std::size_t n) { return deeper() && Base::start_object(n); }
  bool start_array(std::size_t n) { return deeper() && Base::start_array(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    message = ex.what();
    return false;
  }
  std::string message;

 private:
  bool deeper() {
    if (++depth_ <= kJsonDepthLimit) return true;
    message = kJsonTooDeep;
    return false;
  }
  int depth_ = 0;
};

template <class J>
using DepthLimitedBuilder = DepthLimited<nlohmann::detail::json_sax_dom_parser<J>>;

template <class J>
Result<J> parseLimited(std::string_view text, bool whole) {
  J out;
  DepthLimitedBuilder<J> builder(out, false);
  const bool ok = J::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, whole);
  if (!ok || !builder.message.empty())
    return fail(builder.message.empty() ? "invalid JSON" : builder.message);
  return out;
}

}  // namespace

namespace {

// The builder above for parseShallowOrderedJSON: events of values below the
// levels kept are dropped before the tree sees them.
class ShallowBuilder : public nlohmann::detail::json_sax_dom_parser<OrderedJson> {
  using Base = nlohmann::detail::json_sax_dom_parser<OrderedJson>;
  using Deeper = std::function<bool(std::string_view)>;

 public:
  ShallowBuilder(OrderedJson& out, const Deeper& deeper) : Base(out, false), deeper_(deeper) {}
  bool null() { return !keeping() || Base::null(); }
  bool boolean(bool v) { return !keeping() || Base::boolean(v); }
  bool number_integer(number_integer_t v) { return !keeping() || Base::number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return !keeping() || Base::number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return !keeping() || Base::number_float(v, s); }
  bool string(string_t& v) { return !keeping() || Base::string(v); }
  bool binary(binary_t& v) { return !keeping() || Base::binary(v); }
  bool key(string_t& k) {
    if (open_.size() == 1) rootKey_ = k;
    return !keeping() || Base::key(k);
  }
  bool start_object(std::size_t n) { return open() && (!open_.back().kept || Base::start_object(n)); }
  bool start_array(std::size_t n) { return open() && (!open_.back().kept || Base::start_array(n)); }
  bool end_object() { return !close() || Base::end_object(); }
  bool end_array() { return !close() || Base::end_array(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    message = ex.what();
    return false;
  }
  std::string message;

 private:
  struct Open {
    bool kept;      // the array or object is in the tree
    bool children;  // and so are its members or elements
  };
  bool keeping() const { return open_.empty() || open_.back().children; }
  bool open() {
    if (open_.size() >= static_cast<size_t>(kJsonDepthLimit)) {
      message = kJsonTooDeep;
      return false;
    }
    const size_t level = open_.size();
    const bool kept = keeping();
    open_.push_back({kept, kept && (level == 0 || (level == 1 && deeper_(rootKey_)))});
    return true;
  }
  // Whether the array or object that ends was in the tree.
  bool close() {
    const bool kept = open_.back().kept;
    open_.pop_back();
    return kept;
  }

  const Deeper& deeper_;
  std::vector<Open> open_;
  std::string rootKey_;
};

}  // namespace

Result<OrderedJson> parseShallowOrderedJSON(std::string_view text, bool whole,
                                            const std::function<bool(std::string_view)>& deeper) {
  OrderedJson out;
  ShallowBuilder builder(out, deeper);
  const bool ok = OrderedJson::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, whole);
  if (!ok || !builder.message.empty())
    return fail(builder.message.empty() ? "invalid JSON" : builder.message);
  return out;
}

namespace {

// The library's callback parse with the same depth count.
using CallbackBuilder = DepthLimited<nlohmann::detail::json_sax_dom_callback_parser<Json>>;

}  // namespace

Result<Json> parseJSONWithCallback(std::string_view text, const Json::parser_callback_t& callback) {
  Json out;
  CallbackBuilder builder(out, callback, false);
  const bool ok = Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true);
  if (!ok || !builder.message.empty())
    return fail(builder.message.empty() ? "invalid JSON" : builder.message);
  if (out.is_discarded()) out = nullptr;  // the callback dropped the value itself
  return out;
}

Result<Json> parseJSON(std::string_view text) { return parseLimited<Json>(text, true); }

Result<OrderedJson> parseOrderedJSON(std::string_view text) { return parseLimited<OrderedJson>(text, true); }

Result<Json> parseFirstJSON(std::string_view text) { return parseLimited<Json>(text, false); }

Result<OrderedJson> parseFirstOrderedJSON(std::string_view text) {
  return parseLimited<OrderedJson>(text, false);
}

// One text serves every default-constructed or moved-from JsonText, so text_ is not null there and
// text() can dereference it.
const std::shared_ptr<const std::string>& JsonText::empty() {
  static const auto text = std::make_shared<const std::string>("{}");
  return text;
}

JsonText::JsonText() : text_(empty()) {}

namespace {

// A text kept for the life of a node: without the spare room of building it,
// which is a third of it on average.
std::shared_ptr<const std::string> keptText(std::string text) {
  // A text of size 100 with capacity 150 is over the limit of 116 and is copied into a fresh
  // string; with capacity 110 it is moved instead.
  if (text.capacity() > text.size() + 16) return std::make_shared<const std::string>(std::string_view(text));
  return std::make_shared<const std::string>(std::move(text));
}

}  // namespace

JsonText::JsonText(const Json& v) : text_(keptText(canonicalJSON(v))) {}

// Copies the text, so the view need only last for the call. Equality compares texts, so different
// spacing or key order would make equal values compare unequal.
JsonText JsonText::fromCanonical(std::string_view text) {
  return JsonText(std::make_shared<const std::string>(text));
}

// The text is the writer's, from a tree read with the depth limit or built
// by the program, so it always parses.
Json JsonText::json() const { return parseJSON(*text_).value_or(Json()); }

// Needs complete compact JSON and an indent of 0 or more, since strings are scanned to their
// closing quote and the indent is used as a length. With indent 2 and depth 0, {"a":[],"b":1}
// becomes four lines: the opening brace, "a": [], and "b": 1 after two spaces each, and the
// closing brace.
void appendIndentedJSON(std::string& out, std::string_view compact, int indent, int depth) {
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(indent * depth), ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    switch (c) {
      case '"': {
        // Copies the string up to its closing quote (escapes included).
        size_t end = i + 1;
        while (compact[end] != '"') end += compact[end] == '\\' ? 2 : 1;
        out.append(compact.data() + i, end + 1 - i);
        // i stops on the closing quote, so brackets, commas and colons inside strings are never
        // taken for structure.
        i = end;
        break;
      }
      case '{':
      case '[':
        out += c;
        // An empty container stays in one piece and leaves depth unchanged, as the writer prints
        // it.
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
          break;
        }
        ++depth;
        newline();
        break;
      case '}':
      case ']':
        // depth drops before the line break, so the closing bracket lines up with the line that
        // opened its container.
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
}

}  // namespace nodeharbor
