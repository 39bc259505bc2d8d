// Size bounds: names cut at a character boundary, long fields refused, and
// the same rules whichever source form brought the entry; warnings and
// warning lists cut.
#include "nodes/bounds.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nodes/links.h"
#include "status.h"

namespace nodeharbor {
namespace {

using links::boundWarnings;
using links::firstCharacters;
using links::joinWarnings;
using links::kWarningListLimit;

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(FirstCharacters, CutsBeforeALeadByte) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string want;
  } cases[] = {
      {"ascii_shorter", "abc", 5, "abc"},
      {"ascii_exact", "abcde", 5, "abcde"},
      {"ascii_cut", "abcdef", 5, "abcde"},
      // Three bytes per character: the byte count passes the limit long
      // before the character count does.
      {"cjk_kept_whole", repeat("香", 5), 5, repeat("香", 5)},
      {"cjk_cut", repeat("香", 6), 5, repeat("香", 5)},
      {"four_byte_characters", repeat("😀", 4), 3, repeat("😀", 3)},
      {"mixed", "a香b😀c", 4, "a香b😀"},
      // Stray continuation bytes belong to the character before them.
      {"stray_continuation_bytes",
       "ab\x80\x80"
       "cd",
       2, "ab\x80\x80"},
      {"zero", "abc", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstCharacters(c.text, c.limit), c.want);
  }
}

std::vector<std::string> numbered(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 1; i <= n; ++i) out.push_back("w" + std::to_string(i));
  return out;
}

