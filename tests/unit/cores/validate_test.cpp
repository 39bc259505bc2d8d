// The document check of a core, with small shell scripts standing in for the
// core executable so that each outcome of the check can be chosen.
#include <gtest/gtest.h>

#include "cores/cores.h"
#include "status.h"
#include "temp_dir.h"

namespace nodeharbor {
namespace {

// Steps from character to character: the lead byte gives the length and each byte after it must
// have the form 10xxxxxx. This checks structure only, which is enough to notice a cut inside a
// character.
bool validUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The shifts compare the top bits with 110, 1110 and 11110. A lead byte of 0xE9 gives 0xE9 >>
    // 4 = 14, so three bytes.
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Zero means a continuation byte where a character should start, as after a cut at the front;
    // the second test catches a character cut off at the end.
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// The message names the engine, not the whole key, so sing-box-n1 is reported as sing-box. After
// it comes the trimmed output of both streams, or the way the process ended if it printed nothing.
TEST(ValidateCore, OutcomesOfTheCheck) {
  struct Case {
    const char* name;
    std::string key;
    std::string body;      // the stand-in executable's script
    std::string expected;  // empty: the check passes
  };
  const Case cases[] = {
      {"passes", "xray", "exit 0", ""},
      {"refusal with its output trimmed", "xray", "printf '  \\n bad inbound\\n\\n' >&2; exit 23",
       "xray 配置校验失败：bad inbound"},
      {"stdout and stderr together", "sing-box-n1", "echo one; echo two >&2; exit 1",
       "sing-box 配置校验失败：one\ntwo"},
      {"silent refusal names the exit", "xray", "exit 3", "xray 配置校验失败：exit status 3"},
      {"death by signal", "sing-box", "kill -9 $$", "sing-box 配置校验失败：signal: killed"},
  };
  test::TempDir dir("nh-validate");
  platform::Launcher launcher;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each row its own script: core0, core1 and so on. The scripts ignore their
    // arguments, so doc.json need not exist.
    const std::string exe = dir.script("core" + std::to_string(i++), c.body);
    auto r = validateCore(launcher, dir.path(), c.key, dir / "doc.json", exe);
    if (c.expected.empty()) {
      EXPECT_OK(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.expected);
    }
  }
}

TEST(ValidateCore, MissingExecutableNamesTheEngine) {
  platform::Launcher launcher;
  auto r = validateCore(launcher, "/nonexistent", "sing-box-abc", "/nonexistent/doc.json",
                        "/nonexistent/sing-box");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "sing-box 核心不存在，请放入 bin 或在面板更新");
}

TEST(ValidateCore, KeepsTheLastOutputOnACharacterBoundary) {
  test::TempDir dir("nh-validate");
  platform::Launcher launcher;
  // 3000 bytes of three-byte characters, then a marker: a cut 1500 bytes
  // from the end would fall inside a character.
  const std::string exe = dir.script(
      "core", "i=0; while [ $i -lt 1000 ]; do printf '错'; i=$((i+1)); done; printf 'ABCD'; exit 1");
  auto r = validateCore(launcher, dir.path(), "xray", dir / "doc.json", exe);
  ASSERT_FALSE(r);
  const std::string prefix = "xray 配置校验失败：";
  // Proves that the message starts with the prefix, without which the substr below would cut at
  // the wrong place.
  ASSERT_EQ(r.error().message.rfind(prefix, 0), 0u);
  const std::string tail = r.error().message.substr(prefix.size());
  // The output has 3000 + 4 = 3004 bytes, so the last 1500 start at offset 1504, inside the
  // character that begins at 1503. Moving on to the next one, at 1506, leaves 1498 bytes, within
  // both bounds.
  EXPECT_LE(tail.size(), 1500u);
  EXPECT_GE(tail.size(), 1497u);
  EXPECT_TRUE(validUTF8(tail));
  EXPECT_EQ(tail.substr(tail.size() - 4), "ABCD");
}

// The script appends its working directory, the asset variable and its arguments to one record, so
// a single comparison covers both calls and their order. Brackets make the argument boundaries
// visible. The variable points to bin under the root for both engines.
TEST(ValidateCore, CallsEachDialectInTheRootWithTheAssetDirectory) {
  test::TempDir dir("nh-validate");
  platform::Launcher launcher;
  const std::string record = dir / "record";
  const std::string exe = dir.script(
      "core", "{ pwd; echo \"$XRAY_LOCATION_ASSET\"; for a in \"$@\"; do echo \"[$a]\"; done; } >> " +
                  record + "; exit 0");
  ASSERT_TRUE(validateCore(launcher, dir.path(), "xray", "/d/xray.json.pending.json", exe));
  ASSERT_TRUE(validateCore(launcher, dir.path(), "sing-box-n1", "/d/s.json.pending.json", exe));
  EXPECT_EQ(test::readText(record), dir.path() + "\n" + dir.path() + "/bin\n[run]\n[-test]\n[-config]\n" +
                                        "[/d/xray.json.pending.json]\n" + dir.path() + "\n" + dir.path() +
                                        "/bin\n[check]\n[-c]\n[/d/s.json.pending.json]\n");
}

}  // namespace
}  // namespace nodeharbor
