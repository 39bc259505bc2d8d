// Odd and hostile share-link input through the real program on 127.0.0.1:
// Clash documents that expand without bound (pasted and downloaded), raw
// passwords of legacy Shadowsocks links, Trojan without TLS shared and read
// back, and line numbers behind leading blank lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "child.h"
#include "http_client.h"
#include "local_http.h"
#include "ports.h"
#include "temp_dir.h"
#include "util/base64.h"

namespace nodeharbor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
const std::string kBinary = NODEHARBOR_BINARY;
const std::string kTooLarge = "YAML 内容过大或别名展开过多，已拒绝整个文档";
const std::string kUnsupported =
    "暂不支持此分享协议；可导入 VMess / VLESS / SS / Trojan / SOCKS / HTTP / Hysteria2 / TUIC / AnyTLS";

// Anchors a..last, each a list of ten aliases of the one before; the first
// entry aliases the last.
std::string laughs(char last) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= last; ++c) {
    const std::string alias = std::string("*") + static_cast<char>(c - 1);
    text += std::string(1, c) + ": &" + c + " [" + alias;
    for (int i = 1; i < 10; ++i) text += ", " + alias;
    text += "]\n";
  }
  return text + "proxies:\n  - {name: big, type: trojan, server: t.example, port: 443, password: pw, x: *" +
         std::string(1, last) + "}\n";
}

// Every entry aliases one list just inside an entry's own limit.
std::string sharedList() {
  std::string text = "big: &big [";
  for (int i = 0; i < 9000; ++i) text += "v,";
  text += "v]\nproxies:\n";
  for (int i = 0; i < 300; ++i)
    text += "  - {name: n" + std::to_string(i) +
            ", type: trojan, server: t.example, port: 443, password: pw, x: *big}\n";
  return text;
}

class HostileLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "data");
    std::ofstream(root_ / "data/settings.json") << R"({"autoDeploy":false})";
    port_ = freePort();
    program_ = std::make_unique<Child>(
        kBinary, std::vector<std::string>{"-dir", root_.path(), "-panel", std::to_string(port_), "-no-open"},
        std::vector<std::string>{"XDG_CONFIG_HOME=" + (root_ / "xdg"),
                                 "NODEHARBOR_GITHUB_API=http://127.0.0.1:1"});
    ASSERT_TRUE(waitForHttp(port_, std::chrono::seconds(20)));
    auto state = httpRequest(port_, "GET", "/api/state");
    ASSERT_EQ(state.status, 200) << state.body;
    token_ = json::parse(state.body)["token"];
  }

  HttpReply post(const std::string& path, const json& body) {
    return httpRequest(port_, "POST", path, {{"X-App-Token", token_}, {"Content-Type", "application/json"}},
                       body.dump());
  }
  // The error text of a refused request, or what came instead.
  static std::string errorOf(const HttpReply& r) {
    if (r.status != 400) return "status " + std::to_string(r.status) + ": " + r.body;
    return json::parse(r.body)["error"];
  }
  HttpReply import(const std::string& text) {
    return post("/api/import", {{"text", text}, {"deploy", false}});
  }
  json nodes() { return json::parse(httpRequest(port_, "GET", "/api/state").body)["nodes"]; }
  // The node as settings.json holds it.
  json storedNode(const std::string& id) {
    const json saved = json::parse(readText(root_ / "data/settings.json"));
    for (const json& n : saved["nodes"])
      if (n["id"] == id) return n;
    return nullptr;
  }

  TempDir root_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<Child> program_;
};

