// The shared Xray document in the words of the installed core, through the
// real program: the stand-in core reports the version under test, links are
// imported and started through the panel API, and the document the core
// runs is read back from the data folder.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>

#include "child.h"
#include "core_root.h"
#include "http_client.h"
#include "ports.h"
#include "temp_dir.h"
#include "util/json.h"

namespace nodeharbor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const std::string kBinary = NODEHARBOR_BINARY;

// A real certificate digest's shape: the core checks its length.
const std::string kPin = "e8e2d387fdbffeb38e9c9065cf30a97ee23c0e3d32ee6f78ffae40966befccc9";

class CoreDialect : public ::testing::Test {
 protected:
  // Starts the program on a fresh root whose Xray reports this version.
  void start(const std::string& xrayVersion) {
    fs::create_directories(*root_ / "data");
    CoreRootTest::installWrapper(*root_ / "bin/xray/xray", {"TESTCORE_VERSION=" + xrayVersion});
    CoreRootTest::installCore(*root_ / "bin/sing_box/sing-box");
    port_ = freePort();
    program_ = std::make_unique<Child>(
        kBinary, std::vector<std::string>{"-dir", root_->path(), "-panel", std::to_string(port_), "-no-open"},
        std::vector<std::string>{"XDG_CONFIG_HOME=" + (*root_ / "xdg")});
    ASSERT_TRUE(waitForHttp(port_, 20s)) << program_->err();
    auto state = parseJSON(httpRequest(port_, "GET", "/api/state").body);
    ASSERT_TRUE(state && state->contains("token"));
    token_ = (*state)["token"].get<std::string>();
  }

  void TearDown() override {
    if (!program_) return;
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait(20s).exitCode, 0);
  }

  // Imports the links and starts them; the import result.
  Json importAndStart(const std::string& links) {
    const Json body = {{"text", links}, {"deploy", true}};
    auto r = httpRequest(port_, "POST", "/api/import",
                         {{"X-App-Token", token_}, {"Content-Type", "application/json"}}, body.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    auto parsed = parseJSON(r.body);
    return parsed ? *parsed : Json();
  }

  // Every node by name: its status and port in the state document, and its
  // outbound and inbound in the running Xray document (null when left out).
  struct Served {
    Json outbound;
    Json inbound;
    std::string status;
    int port = 0;
  };
  std::map<std::string, Served> served() {
    std::map<std::string, Served> out;
    auto doc = parseJSON(readText(*root_ / "data/xray.json"));
    auto state = parseJSON(httpRequest(port_, "GET", "/api/state").body);
    if (!doc || !state) return out;
    for (const Json& n : (*state)["nodes"]) {
      const std::string id = n["id"].get<std::string>();
      Served s;
      s.status = n.value("status", "");
      s.port = n.value("port", 0);
      for (const Json& o : (*doc)["outbounds"])
        if (o.value("tag", "") == "node-" + id) s.outbound = o;
      for (const Json& i : (*doc)["inbounds"])
        if (i.value("tag", "") == "in-" + id) s.inbound = i;
      out[n["name"].get<std::string>()] = s;
    }
    return out;
  }

  std::vector<std::string> events() {
    std::vector<std::string> out;
    auto state = parseJSON(httpRequest(port_, "GET", "/api/state").body);
    if (state)
      for (const Json& e : (*state)["events"]) out.push_back(e.get<std::string>());
    return out;
  }

  bool hasEvent(const std::string& text) {
    for (const auto& e : events())
      if (e.find(text) != std::string::npos) return true;
    return false;
  }

  std::unique_ptr<TempDir> root_ = std::make_unique<TempDir>();
  int port_ = 0;
  std::string token_;
  std::unique_ptr<Child> program_;
};

