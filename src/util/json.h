#pragma once
// JSON text as the program writes it: Go-style numbers, "<", ">" and "&"
// escaped as \u003c \u003e \u0026, either compact or indented by two spaces.
// `nlohmann::json` objects iterate in sorted key order (dictionaries and the
// canonical form); `nlohmann::ordered_json` keeps insertion order (records
// written in their declared field order).
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace nodeharbor {

using Json = nlohmann::json;                 // keys sorted
using OrderedJson = nlohmann::ordered_json;  // keys in insertion order

// Go encoding/json number text: shortest round-trip digits, plain notation
// for 1e-6 <= |v| < 1e21, else exponent form such as 1e+21 or 1e-07.
std::string formatJSONNumber(double v);

// Shortest round-trip digits in %g style (exponent form when the decimal
// exponent is below -4 or at least 6): 443, 1.5, 1e+06.
std::string formatGNumber(double v);

// Compact text with keys sorted at every level (the canonical form used for
// fingerprints and comparisons). The text read back (parseJSON) writes the
// same text again, byte for byte: strings are written as they read back
// (see appendJSONString; keys sorted and merged as such), -0.0 as 0 (the
// reader gives the integer 0 for "-0") and numbers that are not finite as
// null. dumpJSON follows the same rules.
std::string canonicalJSON(const Json& v);

// indent < 0: compact; otherwise pretty-printed with that many spaces.
std::string dumpJSON(const Json& v, int indent = -1);
std::string dumpJSON(const OrderedJson& v, int indent = -1);

// How deep arrays and objects may nest in any document the program reads
// ("[]" is one level): far above any real document, and low enough that the
// library's recursive copy, comparison and writing stay cheap.
constexpr int kJsonDepthLimit = 64;

// The text a reader's error carries for a document nested deeper than that.
extern const char* const kJsonTooDeep;

// Parses the whole text (white space around the value allowed) without
// throwing; the error carries the parser's message. Nesting deeper than
// kJsonDepthLimit is refused before any of it is built.
Result<Json> parseJSON(std::string_view text);
Result<OrderedJson> parseOrderedJSON(std::string_view text);
// As above, but only the first value counts: what follows it is not read.
Result<Json> parseFirstJSON(std::string_view text);
Result<OrderedJson> parseFirstOrderedJSON(std::string_view text);

// Json::parse(text, callback, false) stopped at once at the first array or
// object past kJsonDepthLimit (error kJsonTooDeep): the library's own
// callback parse would read on to the end, holding a place per open level.
// For readers that take a document piece by piece as the parser finishes
// each one (the callback's depth and events are the library's).
Result<Json> parseJSONWithCallback(std::string_view text, const Json::parser_callback_t& callback);

// For request records, whose readers look at named members only: the value
// with its top level alone built (arrays and objects there kept empty),
// except one level more inside the members for which `deeper` says so. The
// tree of a body full of other or nested members is never built. whole:
// as parseOrderedJSON, else as parseFirstOrderedJSON; the same depth limit.
Result<OrderedJson> parseShallowOrderedJSON(std::string_view text, bool whole,
                                            const std::function<bool(std::string_view)>& deeper);

// The same value with its object keys in the Json's (sorted) order.
OrderedJson toOrderedJson(const Json& v);

// Appends a JSON string literal for s (with the escapes above) to out. Each
// byte that is not UTF-8 is written as \ufffd, and so is U+FFFD itself: the
// text reads back as U+FFFD, which writes the same text again.
void appendJSONString(std::string& out, std::string_view s);

// A JSON value kept as its canonical text (compact, keys sorted), shared by
// its copies. For values that are mostly stored, compared, hashed and
// written out whole: the text is a fraction of a tree's size and copies cost
// a reference; the tree is built only where a caller needs the structure.
class JsonText {
 public:
  JsonText();  // {}
  JsonText(const JsonText&) = default;
  JsonText& operator=(const JsonText&) = default;
  // A value moved from reads as {} again, never as nothing.
  JsonText(JsonText&& o) noexcept : text_(std::exchange(o.text_, empty())) {}
  JsonText& operator=(JsonText&& o) noexcept {
    text_ = std::exchange(o.text_, empty());
    return *this;
  }
  // NOLINTNEXTLINE(google-explicit-constructor): a tree converts as it is assigned
  JsonText(const Json& v);
  JsonText& operator=(const Json& v) { return *this = JsonText(v); }
  // A value whose canonical text the caller wrote itself; not checked, so
  // the text must be exactly what canonicalJSON gives for the value.
  static JsonText fromCanonical(std::string_view text);

  // The canonical text: canonicalJSON of the value.
  const std::string& text() const { return *text_; }
  // The value, parsed again (the text always parses).
  Json json() const;
  bool isObject() const { return text_->front() == '{'; }
  // Changes the value through its tree.
  template <class F>
  void edit(F&& change) {
    Json v = json();
    change(v);
    *this = JsonText(v);
  }

  friend bool operator==(const JsonText& a, const JsonText& b) {
    return a.text_ == b.text_ || *a.text_ == *b.text_;
  }

 private:
  explicit JsonText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  static const std::shared_ptr<const std::string>& empty();
  std::shared_ptr<const std::string> text_;
};

// Appends compact JSON text (as canonicalJSON or dumpJSON write it) indented
// as dumpJSON(v, indent) writes it, its first line at `depth` levels.
void appendIndentedJSON(std::string& out, std::string_view compact, int indent, int depth);

}  // namespace nodeharbor
