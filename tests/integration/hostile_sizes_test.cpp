// Sources of hostile size against the real program: the node cap refuses
// imports and refreshes that would pass it, names are cut and long fields
// refused whatever brought them, a v2rayN database of huge texts is read
// within bounds, and warning lists end in a count.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "child.h"
#include "http_client.h"
#include "local_http.h"
#include "ports.h"
#include "temp_dir.h"
#include "v2rayn_db.h"

namespace nodeharbor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kSub = "bbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kImportOverCap = "节点数量将超过上限（4 个），未导入任何节点，可在全局设置中调整上限";
constexpr const char* kRefreshOverCap =
    "订阅更新后节点数量将超过上限（4 个），节点未做更改，可在全局设置中调整上限";

// "trojan://pw@<prefix><i>.example:443#<prefix><i>" for i in [0, n), one per line.
std::string trojanLines(const std::string& prefix, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const std::string host = prefix + std::to_string(i);
    out += "trojan://pw@" + host + ".example:443#" + host + "\n";
  }
  return out;
}

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class HostileSizes : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "data");
    // A small cap set in the file, as a user would.
    const json settings = {
        {"routingMode", "bypass-cn"},
        {"healthMonitor", false},
        {"autoDeploy", false},
        {"maxNodes", 4},
        {"subscriptions",
         {{{"id", kSub}, {"name", "P"}, {"url", provider_.url("/sub")}, {"updated", ""}, {"error", ""}}}}};
    std::ofstream(root_ / "data/settings.json") << settings.dump();
    port_ = freePort();
    program_ = std::make_unique<Child>(
        NODEHARBOR_BINARY,
        std::vector<std::string>{"-dir", root_.path(), "-panel", std::to_string(port_), "-no-open"},
        std::vector<std::string>{"XDG_CONFIG_HOME=" + (root_ / "xdg")});
    ASSERT_TRUE(waitForHttp(port_, 20s)) << program_->err();
    token_ = state()["token"];
  }

  json state() {
    auto r = httpRequest(port_, "GET", "/api/state");
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body, nullptr, false);
  }
  HttpReply post(const std::string& path, const json& body) {
    return httpRequest(port_, "POST", path, {{"X-App-Token", token_}, {"Content-Type", "application/json"}},
                       body.dump());
  }
  // The error text of a refusal, or a description of what came instead.
  std::string errorOf(const HttpReply& r) {
    if (r.status != 400) return "status " + std::to_string(r.status) + ": " + r.body.substr(0, 300);
    return json::parse(r.body)["error"];
  }
  std::vector<std::string> nodeNames() {
    std::vector<std::string> out;
    const json doc = state();
    for (const auto& n : doc["nodes"]) out.push_back(n["name"]);
    return out;
  }
  std::string settingsFile() { return readText(root_ / "data/settings.json"); }
  void serve(std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    body_ = std::move(body);
  }

  TempDir root_;
  int port_ = 0;
  std::string token_;
  std::mutex mu_;
  std::string body_;
  LocalHttpServer provider_{[this](const LocalRequest&) {
    std::lock_guard<std::mutex> l(mu_);
    return LocalReply{200, {}, body_};
  }};
  std::unique_ptr<Child> program_;
};

