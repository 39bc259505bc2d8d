// Unicode white space and lower case as the PAC rules use them.
#include "system/unicode_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "platform/platform.h"
#include "temp_dir.h"

namespace nodeharbor::unicode {
namespace {

TEST(UnicodeText, LowerCaseRows) {
  struct Case {
    const char* name;
    char32_t in, out;
  };
  const Case cases[] = {
      {"ASCII", U'Q', U'q'},
      {"digit", U'7', U'7'},
      {"Latin-1", U'Ä', U'ä'},
      {"Thorn", U'Þ', U'þ'},
      {"multiplication sign", U'×', U'×'},
      {"sharp s", U'ß', U'ß'},
      {"Latin Extended-A", U'Ł', U'ł'},
      {"dotted I", U'İ', U'i'},
      {"Y diaeresis", U'Ÿ', U'ÿ'},
      {"DZ caron", U'Ǆ', U'ǆ'},
      {"Dz caron title", U'ǅ', U'ǆ'},
      {"Latin Extended-B", U'Ǻ', U'ǻ'},
      {"Greek", U'Σ', U'σ'},
      {"Greek tonos", U'Ά', U'ά'},
      {"Cyrillic", U'Д', U'д'},
      {"Cyrillic Ё", U'Ё', U'ё'},
      {"Cyrillic Ѣ", U'Ѣ', U'ѣ'},
      {"Armenian", U'Ա', U'ա'},
      {"capital sharp s", U'\u1E9E', U'\u00DF'},
      {"Ohm sign", U'\u2126', U'\u03C9'},
      {"Kelvin sign", U'\u212A', U'k'},
      {"full-width", U'Ａ', U'ａ'},
      {"full-width Z", U'Ｚ', U'ｚ'},
      {"full-width lower", U'ａ', U'ａ'},
      {"Deseret", U'\U00010400', U'\U00010428'},
      {"Han", U'中', U'中'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as numbers so that a failure prints the code points.
    EXPECT_EQ(static_cast<uint32_t>(toLower(c.in)), static_cast<uint32_t>(c.out));
  }
}

// The generated table against a JavaScript engine's mapping of every code point.
TEST(UnicodeText, LowerCaseOfEveryCodePointMatchesJavaScript) {
  auto node = platform::findExecutable("node");
  // A missing node executable fails the test; it doesn't skip it.
  ASSERT_TRUE(node) << "node is needed for this comparison";
  test::TempDir dir("nh-lower");
  const std::string path = dir.path() + "/lower.js";
  // The unnamed stream is closed at the end of this statement, so the script is complete on disk
  // before it is run. It prints a pair of hex numbers for each code point that changes, and
  // codePointAt(0) keeps just the first code point when the lower case is longer than one.
  std::ofstream(path) << R"js(
const out = [];
for (let cp = 0; cp <= 0x10ffff; cp++) {
  if (cp >= 0xd800 && cp <= 0xdfff) continue;
  const lower = String.fromCodePoint(cp).toLowerCase().codePointAt(0);
  if (lower !== cp) out.push(cp.toString(16) + ' ' + lower.toString(16));
}
process.stdout.write(out.join('\n') + '\n');
)js";
  platform::Launcher launcher;
  platform::StartOptions options;
  options.path = *node;
  options.args = {path};
  options.output = platform::Output::CaptureStdout;
  auto run = launcher.run(options, std::chrono::seconds(120));
  ASSERT_TRUE(run && run->ok());
  std::map<uint32_t, uint32_t> expected;
  std::istringstream lines(run->output);
  std::string a, b;
  while (lines >> a >> b) expected[std::stoul(a, nullptr, 16)] = std::stoul(b, nullptr, 16);
  // Guards against output that is empty or cut short, which would otherwise show up as a flood of
  // mismatches in the table.
  ASSERT_GT(expected.size(), 1400u);
  int mismatches = 0;
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    auto it = expected.find(cp);
    // The script leaves out unchanged code points, so a missing entry means that the character
    // maps to itself.
    uint32_t want = it == expected.end() ? cp : it->second;
    uint32_t got = toLower(static_cast<char32_t>(cp));
    // Each mismatch is counted, but only the first ten are printed.
    if (got != want && ++mismatches <= 10)
      ADD_FAILURE() << std::hex << "U+" << cp << ": " << got << " != " << want;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(UnicodeText, WhiteSpace) {
  for (char32_t r : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                     U'\u2005', U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    SCOPED_TRACE(static_cast<uint32_t>(r));
    EXPECT_TRUE(isSpace(r));
  }
  // Several of these sit right next to a white space character: U+0084 before U+0085, U+200B after
  // U+200A, U+3001 after U+3000. A range that is off by one would be caught here.
  for (char32_t r :
       {U'a', U'\0', U'\u001F', U'\u0084', U'\u180E', U'\u200B', U'\u2060', U'\uFEFF', U'\u3001'}) {
    SCOPED_TRACE(static_cast<uint32_t>(r));
    EXPECT_FALSE(isSpace(r));
  }
}

TEST(UnicodeText, TrimAndLowerText) {
  struct Case {
    const char* name;
    std::string in, trimmed;
  };
  // White space is removed as whole UTF-8 characters, so the three bytes of U+3000 go together. A
  // byte that isn't valid UTF-8 is not white space: from " \xff " the two blanks go and the byte
  // stays as it was.
  const Case cases[] = {
      {"nothing to trim", "a b", "a b"},
      {"all white space", " \t\u3000\r", ""},
      {"both ends", "\u00a0\u2003 x y \r", "x y"},
      {"zero-width space stays", "\u200bx\u200b", "\u200bx\u200b"},
      {"invalid byte stops the trim", " \xff ", "\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trimSpace(c.in), c.trimmed);
  }
  // Unlike trimming, lowering replaces invalid input, one U+FFFD per byte: \xff gives one, and the
  // cut-off sequence \xe2\x80 at the end gives two.
  EXPECT_EQ(toLower("ÀB\xffΣ\xe2\x80"), "àb\uFFFDσ\uFFFD\uFFFD");
  EXPECT_EQ(toLower("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate is not text
  EXPECT_EQ(toLower("\xc0\xaf"), "\uFFFD\uFFFD");            // overlong "/"
}

}  // namespace
}  // namespace nodeharbor::unicode
