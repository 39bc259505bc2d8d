#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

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

}  // namespace
}  // namespace nodeharbor