TEST_F(HostileSizes, NodeCapRefusesImportsAndRefreshes) {
  EXPECT_EQ(state()["settings"]["maxNodes"], 4);
  struct Case {
    const char* name;
    std::string path;
    json body;
    std::string error;  // empty: accepted
    std::vector<std::string> namesAfter;
  } cases[] = {
      {"import_within_the_cap", "/api/import", {{"text", trojanLines("a", 2)}}, "", {"a0", "a1"}},
      {"import_over_the_cap", "/api/import", {{"text", trojanLines("b", 3)}}, kImportOverCap, {"a0", "a1"}},
      {"v1_import_over_the_cap",
       "/api/v1/nodes/import",
       {{"text", trojanLines("c", 3)}},
       kImportOverCap,
       {"a0", "a1"}},
      {"refresh_within_the_cap", "/api/subscription/refresh", {{"id", kSub}}, "", {"a0", "a1", "s0", "s1"}},
      {"import_at_the_cap",
       "/api/import",
       {{"text", trojanLines("d", 1)}},
       kImportOverCap,
       {"a0", "a1", "s0", "s1"}},
  };
  serve(trojanLines("s", 2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = settingsFile();
    auto r = post(c.path, c.body);
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(errorOf(r), c.error);
      EXPECT_EQ(settingsFile(), before);
    }
    EXPECT_EQ(nodeNames(), c.namesAfter);
  }

  // The provider grows past the cap: the refresh is refused, the nodes stay,
  // and the subscription shows why.
  serve(trojanLines("s", 3));
  EXPECT_EQ(errorOf(post("/api/subscription/refresh", {{"id", kSub}})), kRefreshOverCap);
  EXPECT_EQ(nodeNames(), (std::vector<std::string>{"a0", "a1", "s0", "s1"}));
  EXPECT_EQ(state()["subscriptions"][0]["error"], kRefreshOverCap);

  // A newly added subscription's first refresh is held to the same cap.
  auto added = post("/api/subscription/add", {{"name", "Q"}, {"url", provider_.url("/sub")}});
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string second = json::parse(added.body)["id"];
  EXPECT_EQ(errorOf(post("/api/v1/subscriptions/" + second + "/refresh", json::object())), kRefreshOverCap);
  EXPECT_EQ(nodeNames().size(), 4u);

  // Raised in the settings, the same refresh goes through.
  ASSERT_EQ(post("/api/settings", {{"maxNodes", 5}}).status, 200);
  EXPECT_NE(settingsFile().find("\"maxNodes\": 5"), std::string::npos);
  auto r = post("/api/subscription/refresh", {{"id", kSub}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nodeNames(), (std::vector<std::string>{"a0", "a1", "s0", "s1", "s2"}));
  EXPECT_EQ(state()["subscriptions"][0]["error"], "");
}

TEST_F(HostileSizes, FieldsAndWarningsAreBounded) {
  ASSERT_EQ(post("/api/settings", {{"maxNodes", 1000}}).status, 200);
  const std::string longName = repeat("名", 1000);
  const std::string cutName = repeat("名", 256);
  const std::string manyBad = [] {
    std::string out;
    for (int i = 0; i < 130; ++i) out += "bogus://" + std::to_string(i) + "\n";
    return out;
  }();
  const std::string unsupported =
      "暂不支持此分享协议；可导入 VMess / VLESS / SS / Trojan / SOCKS / HTTP / Hysteria2 / TUIC / AnyTLS";
  std::string joined = "没有导入有效节点：";
  for (int i = 1; i <= 100; ++i) joined += "第 " + std::to_string(i) + " 行：" + unsupported + "；";
  joined += "…等 130 条";

  struct Case {
    const char* name;
    std::string text;
    std::string error;                  // empty: accepted
    std::vector<std::string> warnings;  // of an accepted import; a size of 101 compares the last only
    std::string addedName;
  } cases[] = {
      {"long_name_cut", "trojan://pw@n.example:443#" + longName, "", {}, cutName},
      {"long_field_refused",
       "trojan://pw@p.example:443?type=ws&path=/" + std::string(5000, 'p') +
           "#P\ntrojan://pw@q.example:443#Q",
       "",
       {"第 1 行：节点字段 path 过长（最多 4096 字节）"},
       "Q"},
      {"clash_long_name_cut",
       "proxies:\n  - {name: " + repeat("长", 300) +
           "x, type: trojan, server: y.example, port: 443, password: pw}\n",
       "",
       {},
       repeat("长", 256)},
      {"warnings_capped", manyBad + "trojan://pw@w.example:443#W", "", {}, "W"},
      {"error_text_capped", manyBad, joined, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = nodeNames().size();
    auto r = post("/api/import", {{"text", c.text}, {"deploy", false}});
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(r), c.error);
      EXPECT_EQ(nodeNames().size(), before);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    const json result = json::parse(r.body);
    EXPECT_EQ(result["count"], 1);
    if (std::string(c.name) == "warnings_capped") {
      ASSERT_EQ(result["warnings"].size(), 101u);
      EXPECT_EQ(result["warnings"][99], "第 100 行：" + unsupported);
      EXPECT_EQ(result["warnings"][100], "…等 130 条");
    } else if (c.warnings.empty()) {
      EXPECT_TRUE(result["warnings"].is_null()) << result["warnings"].dump();
    } else {
      EXPECT_EQ(result["warnings"], c.warnings);
    }
    const auto names = nodeNames();
    ASSERT_EQ(names.size(), before + 1);
    EXPECT_EQ(names.back(), c.addedName);
  }
  // What is stored is what was shown: the cut name in the file.
  EXPECT_NE(settingsFile().find("\"name\": \"" + cutName + "\""), std::string::npos);
  EXPECT_EQ(settingsFile().find(repeat("名", 257)), std::string::npos);
}

TEST_F(HostileSizes, HugeV2rayNRemarksAreBounded) {
  ASSERT_EQ(post("/api/settings", {{"maxNodes", 1000}}).status, 200);
  const std::string folder = root_ / "v2rayN";
  // Four rows with 2 MiB Remarks: importable, unsupported, with a too long
  // address; and one plain row.
  const std::string huge = "'" + std::string(2 << 20, 'R') + "'";
  writeV2rayNDatabase(folder + "/guiConfigs/guiNDB.db",
                      "(" + huge + ", 6, 't.example', 443, 'pw'), (" + huge +
                          ", 2, 'u.example', 443, 'pw'), (" + huge + ", 6, '" + std::string(5000, 'a') +
                          "', 443, 'pw'), ('plain', 6, 'p.example', 443, 'pw')");
  auto r = post("/api/import", {{"path", folder}, {"deploy", false}});
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  // The answer quotes nothing of the huge texts but their cut names.
  EXPECT_LT(r.body.size(), 4096u);
  const json result = json::parse(r.body);
  EXPECT_EQ(result["count"], 2);
  const std::string cut(256, 'R');
  EXPECT_EQ(result["warnings"], (std::vector<std::string>{cut + "：暂不支持这种配置类型",
                                                          cut + "：节点字段 server 过长（最多 4096 字节）"}));
  EXPECT_EQ(nodeNames(), (std::vector<std::string>{cut, "plain"}));
  EXPECT_LT(fs::file_size(root_ / "data/settings.json"), 16384u);

  // Without a single importable row the error text is bounded the same way.
  const std::string bad = root_ / "bad";
  writeV2rayNDatabase(bad + "/guiConfigs/guiNDB.db",
                      "(" + huge + ", 2, 'u.example', 443, 'pw'), (" + huge + ", 9, 'u.example', 443, 'pw')");
  auto refused = post("/api/import", {{"path", bad}});
  EXPECT_EQ(errorOf(refused),
            "没有导入有效节点：" + cut + "：暂不支持这种配置类型；" + cut + "：暂不支持这种配置类型");
}

}  // namespace
}  // namespace nodeharbor::test