TEST_F(HostileLinks, AliasBombsAreRefusedAsWholeDocuments) {
  const std::string shared = sharedList();
  const size_t sharedLine = 3 + 110;  // the entry that passes the budget
  struct Case {
    const char* name;
    std::string document;
    std::string warning;
  };
  const Case cases[] = {
      {"nested_lists_of_aliases", laughs('h'), "第 6 行：" + kTooLarge},
      {"every_entry_aliases_one_list", shared, "第 " + std::to_string(sharedLine) + " 行：" + kTooLarge},
  };
  std::string served;
  LocalHttpServer provider([&](const LocalRequest&) { return LocalReply{200, {}, served}; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(import(c.document)), "没有导入有效节点：" + c.warning);

    served = c.document;
    auto added = post("/api/subscription/add", {{"name", c.name}, {"url", provider.url("/sub")}});
    ASSERT_EQ(added.status, 200) << added.body;
    const std::string id = json::parse(added.body)["id"];
    EXPECT_EQ(errorOf(post("/api/subscription/refresh", {{"id", id}})),
              "订阅下载或解析失败，请检查地址与网络");
    EXPECT_TRUE(nodes().empty());
  }
  // The program kept serving throughout; an honest document still reads.
  auto ok = import("proxies:\n  - {name: ok, type: trojan, server: t.example, port: 443, password: pw}\n");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(json::parse(ok.body)["count"], 1);
}

TEST_F(HostileLinks, LegacyShadowsocksPasswordsAreStoredExactly) {
  struct Case {
    const char* name;
    std::string password;
  };
  const Case cases[] = {
      {"space", "pass word"},     {"slash", "a/b/c"},           {"hash", "a#b"},
      {"question_mark", "a?b=c"}, {"percent_escape", "pct%41"}, {"at_sign", "p@ss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string link =
        "ss://" + base64Encode("aes-256-gcm:" + c.password + "@ss.example:8388", B64Alphabet::Std, true) +
        "#" + c.name;
    auto r = import(link);
    ASSERT_EQ(r.status, 200) << r.body;
    const json result = json::parse(r.body);
    ASSERT_EQ(result["nodeIds"].size(), 1u);
    const std::string id = result["nodeIds"][0];
    const json stored = storedNode(id);
    ASSERT_TRUE(stored.is_object());
    const json& server = stored["outbound"]["settings"]["servers"][0];
    EXPECT_EQ(server["password"], c.password);
    EXPECT_EQ(server["method"], "aes-256-gcm");
    EXPECT_EQ(server["address"], "ss.example");
    EXPECT_EQ(server["port"], 8388);

    // Shared and read back, it is the very node (an import adds nothing).
    auto share = post("/api/node/share", {{"id", id}});
    ASSERT_EQ(share.status, 200) << share.body;
    auto again = import(json::parse(share.body)["url"].get<std::string>());
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(json::parse(again.body)["count"], 0);
  }
}

TEST_F(HostileLinks, TrojanWithoutTLSSharesALinkOfTheSameNode) {
  struct Case {
    const char* name;
    const char* link;
    const char* shared;
  };
  const Case cases[] = {
      {"plain", "trojan://pw@t.example:443?security=none#n",
       "trojan://pw@t.example:443?security=none&type=tcp#n"},
      {"over_websocket", "trojan://pw@t.example:80?security=none&type=ws&path=/t#w",
       "trojan://pw@t.example:80?path=%2Ft&security=none&type=ws#w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = import(c.link);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string id = json::parse(r.body)["nodeIds"][0];
    EXPECT_FALSE(storedNode(id)["outbound"]["streamSettings"].contains("security"));

    auto share = post("/api/node/share", {{"id", id}});
    ASSERT_EQ(share.status, 200) << share.body;
    const std::string url = json::parse(share.body)["url"];
    EXPECT_EQ(url, c.shared);
    auto again = import(url);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(json::parse(again.body)["count"], 0);  // the same outbound, so the same node
  }
  EXPECT_EQ(nodes().size(), std::size(cases));
}

TEST_F(HostileLinks, WarningsNameTheLineAsWritten) {
  struct Case {
    const char* name;
    std::string text;
    std::string warning;
  };
  const Case cases[] = {
      {"two_blank_lines", "\n\nnot-a-link", "第 3 行：" + kUnsupported},
      {"blank_lines_with_carriage_returns", "\r\n \r\n\r\nnot-a-link\r\n", "第 4 行：" + kUnsupported},
      {"clash_after_blank_lines", "\n\nproxies:\n  - {name: x, type: ssr}\n", "第 4 行：" + kUnsupported},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf(import(c.text)), "没有导入有效节点：" + c.warning);
  }
}

}  // namespace
}  // namespace nodeharbor::test