TEST(BoundWarnings, ListAndLength) {
  const std::string longWarning = "第 1 行：" + repeat("名", 600);
  const std::string cutWarning = std::string(firstCharacters(longWarning, 512)) + "…";
  std::vector<std::string> hundredOne = numbered(100);
  hundredOne.push_back("…等 101 条");
  std::vector<std::string> manyWant = numbered(100);
  manyWant.push_back("…等 250000 条");
  struct Case {
    const char* name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  } cases[] = {
      {"none", {}, {}},
      {"short_ones_unchanged", {"a", "", "b"}, {"a", "", "b"}},
      {"exactly_the_limit", numbered(100), numbered(100)},
      {"one_past_the_limit", numbered(101), hundredOne},
      {"very_many", numbered(250000), manyWant},
      {"long_warning_cut", {longWarning, "x"}, {cutWarning, "x"}},
      {"warning_of_exactly_the_length", {repeat("名", 512)}, {repeat("名", 512)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(boundWarnings(c.in), c.want);
  }
  EXPECT_EQ(firstCharacters(cutWarning, 513), cutWarning);
  EXPECT_EQ(cutWarning.size(), std::string("第 1 行：").size() + 506 * 3 + std::string("…").size());
}

TEST(BoundWarnings, JoinedTextFollowsTheSameRule) {
  EXPECT_EQ(joinWarnings({}), "");
  EXPECT_EQ(joinWarnings({"", "b"}), "；b");
  std::string want;
  for (size_t i = 1; i <= 100; ++i) want += "w" + std::to_string(i) + "；";
  want += "…等 1000 条";
  EXPECT_EQ(joinWarnings(numbered(1000)), want);
}

// A read of many bad entries keeps the texts an answer shows and only
// counts the rest, in every form that warns per entry.
TEST(BoundWarnings, ReadsKeepTheShownWarningsAndCountTheRest) {
  std::string lines, clash = "proxies:\n", sip = R"({"servers":[)";
  for (int i = 0; i < 1000; ++i) {
    lines += "bad://" + std::to_string(i) + "\n";
    clash += "  - {name: n" + std::to_string(i) + ", type: nope, server: s, port: 1}\n";
    sip += std::string(i ? "," : "") + "[]";
  }
  sip += "]}";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {{"links", lines}, {"clash", clash}, {"sip008", sip}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedLinks got = parseLinks(c.text);
    EXPECT_TRUE(got.nodes.empty());
    ASSERT_EQ(got.warnings.size(), kWarningListLimit);
    EXPECT_EQ(got.droppedWarnings, 1000 - kWarningListLimit);
    const auto shown = boundWarnings(got.warnings, got.droppedWarnings);
    ASSERT_EQ(shown.size(), kWarningListLimit + 1);
    EXPECT_EQ(shown.front(), got.warnings.front());
    EXPECT_EQ(shown.back(), "…等 1000 条");
  }
}

nodeSpec trojan() {
  nodeSpec s;
  s.protocol = "trojan";
  s.server = "t.example";
  s.port = 443;
  s.credential = "pw";
  return s;
}

TEST(MakeNodeBounds, LongFieldsAreRefusedNamesCut) {
  const std::string limit(links::kFieldLimit, 'a');
  const std::string over(links::kFieldLimit + 1, 'a');
  struct Case {
    const char* name;
    std::function<void(nodeSpec&)> change;
    const char* error;  // nullptr: accepted
    std::string wantName = {};
  } cases[] = {
      {"path_at_the_limit", [&](nodeSpec& s) { s.path = limit; }, nullptr, "trojan · t.example"},
      {"path_over", [&](nodeSpec& s) { s.path = over; }, "节点字段 path 过长（最多 4096 字节）"},
      {"server_over", [&](nodeSpec& s) { s.server = over; }, "节点字段 server 过长（最多 4096 字节）"},
      {"credential_over", [&](nodeSpec& s) { s.credential = over; },
       "节点字段 credential 过长（最多 4096 字节）"},
      {"host_over", [&](nodeSpec& s) { s.host = over; }, "节点字段 host 过长（最多 4096 字节）"},
      // Measured before anything else, so an unknown transport does not
      // quote the whole text back.
      {"network_over_before_its_check", [&](nodeSpec& s) { s.network = over; },
       "节点字段 network 过长（最多 4096 字节）"},
      {"extra_value_over", [&](nodeSpec& s) { s.extra["obfs"] = over; },
       "节点字段 obfs 过长（最多 4096 字节）"},
      {"extra_list_over",
       [&](nodeSpec& s) {
         s.extra["obfs_password"] = Json::array({limit, "b"});
       },
       "节点字段 obfs_password 过长（最多 4096 字节）"},
      {"name_of_the_limit", [](nodeSpec& s) { s.name = repeat("名", 256); }, nullptr, repeat("名", 256)},
      {"name_cut", [](nodeSpec& s) { s.name = repeat("名", 4000); }, nullptr, repeat("名", 256)},
      {"huge_name_cut_not_refused", [](nodeSpec& s) { s.name = std::string(3 << 20, 'n'); }, nullptr,
       std::string(256, 'n')},
      {"derived_name_cut", [&](nodeSpec& s) { s.server = limit; }, nullptr,
       std::string(firstCharacters("trojan · " + limit, 256))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nodeSpec spec = trojan();
    c.change(spec);
    auto node = makeNode(spec);
    if (c.error) {
      ASSERT_FALSE(node);
      EXPECT_EQ(node.error().message, c.error);
      continue;
    }
    ASSERT_OK(node);
    EXPECT_EQ(node->name, c.wantName);
  }
}

// Every source form reaches the same bound: the entry's name is cut and an
// entry with a long field becomes a warning while the others import.
TEST(SourceBounds, EverySourceFormIsBounded) {
  const std::string longName = repeat("名", 300);
  const std::string cutName = repeat("名", 256);
  const std::string longPath = "/" + std::string(5000, 'p');
  const std::string refusal = "节点字段 path 过长（最多 4096 字节）";
  struct Case {
    const char* name;
    std::string text;
    std::string warning;
  } cases[] = {
      {"share_links",
       "trojan://pw@a.example:443#" + longName + "\ntrojan://pw@b.example:443?type=ws&path=" + longPath +
           "#B\n",
       "第 2 行：" + refusal},
      {"clash",
       "proxies:\n  - {name: " + longName +
           ", type: trojan, server: a.example, port: 443, password: pw}\n"
           "  - {name: B, type: trojan, server: b.example, port: 443, password: pw, network: ws, ws-opts: "
           "{path: " +
           longPath + "}}\n",
       "第 3 行：" + refusal},
      {"sip008",
       R"({"servers":[{"remarks":")" + longName +
           R"(","server":"a.example","server_port":443,"password":"pw","method":"aes-128-gcm"},)"
           R"({"remarks":"B","server":"b.example","server_port":443,"password":")" +
           std::string(5000, 'x') + R"(","method":"aes-128-gcm"}]})",
       "第 2 项：节点字段 credential 过长（最多 4096 字节）"},
      {"sing_box",
       R"({"outbounds":[{"type":"trojan","tag":")" + longName +
           R"(","server":"a.example","server_port":443,"password":"pw"},)"
           R"({"type":"trojan","tag":"B","server":"b.example","server_port":443,"password":"pw",)"
           R"("transport":{"type":"ws","path":")" +
           longPath + R"("}}]})",
       "第 2 项：" + refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedLinks got = parseLinks(c.text);
    ASSERT_EQ(got.nodes.size(), 1u);
    EXPECT_EQ(got.nodes[0].name, cutName);
    EXPECT_EQ(got.nodes[0].server, "a.example");
    EXPECT_EQ(got.warnings, std::vector<std::string>{c.warning});
  }
}

}  // namespace
}  // namespace nodeharbor
