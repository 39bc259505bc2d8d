#pragma once
// A program state with real cores for the traffic and health tests: the
// stand-in core installed as both engines in a temporary root, an App on
// it, and an upstream stand-in core (direct outbound, with statistics) that
// the nodes' SOCKS outbounds chain to, so that a request through a node
// really travels node core -> upstream -> destination.
#include <dirent.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/app.h"
#include "cores/cores.h"
#include "harness.h"
#include "platform/fs.h"
#include "testcore_support.h"
#include "util/crypto.h"

namespace nodeharbor::running_nodes {

namespace fs = std::filesystem;
namespace tc = testcore_test;

inline const char* const kCoreControls[] = {"TESTCORE_REJECT", "TESTCORE_EXIT_AFTER_MS",
                                            "TESTCORE_LISTEN_DELAY_MS", "TESTCORE_VERSION"};

// Sets an environment variable that the cores started meanwhile inherit.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Command lines of the running processes that mention text.
inline std::vector<std::string> processesMentioning(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = test::readText(entry.path().string() + "/cmdline");
    if (cmdline.find(text) == std::string::npos) continue;
    const std::string stat = test::readText(entry.path().string() + "/stat");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    for (auto& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    out.push_back(cmdline);
  }
  return out;
}

class RunningNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* c : kCoreControls) ::unsetenv(c);
    install(root_ / "bin/xray/xray");
    install(root_ / "bin/sing_box/sing-box");
    app_ = std::make_unique<App>(root_.path(), test::freePort());
    ASSERT_TRUE(makeDirs(app_->dataDir()));
    app_->cfg.routingMode = "bypass-cn";
    app_->cfg.nodes.reserve(32);  // tests keep references while adding

    upPort_ = tc::freePort();
    upMetrics_ = tc::freePort();
    const Json doc = tc::xrayDocument(Json::array({tc::xrayInbound("in-up", upPort_)}), Json::array(),
                                      Json::array({tc::xrayRule("in-up", "direct")}), upMetrics_, "AsIs");
    const std::string path = scratch_.write("upstream.json", dumpJSON(doc));
    upstream_ =
        std::make_unique<tc::Process>(scratch_.core("xray"), std::vector<std::string>{"run", "-config", path},
                                      std::map<std::string, std::string>{}, scratch_.path());
    ASSERT_TRUE(tc::waitForPort(upPort_, upstream_.get())) << upstream_->output();
  }

  void TearDown() override {
    if (app_) {
      std::lock_guard<std::mutex> l(app_->mu);
      app_->cores.stopAll();
    }
  }

  static void install(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(NODEHARBOR_TESTCORE, path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all);
  }

  // A SOCKS node chained to the upstream core.
  Node& addNode(const std::string& engine, const std::string& route, bool enabled = true) {
    Node n;
    n.id = newID();
    n.name = "node-" + std::to_string(app_->cfg.nodes.size());
    n.engine = engine;
    n.protocol = "socks";
    n.server = "127.0.0.1";
    n.port = test::freePort();
    n.route = route;
    n.enabled = enabled;
    if (engine == "xray") {
      n.outbound = {{"protocol", "socks"},
                    {"settings", {{"servers", Json::array({{{"address", "127.0.0.1"}, {"port", upPort_}}})}}},
                    {"streamSettings", {{"network", "raw"}}}};
    } else {
      n.outbound = {{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", upPort_}};
    }
    app_->cfg.nodes.push_back(std::move(n));
    return app_->cfg.nodes.back();
  }

  Status reconcile() {
    std::lock_guard<std::mutex> l(app_->mu);
    return app_->cores.reconcileEngine("");
  }

  // Bytes the upstream core has carried so far (uplink of its inbound).
  uint64_t upstreamUplink() {
    auto answer = tc::httpGet(upMetrics_, "/debug/vars");
    auto doc = parseJSON(answer.body);
    if (!doc) return 0;
    return (*doc)["stats"]["inbound"]["in-up"].value("uplink", uint64_t{0});
  }

  // Files in data whose names begin with prefix.
  std::vector<std::string> dataFiles(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(app_->dataDir())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
  }

  Node* node(const std::string& id) {
    for (Node& n : app_->cfg.nodes) {
      if (n.id == id) return &n;
    }
    return nullptr;
  }

  test::TempDir root_{"nh-nodes"};
  tc::TempDir scratch_;
  uint16_t upPort_ = 0;
  uint16_t upMetrics_ = 0;
  std::unique_ptr<tc::Process> upstream_;
  std::unique_ptr<App> app_;  // after root_: stops its cores before the directory goes
};

}  // namespace nodeharbor::running_nodes
