// stringVal, intVal, b64 and the loose JSON object reader.
#include <gtest/gtest.h>

#include "nodes/links.h"
#include "nodes/text.h"
#include "share_links.h"

namespace nodeharbor {
namespace {

// Floats print as with %g, six significant digits, so 1e6 gives "1e+06" while the integer 1000000
// keeps all its digits. Lists are joined with commas, and an object becomes compact JSON with
// sorted keys and '<' escaped.
TEST(StringVal, EveryKindOfValue) {
  struct Case {
    const char* name;
    Json value;
    const char* text;
  };
  const Case cases[] = {
      {"null", Json(), ""},
      {"text", Json("h2,http/1.1"), "h2,http/1.1"},
      {"json_whole_number", Json(443.0), "443"},
      {"json_fraction", Json(1.5), "1.5"},
      {"json_million", Json(1e6), "1e+06"},
      {"json_tiny", Json(0.00001), "1e-05"},
      {"json_negative", Json(-2.0), "-2"},
      {"database_integer", Json(int64_t{1000000}), "1000000"},
      {"database_negative", Json(int64_t{-7}), "-7"},
      {"true", Json(true), "true"},
      {"false", Json(false), "false"},
      {"bytes", Json::binary({'a', 'b', 0xE4, 0xB8, 0xAD}), "ab\xE4\xB8\xAD"},
      {"list_of_texts", Json::array({"h2", "http/1.1"}), "h2,http/1.1"},
      {"mixed_list", Json::array({"a", 2.0, true}), "a,2,true"},
      {"object", Json::parse(R"({"b":1,"a":"<"})"), R"({"a":"\u003c","b":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stringVal(c.value), c.text);
  }
}

// A missing key and a container that is not an object both read as empty text, so callers can
// chain member() and stringVal() without checking first.
TEST(StringVal, AbsentMemberIsEmpty) {
  const Json o = Json::parse(R"({"a":"x"})");
  EXPECT_EQ(stringVal(member(o, "missing")), "");
  EXPECT_EQ(stringVal(member(Json::array(), "a")), "");
  EXPECT_EQ(stringVal(member(o, "a")), "x");
}

// The value has to read as an optional sign and decimal digits, nothing else; whatever does not
// gives 0, so 0 can also mean a failure. A float goes by its text: 443.0 is "443" and passes, 1e6
// is "1e+06" and gives 0. One past the maximum gives 0 too, not the nearest limit.
TEST(IntVal, DecimalIntegersOnly) {
  struct Case {
    const char* name;
    Json value;
    int64_t want;
  };
  const Case cases[] = {
      {"json_number", Json(443.0), 443},
      {"database_integer", Json(int64_t{443}), 443},
      {"text", Json("443"), 443},
      {"text_with_fraction", Json("443.0"), 0},
      {"json_fraction", Json(1.5), 0},
      {"json_million_reads_as_exponent", Json(1e6), 0},
      {"plus_sign", Json("+7"), 7},
      {"minus_sign", Json("-7"), -7},
      {"leading_space", Json(" 7"), 0},
      {"trailing_space", Json("7 "), 0},
      {"sign_only", Json("-"), 0},
      {"empty", Json(""), 0},
      {"null", Json(), 0},
      {"boolean", Json(true), 0},
      {"max", Json("9223372036854775807"), INT64_MAX},
      {"min", Json("-9223372036854775808"), INT64_MIN},
      {"overflow", Json("9223372036854775808"), 0},
      {"hex", Json("0x10"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(intVal(c.value), c.want);
  }
}

TEST(B64, FourDecodingsAndLeniency) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;  // nullptr: error
  };
  const Case cases[] = {
      {"std_padded", "aGk/Pz4+", "hi?\?>>"},
      {"std_unpadded", "aGVsbG8", "hello"},
      {"std_padded_short", "aGVsbG8=", "hello"},
      {"url_alphabet", "aGk_Pz4-", "hi?\?>>"},
      {"url_padded", "aGk_Pw==", "hi??"},
      {"spare_bits_set", "aGVsbG9=", "hello"},
      {"surrounding_space", " \t aGVsbG8=\r\n ", "hello"},
      {"line_breaks_inside", "aGVs\r\nbG8\n=", "hello"},
      {"empty", "", ""},
      {"mixed_alphabets", "aGk/Pz4-", nullptr},
      {"bad_length", "aGVsb", nullptr},
      {"padding_on_unpadded_length", "aGVsbG8==", nullptr},
      {"inner_space", "aGVs bG8=", nullptr},
      {"not_base64", "!!!!", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = b64(c.text);
    // Line breaks may stand anywhere in the text but spaces only around it, and the two alphabets
    // may not be mixed; each breach gives the same message.
    if (c.want == nullptr) {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message, "Base64 格式不正确");
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
  }
}

// "/w==" decodes to the single byte 0xFF, which is not UTF-8. Callers that need text have to check
// it themselves.
TEST(B64, BytesAreNotValidated) {
  auto got = b64("/w==");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "\xFF");
}

// Integers are turned into floats at every depth, so a port of 1000000 reads as "1e+06" while 2
// still reads as "2" and passes intVal. A number beyond the int64_t range is accepted as well.
TEST(DecodeJSONObject, NumbersBecomeFloats) {
  auto o = decodeJSONObject(R"({"port":1000000,"aid":2,"big":18446744073709551615,"nested":[1]})");
  ASSERT_TRUE(o);
  EXPECT_TRUE((*o)["port"].is_number_float());
  EXPECT_EQ(stringVal((*o)["port"]), "1e+06");
  EXPECT_EQ(intVal((*o)["aid"]), 2);
  EXPECT_TRUE((*o)["big"].is_number_float());
  EXPECT_TRUE((*o)["nested"][0].is_number_float());
}

// 0xFF and 0xC3 each become one U+FFFD. 0xC3 opens a two-byte sequence, but the quote after it
// must not be swallowed, or the string would never end.
TEST(DecodeJSONObject, InvalidUTF8BecomesReplacement) {
  auto o = decodeJSONObject("{\"ps\":\"a\xFF\xC3\"}");
  ASSERT_TRUE(o);
  EXPECT_EQ((*o)["ps"], "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A byte order mark in front or text after the object is refused, though plain spaces around it
// are fine.
TEST(DecodeJSONObject, OnlyObjects) {
  for (const char* text : {"[1]", "null", "\"x\"", "{", "\xEF\xBB\xBF{}", "{} x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decodeJSONObject(text));
  }
  EXPECT_TRUE(decodeJSONObject(" {} "));
}

// Spaces are matched as whole UTF-8 characters and only at the ends, so the one inside "x y"
// stays.
TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  using links::trimSpace;
  EXPECT_EQ(trimSpace(" \t\r\n\v\fx y\n"), "x y");
  EXPECT_EQ(trimSpace("\xE3\x80\x80x\xC2\xA0"), "x");              // U+3000, NBSP
  EXPECT_EQ(trimSpace("\xE2\x80\x8Ax\xE2\x80\xA9\xC2\x85"), "x");  // U+200A, U+2029, NEL
  EXPECT_EQ(trimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");          // zero-width space is not space
  EXPECT_EQ(trimSpace("\xE4\xB8\xAD"), "\xE4\xB8\xAD");
  EXPECT_EQ(trimSpace("  "), "");
}

}  // namespace
}  // namespace nodeharbor

namespace nodeharbor {
namespace {

// After a bad byte decoding resumes at the very next one, so a three-byte surrogate gives three
// replacements, not one.
TEST(ValidUTF8, OneReplacementPerBadByte) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"valid_mixed", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"overlong_three_bytes", "\xE0\x80\x80", r + r + r},
      {"overlong_two_bytes", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"past_max", "\xF4\x90\x80\x80", r + r + r + r},
      {"truncated", "x\xE4\xB8", "x" + r + r},
      {"lone_continuation", "\x80z", r + "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(links::toValidUTF8(c.in), c.out);
    // Text is valid exactly when the conversion leaves it unchanged, which ties the two functions
    // together.
    EXPECT_EQ(links::isValidUTF8(c.in), c.in == c.out);
  }
}

}  // namespace
}  // namespace nodeharbor

namespace nodeharbor {
namespace {

// nested(3) gives {"ps":[[]]}. The depth must be at least 2: 1 leaves "ps" without a value, and 0
// wraps around in the unsigned subtraction.
std::string nested(size_t depth) {
  // An object holding a chain of lists: depth counts the object too.
  return "{\"ps\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

TEST(DecodeJSONObject, NestingLimit) {
  auto deepest = decodeJSONObject(nested(kJsonDepthLimit));
  ASSERT_TRUE(deepest);
  EXPECT_EQ(stringVal((*deepest)["ps"]).size(), 2 * (kJsonDepthLimit - 1) - 2);
  EXPECT_FALSE(decodeJSONObject(nested(kJsonDepthLimit + 1)));
  // A body far past the limit is refused without walking it recursively.
  EXPECT_FALSE(decodeJSONObject(nested(200000)));
  EXPECT_EQ(parseLink(test::vmessLink(nested(200000))).error().message, "VMess JSON 无效");
}

// Only the outer list is joined with bare commas. Lists and objects inside it are written as JSON,
// so "b" keeps its quotes and "a" does not.
TEST(StringVal, NestedListsAsCompactJSON) {
  EXPECT_EQ(stringVal(Json::parse(R"(["a",["b",1],{"c":[]}])")), R"(a,["b",1],{"c":[]})");
}

}  // namespace
}  // namespace nodeharbor
