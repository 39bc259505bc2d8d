// The panel API through the real program on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "child.h"
#include "http_client.h"
#include "ports.h"
#include "temp_dir.h"
#include "version.h"

namespace nodeharbor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
const std::string kBinary = NODEHARBOR_BINARY;
const std::string kNode = "0123456789abcdef01234567";

const std::string kSettings = R"({"routingMode":"blacklist","nodes":[
  {"id":")" + kNode + R"(","name":"香港 01","originalName":"HK-orig","protocol":"socks","engine":"xray",
   "server":"127.0.0.1:1","port":0,"enabled":false,"route":"inherit","source":"手动导入",
   "outbound":{"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":1,
     "users":[{"pass":"s3cret-pass","user":"u"}]}]},"streamSettings":{"network":"raw"}}}],
  "subscriptions":[{"id":"aaaaaaaaaaaaaaaaaaaaaaaa","name":"sub","url":"https://sub.example/secret-token","updated":"","error":""}]})";

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "data");
    std::ofstream(root_ / "data/settings.json") << kSettings;
    port_ = freePort();
    program_ = std::make_unique<Child>(
        kBinary, std::vector<std::string>{"-dir", root_.path(), "-panel", std::to_string(port_), "-no-open"},
        std::vector<std::string>{"XDG_CONFIG_HOME=" + (root_ / "xdg"),
                                 // no release source: downloads fail at once
                                 "NODEHARBOR_GITHUB_API=http://127.0.0.1:1"});
    ASSERT_TRUE(waitForHttp(port_, std::chrono::seconds(20)));
    auto state = get("/api/state");
    ASSERT_EQ(state.status, 200) << state.body;
    token_ = json::parse(state.body)["token"];
  }
  HttpReply get(const std::string& path) { return httpRequest(port_, "GET", path); }
  HttpReply post(const std::string& path, const std::string& body) {
    return httpRequest(port_, "POST", path, {{"X-App-Token", token_}, {"Content-Type", "application/json"}},
                       body);
  }
  std::string errorOf(const HttpReply& r) {
    if (r.status != 400) return "status " + std::to_string(r.status) + ": " + r.body;
    return json::parse(r.body)["error"];
  }
  std::string settingsFile() { return readText(root_ / "data/settings.json"); }

  TempDir root_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<Child> program_;
};

TEST_F(ApiTest, StateDocumentShapeAndSecrecy) {
  auto r = get("/api/state");
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  for (const char* secret :
       {"s3cret-pass", "secret-token", "HK-orig", "originalName", "outbound", "passwordHash", "salt"})
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
  auto doc = json::parse(r.body);
  const char* keys[] = {"version",  "appUpdate", "platform",    "token",
                        "nodes",    "cores",     "events",      "subscriptions",
                        "settings", "updating",  "systemProxy", "systemProxyEnabled",
                        "root",     "remote",    "traffic",     "systemPAC",
                        "tray",     "panelPort", "localAccess", "settingsEditable"};
  // Record order of the top level: each key found after the one before.
  size_t last = 0;
  for (const char* k : keys) {
    auto at = r.body.find(std::string("\"") + k + "\":", last);
    ASSERT_NE(at, std::string::npos) << k;
    last = at;
  }
  EXPECT_EQ(doc.size(), std::size(keys));
  EXPECT_EQ(doc["version"], kVersion);
  EXPECT_EQ(
      doc["platform"],
      json::parse(
          R"({"os":"linux","arch":"amd64","server":true,"systemProxy":false,"tray":false,"desktopAutostart":false})"));
  EXPECT_EQ(doc["token"].get<std::string>().size(), 48u);
  EXPECT_EQ(doc["localAccess"], true);
  EXPECT_EQ(doc["settingsEditable"], true);
  EXPECT_EQ(doc["settings"]["systemProxyMode"], "unchanged");
  EXPECT_EQ(doc["appUpdate"]["phase"], "idle");
  ASSERT_EQ(doc["nodes"].size(), 1u);
  const auto& n = doc["nodes"][0];
  EXPECT_EQ(n["status"], "stopped");
  EXPECT_EQ(n["effectiveRoute"], "blacklist");
  EXPECT_EQ(n["pacUrl"], "http://127.0.0.1:" + std::to_string(port_) + "/pac/" + kNode + ".pac");
  EXPECT_EQ(n.size(), 16u);
  EXPECT_EQ(doc["subscriptions"][0],
            json::parse(R"({"id":"aaaaaaaaaaaaaaaaaaaaaaaa","name":"sub","updated":"","error":"","upload":0,)"
                        R"("download":0,"total":0,"expire":0,"updateInterval":0})"));
  EXPECT_EQ(doc["cores"][0]["engine"], "xray");
  EXPECT_EQ(doc["cores"][1]["engine"], "sing-box");
  EXPECT_EQ(doc["remote"]["port"], 15061);
  EXPECT_EQ(doc["remote"]["scheme"], "https");
  EXPECT_TRUE(doc["traffic"]["nodes"].contains(kNode));
  auto traffic = get("/api/traffic");
  EXPECT_EQ(traffic.status, 200);
  EXPECT_EQ(json::parse(traffic.body)["sampleIntervalSeconds"], 1);
}