// The document says "raw" or "tcp" as the core names the plain transport,
// and a pinned node runs only on a core that reads the pin; otherwise it is
// left out with a message naming the version it needs, its neighbour running.
TEST_F(CoreDialect, FieldsFollowTheInstalledVersion) {
  struct Case {
    const char* name;
    const char* version;
    const char* network;  // of the plain node's outbound
    bool pinServed;
  };
  const Case cases[] = {
      {"before_raw", "24.9.29", "tcp", false},           {"raw_but_no_pin", "26.1.17", "raw", false},
      {"first_reading_the_pin", "26.1.18", "raw", true}, {"current", "26.2.6", "raw", true},
      {"version_unreadable", "dev", "raw", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = std::make_unique<TempDir>();
    start(c.version);
    const Json result =
        importAndStart("socks://127.0.0.1:9#Plain\ntrojan://pw@127.0.0.1:9?security=tls&pcs=" + kPin +
                       "&sni=t.example#Pinned");
    EXPECT_EQ(result.value("count", 0), 2) << result;

    auto nodes = served();
    ASSERT_TRUE(nodes.count("Plain") && nodes.count("Pinned")) << result;
    ASSERT_FALSE(nodes["Plain"].outbound.is_null()) << readText(*root_ / "data/xray.json");
    EXPECT_EQ(nodes["Plain"].outbound["streamSettings"]["network"], c.network);
    EXPECT_EQ(!nodes["Pinned"].outbound.is_null(), c.pinServed) << readText(*root_ / "data/xray.json");
    EXPECT_EQ(nodes["Pinned"].status, c.pinServed ? "running" : "error");
    EXPECT_EQ(portOpen(nodes["Pinned"].port), c.pinServed);
    const std::string needs = std::string("节点 Pinned 未能启动：当前 Xray 核心（") + c.version +
                              "）不支持 pinnedPeerCertSha256，需要 Xray 26.1.18 或更新版本；请在面板更新核心";
    if (c.pinServed) {
      EXPECT_EQ(nodes["Pinned"].outbound["streamSettings"]["tlsSettings"]["pinnedPeerCertSha256"], kPin);
      EXPECT_EQ(nodes["Pinned"].outbound["streamSettings"]["network"], c.network);
      EXPECT_FALSE(hasEvent("节点 Pinned 未能启动"));
    } else {
      EXPECT_TRUE(hasEvent(needs)) << ::testing::PrintToString(events());
    }
    // The plain node runs whatever happened to its neighbour.
    EXPECT_EQ(nodes["Plain"].status, "running");
    EXPECT_TRUE(portOpen(nodes["Plain"].port));

    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait(20s).exitCode, 0);
    program_.reset();
  }
}

// Each node's inbound offers UDP only when its outbound carries it, nodes of
// both kinds side by side in the one running document.
TEST_F(CoreDialect, UdpIsOfferedPerNodeKind) {
  start("26.2.6");
  struct Case {
    const char* name;
    const char* link;
    bool udp;
  };
  const Case cases[] = {
      {"Http", "http://127.0.0.1:9#Http", false},
      {"Socks", "socks://127.0.0.1:9#Socks", true},
      {"Trojan", "trojan://pw@127.0.0.1:9?security=none#Trojan", true},
      {"Shadowsocks", "ss://aes-256-gcm:pw@127.0.0.1:9#Shadowsocks", true},
      {"Vless", "vless://b831381d-6324-4d53-ad4f-8cda48b30811@127.0.0.1:9?security=none#Vless", true},
  };
  std::string links;
  for (const Case& c : cases) links += std::string(c.link) + "\n";
  const Json result = importAndStart(links);
  EXPECT_EQ(result.value("count", 0), 5) << result;
  auto nodes = served();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(nodes.count(c.name) && !nodes[c.name].inbound.is_null())
        << readText(*root_ / "data/xray.json");
    EXPECT_EQ(nodes[c.name].inbound["settings"]["udp"], c.udp) << nodes[c.name].inbound;
    EXPECT_EQ(nodes[c.name].inbound["port"], nodes[c.name].port);
    EXPECT_TRUE(portOpen(nodes[c.name].port));
  }
}

// The installation check writes its document in the words of the core it
// has just asked, not of the version an earlier run recorded: an Xray from
// before "raw", put in by hand, passes with the node it would otherwise refuse.
TEST(CoreDialectCheck, InstallationCheckSpeaksToTheCoreItAsked) {
  struct Case {
    const char* name;
    const char* installed;
  };
  const Case cases[] = {{"older_core_than_recorded", "24.9.29"}, {"recorded_core", "26.2.6"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("nh-root");
    CoreRootTest::installWrapper(root / "bin/xray/xray", {std::string("TESTCORE_VERSION=") + c.installed});
    CoreRootTest::installCore(root / "bin/sing_box/sing-box");
    root.write("data/settings.json", R"({"updated":{"xray":"26.2.6"},"nodes":[
      {"id":"0123456789abcdef01234567","name":"Plain","protocol":"socks","engine":"xray",
       "server":"127.0.0.1:9","port":)" + std::to_string(freePort()) +
                                         R"(,"enabled":true,"route":"proxy","source":"手动导入",
       "outbound":{"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":9}]},
                   "streamSettings":{"network":"raw"}}}]})");
    auto r = runProgram(kBinary, {"-dir", root.path(), "-check"}, 60s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("xray ") + c.installed + " OK\n"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace nodeharbor::test
