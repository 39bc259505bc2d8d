#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "util/json_out.h"

namespace nodeharbor {
namespace {

struct NumberCase {
  const char* name;
  double value;
  const char* json;
  const char* g;
};

TEST(JsonNumber, GoStyleTexts) {
  const NumberCase cases[] = {
      {"integer", 2048, "2048", "2048"},
      {"half", 1.5, "1.5", "1.5"},
      {"million", 1e6, "1000000", "1e+06"},
      {"big", 1e21, "1e+21", "1e+21"},
      {"below_e21", 1e20, "100000000000000000000", "1e+20"},
      {"tiny", 1e-7, "1e-7", "1e-07"},
      {"small", 0.000001, "0.000001", "1e-06"},
      {"pointone", 0.1, "0.1", "0.1"},
      {"negative", -2.5, "-2.5", "-2.5"},
      {"zero", 0, "0", "0"},
      {"six_digits", 123456, "123456", "123456"},
      {"seven_digits", 1234567, "1234567", "1.234567e+06"},
      {"ten_thousandth", 0.0001, "0.0001", "0.0001"},
      {"below_ten_thousandth", 0.00001, "0.00001", "1e-05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatJSONNumber(c.value), c.json);
    EXPECT_EQ(formatGNumber(c.value), c.g);
  }
}

// The documents' shortcut for whole numbers must give formatJSONNumber's text
// on both sides of every edge it tests.
TEST(JsonNumber, AppendedTextIsTheFormattedOne) {
  const double two53 = 9007199254740992.0;
  const double values[] = {0,
                           -0.0,
                           1,
                           -1,
                           2048,
                           1.5,
                           -2.5,
                           0.1,
                           1e-7,
                           two53 - 1,
                           two53,
                           two53 + 2,
                           -(two53 - 1),
                           -two53,
                           1e20,
                           1e21,
                           1e300,
                           std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::nan("")};
  for (const double v : values) {
    SCOPED_TRACE(v);
    std::string out = "x";
    appendJSONNumber(out, v);
    EXPECT_EQ(out, "x" + formatJSONNumber(v));
    // The same through a record's buffer, between two other fields.
    ShortText<96> r;
    r.literal("[").number(v).literal(",").number(-v).literal("]");
    std::string piece;
    r.appendTo(piece);
    EXPECT_EQ(piece, "[" + formatJSONNumber(v) + "," + formatJSONNumber(-v) + "]");
  }
}

TEST(JsonText, CanonicalSortsKeysAndEscapes) {
  Json v = Json::parse(R"({"b":{"z":1,"a":[true,null,"x"]},"a":"<&>","c":2.0})");
  EXPECT_EQ(canonicalJSON(v), R"({"a":"\u003c\u0026\u003e","b":{"a":[true,null,"x"],"z":1},"c":2})");
}

TEST(JsonText, IndentedKeepsRecordOrder) {
  OrderedJson v = OrderedJson::object();
  v["z"] = 1;
  v["a"] = OrderedJson::array();
  v["m"] = OrderedJson::object({{"k", "v\n"}});
  EXPECT_EQ(dumpJSON(v, 2), "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": {\n    \"k\": \"v\\n\"\n  }\n}");
}

// Plain runs are skipped eight bytes at a time: a byte that needs an escape
// or a look (UTF-8) is found at every offset within and after the words.
TEST(JsonText, EscapesAtEveryOffset) {
  const std::pair<std::string, std::string> marks[] = {
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"<", "\\u003c"},
      {">", "\\u003e"},
      {"&", "\\u0026"},
      {"\n", "\\n"},
      {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},
      {"\xe2\x80\xa8", "\\u2028"},
      {"\xff", "\\ufffd"},
      {"\xef\xbf\xbd", "\\ufffd"},
      {" ", " "},
  };
  for (const auto& [mark, escaped] : marks) {
    for (size_t at = 0; at < 20; ++at) {
      SCOPED_TRACE(escaped + " at " + std::to_string(at));
      const std::string head(at, 'a'), tail(19 - at, 'z');
      std::string out;
      appendJSONString(out, head + mark + tail);
      EXPECT_EQ(out, "\"" + head + escaped + tail + "\"");
    }
  }
}

TEST(JsonText, ControlCharactersAndUnicode) {
  Json v = std::string("\x01\xe4\xb8\xad\"\\");
  EXPECT_EQ(canonicalJSON(v), "\"\\u0001\xe4\xb8\xad\\\"\\\\\"");
}

TEST(JsonText, InvalidUtf8BecomesReplacementCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\xff"
       "b",
       "\"a\\ufffdb\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // surrogate
      {"\xe4\xb8", "\"\\ufffd\\ufffd\""},             // cut short
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // emoji kept
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xef\xbf\xbd", "\"\\ufffd\""},  // U+FFFD itself, written as the bytes it stands for
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonicalJSON(Json(in)), want);
  // A node holding such bytes can still be written.
  OrderedJson o = OrderedJson::object();
  o["k"] = toOrderedJson(Json::object({{"p", std::string("\xff")}}));
  EXPECT_EQ(dumpJSON(o), "{\"k\":{\"p\":\"\\ufffd\"}}");
}

TEST(JsonParse, ErrorCarriesParserMessage) {
  auto r = parseJSON("{\"a\":");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("parse error"), std::string::npos);
}

