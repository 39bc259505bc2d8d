#pragma once
// A program root in a temporary directory with the stand-in core installed
// as either engine (directly or behind a wrapper script with its own
// settings), the program state on it with nodes served by it, and a local
// release source that plays the GitHub REST API with real packages and
// digests.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "cores/cores.h"
#include "env.h"
#include "local_http.h"
#include "packages.h"
#include "platform/fs.h"
#include "ports.h"
#include "status.h"
#include "temp_dir.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/json.h"

namespace nodeharbor::test {

namespace fs = std::filesystem;

// Plays api.github.com and the download host: release records under
// /repos/..., packages under /dl/<name>.
class FakeReleases {
 public:
  FakeReleases()
      : server_([this](const LocalRequest& r) { return answer(r); }),
        env_("NODEHARBOR_GITHUB_API", "http://127.0.0.1:" + std::to_string(server_.port())) {}

  // Publishes a package and returns its asset record with the real digest.
  Json publish(const std::string& name, const std::string& bytes, const std::string& digestOverride = "-") {
    std::lock_guard<std::mutex> l(mu_);
    files_["/dl/" + name] = bytes;
    Json a = {{"name", name},
              {"browser_download_url", "http://127.0.0.1:" + std::to_string(server_.port()) + "/dl/" + name},
              {"size", bytes.size()}};
    a["digest"] = digestOverride == "-" ? "sha256:" + sha256Hex(bytes) : digestOverride;
    return a;
  }
  void setXrayReleases(Json list) { set("/repos/XTLS/Xray-core/releases?per_page=20", list.dump()); }
  void setSingBoxRelease(Json release) { set("/repos/SagerNet/sing-box/releases/latest", release.dump()); }
  // Holds every download until release() is called.
  void holdDownloads() { hold_ = true; }
  void releaseDownloads() { hold_ = false; }

  size_t downloads() const {
    size_t n = 0;
    for (const auto& r : server_.requests()) n += r.target.starts_with("/dl/");
    return n;
  }
  std::vector<LocalRequest> requests() const { return server_.requests(); }

 private:
  void set(const std::string& path, std::string body) {
    std::lock_guard<std::mutex> l(mu_);
    files_[path] = std::move(body);
  }
  LocalReply answer(const LocalRequest& r) {
    if (r.target.starts_with("/dl/"))
      while (hold_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> l(mu_);
    auto it = files_.find(r.target);
    if (it == files_.end()) return LocalReply{404, {}, R"({"message":"Not Found"})"};
    return LocalReply{200, {}, it->second};
  }

  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::atomic<bool> hold_{false};
  LocalHttpServer server_;
  ScopedEnv env_;
};

inline Json release(const std::string& tag, std::vector<Json> assets, bool draft = false) {
  return Json{{"tag_name", tag}, {"draft", draft}, {"assets", assets}};
}

// Installs the stand-in core as both engines under the program root.
void installEngines(const std::string& root);
// A symbolic link named name ("xray", "sing-box", ...) in dir to the stand-in
// core, which makes it speak that core's dialect; made once per name.
std::string linkCore(const TempDir& dir, const std::string& name);

// A fresh program root with every stand-in core control (TESTCORE_*) cleared
// from the environment and, unless the fixture asks otherwise, the stand-in
// core installed as both engines.
class CoreRootTest : public ::testing::Test {
 public:
  // The stand-in core itself at path.
  static void installCore(const std::string& path);
  // The stand-in core behind a script that sets its environment controls.
  static void installWrapper(const std::string& path, const std::vector<std::string>& env);
  // That script's text, e.g. for {"TESTCORE_VERSION=25.9.0"}.
  static std::string wrapper(const std::vector<std::string>& env);
  // The stand-in core's bytes.
  static std::string coreBinary();

 protected:
  enum class Engines { Installed, Missing };
  explicit CoreRootTest(Engines engines = Engines::Installed);