TEST_F(ApiTest, SettingsValidationAndRollBack) {
  struct Case {
    const char* name;
    const char* body;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"port_low", R"({"startPort":80})", "起始端口必须在 1024–65000"},
      {"hours_high", R"({"subscribeHours":169})", "订阅更新间隔必须在 1–168 小时"},
      {"interval_high", R"({"healthInterval":3601})", "可用性检测间隔必须在 30–3600 秒"},
      {"route", R"({"defaultRoute":"direct"})", "无效默认出口策略"},
      {"log_level", R"({"logLevel":"trace"})", "无效日志等级"},
      {"pac_url", R"({"pacBypass":"http://x.example"})",
       "PAC 规则每行一个域名或 *.example.com，不要填写 URL 或端口"},
      {"first_failure_wins", R"({"startPort":80,"logLevel":"trace"})", "起始端口必须在 1024–65000"},
      {"cap_zero", R"({"maxNodes":0})", "节点数量上限必须在 1–1000000"},
      {"cap_high", R"({"maxNodes":1000001})", "节点数量上限必须在 1–1000000"},
      {"cap_text", R"({"maxNodes":"10"})", "请求内容不是有效 JSON"},
      {"interval_edge", R"({"healthInterval":3600})", nullptr},
      {"cap_edge", R"({"maxNodes":1000000})", nullptr},
      {"many", R"({"startPort":6000,"logLevel":"debug","autoDeploy":true,"pacBypass":"*.corp.example"})",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = settingsFile();
    auto r = post("/api/settings", c.body);
    if (c.error) {
      EXPECT_EQ(errorOf(r), c.error);
      EXPECT_EQ(settingsFile(), before);
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
    }
  }
  auto doc = json::parse(get("/api/state").body);
  EXPECT_EQ(doc["settings"]["startPort"], 6000);
  EXPECT_EQ(doc["settings"]["healthInterval"], 3600);
  EXPECT_EQ(doc["settings"]["maxNodes"], 1000000);
  EXPECT_NE(settingsFile().find("\"maxNodes\": 1000000"), std::string::npos);
  EXPECT_EQ(doc["settings"]["logLevel"], "debug");
  EXPECT_NE(settingsFile().find("\"startPort\": 6000"), std::string::npos);
  // The rejected ones left nothing: the failed port never reached the state.
  auto events = doc["events"].dump();
  EXPECT_NE(events.find("全局设置已保存"), std::string::npos);
}

TEST_F(ApiTest, AutostartFollowsTheSetting) {
  EXPECT_EQ(post("/api/settings", R"({"autostart":true})").status, 200);
  EXPECT_NE(readText(root_ / "xdg/autostart/nodeharbor.desktop").find("-no-open -dir"), std::string::npos);
  EXPECT_EQ(post("/api/settings", R"({"autostart":false})").status, 200);
  EXPECT_FALSE(exists(root_ / "xdg/autostart/nodeharbor.desktop"));
}

TEST_F(ApiTest, RefusalsAndPlainAnswers) {
  EXPECT_EQ(errorOf(post("/api/stop-all", "")), "请求内容不是有效 JSON");
  EXPECT_EQ(errorOf(post("/api/node", R"({"id":5})")), "请求内容不是有效 JSON");
  auto unknown = post("/api/unknown", "{}");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "404 page not found\n");
  auto getNode = get("/api/node");
  EXPECT_EQ(getNode.status, 405);
  EXPECT_EQ(getNode.body, "Method not allowed\n");
  auto put = httpRequest(port_, "PUT", "/api/state", {{"X-App-Token", token_}});
  EXPECT_EQ(put.status, 405);
  auto noToken = httpRequest(port_, "POST", "/api/stop-all", {}, "{}");
  EXPECT_EQ(noToken.status, 403);
  EXPECT_EQ(noToken.body, "请刷新面板后再试\n");
  EXPECT_EQ(post("/api/stop-all", "{}").body, "{\"ok\":true}\n");
}

