// parseLinks: whole-body base64, line numbering, warnings.
#include <gtest/gtest.h>

#include "nodes/links.h"
#include "util/base64.h"

namespace nodeharbor {
namespace {

const char* const kTrojan = "trojan://pw@t.example:443#T1";
const char* const kVless = "vless://id@v.example:443?security=tls#V1";
const char* const kSocks = "socks://127.0.0.1:1080#S1";
const char* const kUnsupported =
    "暂不支持此分享协议；可导入 VMess / VLESS / SS / Trojan / SOCKS / HTTP / Hysteria2 / TUIC / AnyTLS";

std::vector<std::string> names(const ParsedLinks& r) {
  std::vector<std::string> out;
  for (const auto& n : r.nodes) out.push_back(n.name);
  return out;
}

// Breaks text into lines of `width` characters joined by `sep`.
std::string wrap(const std::string& text, size_t width, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < text.size(); i += width) {
    if (i > 0) out += sep;
    out += text.substr(i, width);
  }
  return out;
}

TEST(ParseLinks, BlankAndCommentLinesOnly) {
  auto r = parseLinks("\n  \n# comment\r\n\t#another\n\n");
  EXPECT_TRUE(r.nodes.empty());
  EXPECT_TRUE(r.warnings.empty());
  auto empty = parseLinks("");
  EXPECT_TRUE(empty.nodes.empty());
  EXPECT_TRUE(empty.warnings.empty());
}

TEST(ParseLinks, LineNumbersCountBlankAndCommentLines) {
  const std::string text = std::string(kTrojan) + "\n\n\nbogus line\r\n# note\n  vless://id@h:0  \n" + kSocks;
  auto r = parseLinks(text);
  EXPECT_EQ(names(r), (std::vector<std::string>{"T1", "S1"}));
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_EQ(r.warnings[0], std::string("第 4 行：") + kUnsupported);
  EXPECT_EQ(r.warnings[1], "第 6 行：服务器地址或端口无效");
}

TEST(ParseLinks, LeadingBlankLinesKeepTheirNumbers) {
  struct Case {
    const char* name;
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"two_blank_lines", "\n\nbogus", "第 3 行："},
      {"blank_comment_blank", "\n\n# c\n\nbogus", "第 5 行："},
      {"white_space_lines", "  \r\n\t\n\xE3\x80\x80\nbogus  \n\n", "第 4 行："},
      {"byte_order_mark_then_blank", "\xEF\xBB\xBF\nbogus", "第 2 行："},
      // Valid base64 by chance; its decoding holds no link.
      {"word_that_reads_as_base64", "\n\nnot-a-link", "第 3 行："},
      {"clash_entry_after_blank_lines", "\n\r\n\nproxies:\n  - {name: x, type: ssr}\n", "第 5 行："},
      {"clash_after_unicode_blank_line", "\xE3\x80\x80\nproxies:\n\n  - {name: x, type: ssr}\n", "第 4 行："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseLinks(c.text);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0], std::string(c.line) + kUnsupported);
  }
}

TEST(ParseLinks, DuplicatesStayAndOrderIsKept) {
  auto r = parseLinks(std::string(kVless) + "\n" + kTrojan + "\n" + kVless);
  EXPECT_EQ(names(r), (std::vector<std::string>{"V1", "T1", "V1"}));
}

TEST(ParseLinks, Base64Bodies) {
  const std::string plain = std::string(kTrojan) + "\n" + kVless + "\r\n# comment\n" + kSocks + "\n";
  struct Case {
    const char* name;
    std::string body;
  };
  const std::string stdPadded = base64Encode(plain, B64Alphabet::Std, true);
  const std::string urlRaw = base64Encode(plain, B64Alphabet::Url, false);
  ASSERT_NE(stdPadded.find_first_of("+/"), std::string::npos) << "the body should exercise the alphabet";
  const Case cases[] = {
      {"std_padded_76_crlf", wrap(stdPadded, 76, "\r\n")},
      {"url_unpadded_76_lf", wrap(urlRaw, 76, "\n")},
      {"std_unpadded_one_line", base64Encode(plain, B64Alphabet::Std, false)},
      {"url_padded_with_bom",
       "\xEF\xBB\xBF" + wrap(base64Encode(plain, B64Alphabet::Url, true), 76, "\n") + "\n"},
      {"bom_before_plain_text", "\xEF\xBB\xBF" + plain},
      {"plain", plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseLinks(c.body);
    EXPECT_EQ(names(r), (std::vector<std::string>{"T1", "V1", "S1"}));
    EXPECT_TRUE(r.warnings.empty()) << r.warnings[0];
  }
}

TEST(ParseLinks, TextWithSchemeMarkIsNeverDecodedWhole) {
  // The first line alone is base64 of a valid link, but the text holds "://".
  const std::string encoded = base64Encode(kTrojan, B64Alphabet::Std, false);
  auto r = parseLinks(encoded + "\n" + kSocks);
  EXPECT_EQ(names(r), (std::vector<std::string>{"S1"}));
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0], std::string("第 1 行：") + kUnsupported);
}

TEST(ParseLinks, UndecodableBodyIsReadLineByLine) {
  auto r = parseLinks("not base64!\n:bad");
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_EQ(r.warnings[0], std::string("第 1 行：") + kUnsupported);
  EXPECT_EQ(r.warnings[1], "第 2 行：分享链接无法解析");
}

TEST(ParseLinks, OneBadLineNeverStopsTheOthers) {
  auto r = parseLinks(std::string("vmess://!!!\n") + kTrojan + "\nss://bm9jb2xvbg@h:1\n" + kVless);
  EXPECT_EQ(names(r), (std::vector<std::string>{"T1", "V1"}));
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{"第 1 行：Base64 格式不正确", "第 3 行：Shadowsocks 密码缺失"}));
}

TEST(ParseLinks, LinesAreTrimmedOfUnicodeSpace) {
  auto r = parseLinks(std::string("\xE3\x80\x80") + kTrojan + "\xC2\xA0\n" + kSocks);
  EXPECT_EQ(names(r), (std::vector<std::string>{"T1", "S1"}));
  EXPECT_TRUE(r.warnings.empty());
}

}  // namespace
}  // namespace nodeharbor
