#pragma once
// A program state with real cores for the traffic and health tests: the
// stand-in core installed as both engines in a temporary root, an App on
// it, and an upstream stand-in core (direct outbound, with statistics) that
// the nodes' SOCKS outbounds chain to, so that a request through a node
// really travels node core -> upstream -> destination.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/app.h"
#include "child.h"
#include "core_root.h"
#include "cores/cores.h"
#include "http_client.h"
#include "platform/fs.h"
#include "ports.h"
#include "temp_dir.h"
#include "testcore_support.h"
#include "util/crypto.h"

namespace nodeharbor::running_nodes {

namespace fs = std::filesystem;
namespace tc = testcore_test;

class RunningNodes : public test::CoreRoot {
 protected:
  void SetUp() override {
    CoreRoot::SetUp();
    app_->cfg.nodes.reserve(32);  // tests keep references while adding

    upPort_ = test::freePort();
    upMetrics_ = test::freePort();
    const Json doc = tc::xrayDocument(Json::array({tc::xrayInbound("in-up", upPort_)}), Json::array(),
                                      Json::array({tc::xrayRule("in-up", "direct")}), upMetrics_, "AsIs");
    const std::string path = scratch_.write("upstream.json", dumpJSON(doc));
    upstream_ = std::make_unique<test::Child>(test::linkCore(scratch_, "xray"),
                                              std::vector<std::string>{"run", "-config", path},
                                              std::vector<std::string>{}, test::Child::Streams::Merged);
    ASSERT_TRUE(test::waitForPort(upPort_, *upstream_)) << upstream_->out();
  }

  void TearDown() override {
    if (app_) {
      StateLock l(app_->mu);
      app_->cores.stopAll();
    }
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

  // Bytes the upstream core has carried so far (uplink of its inbound).
  uint64_t upstreamUplink() {
    auto answer = test::httpRequest(upMetrics_, "GET", "/debug/vars");
    auto doc = parseJSON(answer.body);
    if (!doc) return 0;
    return (*doc)["stats"]["inbound"]["in-up"].value("uplink", uint64_t{0});
  }

  // Files in data whose names begin with prefix.
  std::vector<std::string> dataFiles(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(app_->host.dataDir())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
  }

  test::TempDir scratch_{"nh-scratch"};
  uint16_t upPort_ = 0;
  uint16_t upMetrics_ = 0;
  std::unique_ptr<test::Child> upstream_;
};

}  // namespace nodeharbor::running_nodes