TEST_F(ApiTest, LogShareAndSubscriptions) {
  EXPECT_EQ(errorOf(post("/api/log", R"({"engine":"v2ray"})")), "无效核心");
  EXPECT_EQ(post("/api/log", R"({"engine":"sing-box","id":"nope"})").body, "{\"text\":\"暂无日志\"}\n");
  std::ofstream(root_ / "data/xray.log") << std::string(20000, 'a') << "tail-end";
  auto log = json::parse(post("/api/log", R"({"engine":"xray"})").body);
  EXPECT_EQ(log["text"].get<std::string>().size(), 16000u);
  EXPECT_EQ(log["text"].get<std::string>().substr(16000 - 8), "tail-end");

  EXPECT_EQ(errorOf(post("/api/node/share", R"({"id":"nope"})")), "节点不存在");
  auto share = json::parse(post("/api/node/share", R"({"id":")" + kNode + R"("})").body);
  EXPECT_EQ(share["name"], "香港 01");
  EXPECT_EQ(share["protocol"], "socks");
  EXPECT_EQ(share["url"], "socks://u:s3cret-pass@127.0.0.1:1?type=tcp#%E9%A6%99%E6%B8%AF%2001");

  for (const char* bad : {"ftp://x.example/s", "https:///path", "relative/path", "", "http://"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(errorOf(post("/api/subscription/add", json{{"url", bad}}.dump())),
              "请填写有效的 HTTP / HTTPS 订阅地址");
  }
  auto added = post("/api/subscription/add", R"({"name":"  ","url":"HTTPS://sub2.example/x?y=1"})");
  ASSERT_EQ(added.status, 200) << added.body;
  std::string id = json::parse(added.body)["id"];
  EXPECT_EQ(id.size(), 24u);
  auto subs = json::parse(get("/api/state").body)["subscriptions"];
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[1]["name"], "我的订阅");
  EXPECT_NE(settingsFile().find("HTTPS://sub2.example/x?y=1"), std::string::npos);

  // Names are trimmed of Unicode white space, as node names are.
  const std::pair<const char*, const char*> names[] = {
      {"\u3000", "我的订阅"},
      {"\u00a0\\t\u2003", "我的订阅"},
      {"\u3000 机场 A\u00a0", "机场 A"},
  };
  for (const auto& [sent, kept] : names) {
    SCOPED_TRACE(kept);
    const std::string body = R"({"name":")" + std::string(sent) + R"(","url":"https://sub3.example/s"})";
    ASSERT_EQ(post("/api/subscription/add", body).status, 200);
    EXPECT_EQ(json::parse(get("/api/state").body)["subscriptions"].back()["name"], kept);
  }
}

TEST_F(ApiTest, ProxyActionsOnThisEdition) {
  EXPECT_EQ(errorOf(post("/api/proxy", R"({"action":"set","id":")" + kNode + R"("})")),
            "本平台不支持系统代理");
  EXPECT_EQ(errorOf(post("/api/proxy", R"({"action":"mode","mode":"bogus"})")), "无效系统代理模式");
  EXPECT_EQ(post("/api/proxy", R"({"action":"restore"})").body, "{\"ok\":true}\n");
}

TEST_F(ApiTest, NodeOperationsAndRouting) {
  const std::string id = R"("id":")" + kNode + R"(")";
  EXPECT_EQ(post("/api/node", "{" + id + R"(,"action":"route","route":"proxy"})").body, "{\"ok\":true}\n");
  auto node = json::parse(get("/api/state").body)["nodes"][0];
  EXPECT_EQ(node["route"], "proxy");
  EXPECT_EQ(node["effectiveRoute"], "proxy");
  EXPECT_EQ(post("/api/node", "{" + id + R"(,"action":"route","route":"inherit"})").status, 200);
  EXPECT_EQ(errorOf(post("/api/node", R"({"id":"nope","action":"stop"})")), "节点不存在");
  EXPECT_EQ(errorOf(post("/api/routing", R"({"mode":"inherit"})")), "无效路由模式");
  EXPECT_EQ(post("/api/routing", R"({"mode":"proxy"})").status, 200);
  EXPECT_EQ(json::parse(get("/api/state").body)["nodes"][0]["effectiveRoute"], "proxy");
  // No core installed and no release source reachable: the start fails and
  // the node stays stopped.
  auto start = post("/api/node", "{" + id + R"(,"action":"start"})");
  EXPECT_EQ(start.status, 400) << start.body;
  EXPECT_EQ(json::parse(get("/api/state").body)["nodes"][0]["status"], "stopped");
  EXPECT_NE(settingsFile().find("\"enabled\": false"), std::string::npos);
}

TEST_F(ApiTest, ImportAndRename) {
  const std::string body =
      json{{"text", "socks://a:b@127.0.0.1:2#imported\n\nnot-a-link"}, {"deploy", false}}.dump();
  auto first = json::parse(post("/api/import", body).body);
  EXPECT_EQ(first["count"], 1);
  ASSERT_EQ(first["nodeIds"].size(), 1u);
  EXPECT_EQ(first["warnings"].size(), 1u);
  EXPECT_EQ(json::parse(post("/api/import", body).body)["count"], 0);
  std::string id = first["nodeIds"][0];
  EXPECT_EQ(post("/api/node/rename", json{{"id", id}, {"name", std::string(128, 'n')}}.dump()).status, 200);
  EXPECT_EQ(post("/api/node/rename", json{{"id", id}, {"name", std::string(129, 'n')}}.dump()).status, 400);
  auto nodes = json::parse(get("/api/state").body)["nodes"];
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[1]["name"], std::string(128, 'n'));
  EXPECT_EQ(nodes[1]["enabled"], false);
}

TEST_F(ApiTest, ShutdownAnswersThenQuits) {
  auto r = post("/api/shutdown", "{}");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  auto end = program_->wait(std::chrono::seconds(15));
  EXPECT_EQ(end.exitCode, 0);
}

}  // namespace
}  // namespace nodeharbor::test