  std::string xrayPath() const { return root_ / "bin/xray/xray"; }
  std::string singBoxPath() const { return root_ / "bin/sing_box/sing-box"; }

  TempDir root_{"nh-root"};
};

// The program state on such a root: an App with a data folder and nodes
// served by the installed cores.
class CoreRoot : public CoreRootTest {
 protected:
  explicit CoreRoot(Engines engines = Engines::Installed) : CoreRootTest(engines) {}

  void SetUp() override {
    TimeSource& time = useManualTime_ ? static_cast<TimeSource&>(manualTime_) : realTime();
    app_ = std::make_unique<App>(root_.path(), freePort(), nullptr, time);
    ASSERT_TRUE(makeDirs(app_->host.dataDir()));
    app_->cfg.routingMode = "bypass-cn";
    // Tests keep references to nodes while adding more.
    app_->cfg.nodes.reserve(16);
  }

  // A SOCKS node whose outbound leads to a closed port.
  Node& addXray(const std::string& id, int64_t port, bool enabled = true) {
    return appendNode(
        id, "xray", "socks", port, enabled,
        Json::parse(
            R"({"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":9}]},"streamSettings":{"network":"raw"}})"));
  }

  // A sing-box node whose outbound is the HTTP proxy at upstreamPort.
  Node& addSingBox(const std::string& id, int64_t port, bool enabled = true, int upstreamPort = 9) {
    return appendNode(id, "sing-box", "http", port, enabled,
                      Json{{"type", "http"}, {"server", "127.0.0.1"}, {"server_port", upstreamPort}});
  }

  // A sing-box Hysteria2 node (TLS, password) whose outbound leads to a closed port.
  Node& addHysteria2(const std::string& id, int64_t port, const std::string& route = "proxy") {
    Node& n = appendNode(
        id, "sing-box", "hysteria2", port, true,
        Json::parse(
            R"({"type":"hysteria2","server":"127.0.0.1","server_port":9,"password":"pw","tls":{"enabled":true,"server_name":"127.0.0.1","insecure":false}})"));
    n.route = route;
    return n;
  }

  // Brings the cores of one engine (empty: all) in line with the settings.
  Status reconcile(std::string_view engine = "") {
    StateLock l(app_->mu);
    return app_->cores.reconcileEngine(engine);
  }

  Node* node(const std::string& id) {
    for (auto& n : app_->cfg.nodes)
      if (n.id == id) return &n;
    return nullptr;
  }

  // Serial of the key's core, 0 when none runs.
  std::uint64_t serial(const std::string& key) {
    const Core* c = app_->cores.find(key);
    return c && c->alive() ? c->serial() : 0;
  }

  bool hasEvent(const std::string& text) {
    for (const auto& e : app_->events)
      if (e.find(text) != std::string::npos) return true;
    return false;
  }

  std::string data(const std::string& name) const { return joinPath(app_->host.dataDir(), name); }

  // A fixture that drives the loops sets useManualTime_ in its constructor:
  // the App then runs on manualTime_, which moves only when told.
  bool useManualTime_ = false;
  ManualTime manualTime_;     // before app_, which refers to it
  std::unique_ptr<App> app_;  // after root_: stops its cores before the directory goes

 private:
  // Appends a node named "节点-<id>" on 127.0.0.1 routed through the proxy.
  Node& appendNode(const std::string& id, const std::string& engine, const std::string& protocol,
                   int64_t port, bool enabled, Json outbound) {
    Node n;
    n.id = id;
    n.name = "节点-" + id;
    n.engine = engine;
    n.protocol = protocol;
    n.server = "127.0.0.1";
    n.port = port;
    n.route = "proxy";
    n.enabled = enabled;
    n.outbound = std::move(outbound);
    app_->cfg.nodes.push_back(std::move(n));
    return app_->cfg.nodes.back();
  }
};

}  // namespace nodeharbor::test
