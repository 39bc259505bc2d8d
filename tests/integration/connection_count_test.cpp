// The program counts a client's connection to a node's port at the next
// one-second sample even when the connection moves no bytes, and drops it
// as soon as it closes, for nodes of both engines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "child.h"
#include "core_root.h"
#include "http_client.h"
#include "ports.h"
#include "temp_dir.h"
#include "util/json.h"

namespace nodeharbor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct CountedNode {
  const char* engine;
  const char* id;
  const char* outbound;  // %d: the port of the (closed) upstream
  int port = 0;
};

std::string nodeJson(const CountedNode& n) {
  std::string out = n.outbound;
  out.replace(out.find("%d"), 2, "1");  // nothing is ever sent upstream
  return R"({"id":")" + std::string(n.id) + R"(","name":")" + n.engine +
         R"(","protocol":"socks","engine":")" + n.engine + R"(","server":"127.0.0.1","port":)" +
         std::to_string(n.port) + R"(,"enabled":true,"route":"bypass-cn","source":"","outbound":)" + out +
         "}";
}

class ConnectionCount : public ::testing::Test {
 protected:
  void SetUp() override {
    test::installEngines(root_.path());
    for (CountedNode& n : nodes_) n.port = test::freePort();
    fs::create_directories(root_ / "data");
    // The health monitor off: no check connects to a node port meanwhile.
    std::ofstream settings(root_ / "data/settings.json");
    settings << R"({"routingMode":"bypass-cn","resumeNodes":true,"openBrowser":false,"healthMonitor":false,)"
             << R"("nodes":[)" << nodeJson(nodes_[0]) << "," << nodeJson(nodes_[1]) << "]}";
    settings.close();
    panel_ = test::freePort();
    program_ = std::make_unique<test::Child>(
        NODEHARBOR_BINARY,
        std::vector<std::string>{"-dir", root_.path(), "-panel", std::to_string(panel_), "-no-open"});
    ASSERT_TRUE(test::waitForHttp(panel_, 30s));
  }

  Json traffic() {
    auto reply = test::httpRequest(panel_, "GET", "/api/traffic");
    auto doc = parseJSON(reply.body);
    return reply.status == 200 && doc ? *doc : Json::object();
  }

  // The sample a document shows: the sing-box node's counters are folded
  // in at every sample, with its connection count.
  std::string sampleOf(const Json& doc) const {
    const Json* t = nodeIn(doc, nodes_[1].id);
    return t ? t->value("updatedAt", std::string()) : std::string();
  }

  static const Json* nodeIn(const Json& doc, const char* id) {
    if (!doc.contains("nodes") || !doc["nodes"].contains(id)) return nullptr;
    return &doc["nodes"][id];
  }

  // Polls until every node shows `want` connections (and a readable table),
  // for at most `limit`; how many new samples it took, or -1 when the limit
  // passed first.
  int samplesUntil(int64_t want, std::chrono::milliseconds limit, const std::string& before) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string last = before;
    int samples = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const Json doc = traffic();
      const std::string sample = sampleOf(doc);
      if (!sample.empty() && sample != last) {
        ++samples;
        last = sample;
      }
      bool all = true;
      for (const CountedNode& n : nodes_) {
        const Json* t = nodeIn(doc, n.id);
        all = all && t && t->value("connections", int64_t{-1}) == want &&
              t->value("connectionCountAvailable", false);
      }
      if (all && samples > 0) return samples;
      std::this_thread::sleep_for(50ms);
    }
    return -1;
  }

  test::TempDir root_{"nh-conncount"};
  CountedNode nodes_[2] = {
      {"xray", "0123456789abcdef01234567",
       R"({"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":%d}]},"streamSettings":{"network":"raw"}})"},
      {"sing-box", "76543210fedcba9876543210", R"({"type":"socks","server":"127.0.0.1","server_port":%d})"},
  };
  int panel_ = 0;
  std::unique_ptr<test::Child> program_;
};

TEST_F(ConnectionCount, SilentConnectionShowsAtTheNextSampleAndLeavesOnClose) {
  // Both cores running and read.
  for (const CountedNode& n : nodes_) ASSERT_TRUE(test::waitForPort(n.port, *program_)) << n.engine;
  ASSERT_GT(samplesUntil(0, 15s, ""), 0) << dumpJSON(traffic());

  // Several rounds, so that a count taken only every few seconds cannot
  // pass by landing on the right second each time.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string before = sampleOf(traffic());
    std::vector<int> clients;
    for (const CountedNode& n : nodes_) clients.push_back(test::connectLoopback(n.port));
    for (int fd : clients) ASSERT_GE(fd, 0);
    // The sample under way while connecting may have read the table
    // before; the one after it must count them.
    const int shown = samplesUntil(1, 3s, before);
    EXPECT_GE(shown, 1) << dumpJSON(traffic());
    EXPECT_LE(shown, 2) << dumpJSON(traffic());

    before = sampleOf(traffic());
    for (int fd : clients) ::close(fd);
    const int gone = samplesUntil(0, 3s, before);
    EXPECT_GE(gone, 1) << dumpJSON(traffic());
    EXPECT_LE(gone, 2) << dumpJSON(traffic());
  }
}

}  // namespace
}  // namespace nodeharbor