std::string nested(int levels, std::string_view open, std::string_view close, std::string_view inner = "") {
  std::string out;
  for (int i = 0; i < levels; ++i) out += open;
  out += inner;
  for (int i = 0; i < levels; ++i) out += close;
  return out;
}

struct DepthCase {
  const char* name;
  std::string text;
  bool whole;  // refused by the readers of the whole text
  bool first;  // refused by the readers of the first value
};

TEST(JsonParse, DepthLimit) {
  const int limit = kJsonDepthLimit;
  // An object level is {"k": ... }, so nested objects mix with arrays.
  const std::string objects = nested(limit, R"({"k":)", "}", "1");
  const DepthCase cases[] = {
      {"arrays at the limit", nested(limit, "[", "]"), false, false},
      {"arrays one past", nested(limit + 1, "[", "]"), true, true},
      {"objects at the limit", objects, false, false},
      {"objects one past", nested(1, "[", "]", objects), true, true},
      {"mixed one past", nested(limit / 2, "[", "]", nested(limit / 2 + 1, R"({"a":)", "}", "null")), true,
       true},
      {"very deep", nested(60000, "[", "]"), true, true},
      {"very deep, never closed", nested(60000, "[", ""), true, true},
      {"deep then shallow again", "[" + nested(limit, "[", "]") + ",1]", true, true},
      {"wide at the limit", "[" + nested(limit - 1, "[", "]") + "," + nested(limit - 1, "[", "]") + "]",
       false, false},
      {"brackets in a string",
       nested(2, "[", "]", "\"" + std::string(200, '[') + std::string(200, '{') + "\""), false, false},
      {"brackets after an escaped quote",
       nested(2, "[", "]", R"("\"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[")"),
       false, false},
      {"brackets in a key", R"({")" + std::string(100, '[') + R"(":1})", false, false},
      {"deep after the first value", "{} " + nested(limit + 1, "[", "]"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = [](const auto& r) { return !r.has_value(); };
    EXPECT_EQ(refused(parseJSON(c.text)), c.whole);
    EXPECT_EQ(refused(parseOrderedJSON(c.text)), c.whole);
    EXPECT_EQ(refused(parseFirstJSON(c.text)), c.first);
    EXPECT_EQ(refused(parseFirstOrderedJSON(c.text)), c.first);
    if (c.first) {
      EXPECT_EQ(parseFirstJSON(c.text).error().message, kJsonTooDeep);
    }
  }
}

TEST(JsonParse, FirstValueLeavesTheRestUnread) {
  auto first = parseFirstOrderedJSON(R"({"b":1,"a":2} trailing {)");
  ASSERT_TRUE(first);
  EXPECT_EQ(dumpJSON(*first), R"({"b":1,"a":2})");
  EXPECT_FALSE(parseOrderedJSON(R"({"b":1} trailing)"));
  EXPECT_TRUE(parseJSON(" \n{\"a\":[1,2]}\t "));
}

struct ShallowCase {
  const char* name;
  std::string text;
  bool whole;
  std::string want;  // the tree's text; empty when refused
};

TEST(JsonParse, ShallowKeepsTheTopLevelAndNamedMembers) {
  const auto deeper = [](std::string_view k) { return k == "r"; };
  const ShallowCase cases[] = {
      {"scalars kept", R"({"b":"x","a":1,"c":null,"d":true,"e":1.5})", true,
       R"({"b":"x","a":1,"c":null,"d":true,"e":1.5})"},
      {"containers kept empty", R"({"a":[1,[2],{"x":3}],"b":{"c":{"d":[]}}})", true, R"({"a":[],"b":{}})"},
      {"named member one level more", R"({"r":{"x":1,"y":[1],"z":{"q":1}},"s":{"x":1}})", true,
       R"({"r":{"x":1,"y":[],"z":{}},"s":{}})"},
      {"named only at the top", R"({"a":{"r":{"x":1}}})", true, R"({"a":{}})"},
      {"repeated key, last value", R"({"a":[1,2],"a":"s"})", true, R"({"a":"s"})"},
      {"top-level array", R"([1,[2],{"a":1},"x"])", true, R"([1,[],{},"x"])"},
      {"scalar", R"("x")", true, R"("x")"},
      {"dropped parts still count for depth", R"({"a":)" + nested(kJsonDepthLimit, "[", "]") + "}", true, ""},
      {"at the limit in a dropped part", R"({"a":)" + nested(kJsonDepthLimit - 1, "[", "]") + "}", true,
       R"({"a":[]})"},
      {"trailing text, whole", R"({"a":1} x)", true, ""},
      {"trailing text, first value", R"({"a":1} x)", false, R"({"a":1})"},
      {"invalid inside a dropped part", R"({"a":[1,}]})", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseShallowOrderedJSON(c.text, c.whole, deeper);
    if (c.want.empty()) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(dumpJSON(*r), c.want);
    }
  }
}

// Values whose text must read back as a value that writes the same text.
std::vector<std::pair<std::string, Json>> oddValues() {
  std::vector<std::pair<std::string, Json>> out;
  const double two63 = 9223372036854775808.0;
  const double numbers[] = {-0.0,
                            0.0,
                            1.0,
                            -1.0,
                            1.5,
                            1e20,
                            1e21,
                            -1e19,
                            two63,
                            -two63,
                            2 * two63,
                            1e-7,
                            123456789012345678.0,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::lowest(),
                            std::numeric_limits<double>::denorm_min(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            std::nan("")};
  for (const double d : numbers) out.emplace_back("number " + formatJSONNumber(d), Json(d));
  out.emplace_back("integers", Json::array({INT64_MIN, INT64_MAX, UINT64_MAX, 0}));
  const std::string texts[] = {
      "a\xD1"
      "b.example",
      "\xEF\xBF\xBD",
      "\xD1\xEF\xBF\xBD",
      std::string("nul\0byte", 8),
      "\xC0\xAF",
      "\xED\xA0\x80",
      "\xE4\xB8",
      "\xF4\x90\x80\x80",
      "\xF0\x9F\x98\x80",
      "\xE2\x80\xA8\xE2\x80\xA9",
      "\x7F\x1F<>&\"\\",
  };
  for (const auto& t : texts) {
    out.emplace_back("text", Json(t));
    out.emplace_back("key", Json::object({{t, 1}}));
  }
  // Keys that read back as one another, or sort elsewhere once read back.
  out.emplace_back("keys meeting",
                   Json::object({{"a\xD1", 1}, {"a\xD2", 2}, {"a\xEF\xBF\xBD", 3}, {"a", 4}}));
  out.emplace_back("key sorting elsewhere",
                   Json::object({{"\xC0", 1}, {"\xE4\xB8\xAD", 2}, {"\xEF\xBF\xBE", 3}}));
  out.emplace_back("keys and prefixes", Json::object({{"a\xD1", 1}, {"a\xD1z", 2}, {"a\xD2", 3}}));
  out.emplace_back("nested", Json::object({{"o", Json::object({{"x\xFF", Json::array({-0.0, "\xFE"})}})}}));
  // Every single byte, in a text and as a key; then texts of random bytes.
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    out.emplace_back("byte " + std::to_string(b), Json::object({{one, one + "x" + one}}));
  }
  std::mt19937 random(20261231);
  for (int i = 0; i < 300; ++i) {
    std::string t(random() % 12, '\0');
    for (auto& c : t) c = static_cast<char>(random() % 3 == 0 ? random() % 128 : 0x80 + random() % 128);
    Json o = Json::object();
    o[t] = t;
    o[t.substr(0, t.size() / 2)] = random() % 2 ? Json(-0.0) : Json(t);
    out.emplace_back("random " + std::to_string(i), o);
  }
  return out;
}

TEST(JsonText, WrittenTextReadsBackTheSame) {
  for (const auto& [name, v] : oddValues()) {
    SCOPED_TRACE(name);
    const std::string text = canonicalJSON(v);
    auto back = parseJSON(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(canonicalJSON(*back), text);
    EXPECT_EQ(JsonText(*back), JsonText(v));
    // The records' writer, indented and in insertion order, as the files are.
    const std::string indented = dumpJSON(toOrderedJson(v), 2);
    auto ordered = parseOrderedJSON(indented);
    ASSERT_TRUE(ordered) << indented;
    EXPECT_EQ(dumpJSON(*ordered, 2), indented);
    // The canonical text stored and indented into a file reads back as itself.
    std::string stored;
    appendIndentedJSON(stored, text, 2, 0);
    auto reloaded = parseJSON(stored);
    ASSERT_TRUE(reloaded) << stored;
    EXPECT_EQ(canonicalJSON(*reloaded), text);
  }
}

TEST(JsonText, NumbersWithoutAReadableTwin) {
  const std::pair<double, const char*> cases[] = {
      {-0.0, "0"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(canonicalJSON(Json::array({v})), std::string("[") + want + "]");
  }
  // Documents written number by number keep Go's text.
  EXPECT_EQ(formatJSONNumber(-0.0), "-0");
}

}  // namespace
}  // namespace nodeharbor
