// Traffic statistics read from running stand-in cores while clients move a
// known number of bytes through the nodes.
#include "traffic/traffic.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "ports.h"
#include "running_nodes.h"
#include "temp_dir.h"
#include "wait.h"

namespace nodeharbor {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace tc = testcore_test;

// Whether a connection accepted (or waiting to be accepted) on the local
// port holds bytes its server has not read: a request nobody answers.
bool requestWaitingOn(int port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(test::readText(table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues;
      row >> slot >> local >> remote >> state >> queues;
      const auto portAt = local.rfind(':');
      const auto receiveAt = queues.find(':');
      if (portAt == std::string::npos || receiveAt == std::string::npos || state != "01") continue;
      if (std::stoi(local.substr(portAt + 1), nullptr, 16) != port) continue;
      if (std::stoul(queues.substr(receiveAt + 1), nullptr, 16) > 0) return true;
    }
  }
  return false;
}

class TrafficSampling : public running_nodes::RunningNodes {
 protected:
  // The loop runs on manual time; the cores and their statistics on real time.
  TrafficSampling() { useManualTime_ = true; }

  // A sample one second after the previous one.
  Traffic sample(const std::string& id) {
    manualTime_.advance(1s);
    StateLock l(app_->mu);
    app_->traffic.sampleTraffic();
    return app_->traffic.trafficFor(id);
  }

  // The sampling loop, asleep towards its first tick.
  std::thread startLoop() {
    std::thread loop([this] { app_->traffic.trafficLoop(); });
    EXPECT_TRUE(manualTime_.waitForSleepers(1));
    return loop;
  }

  // Moves the time one tick and waits for the loop's sample of it to end.
  void nextSample() {
    const uint64_t before = app_->traffic.samples().value();
    manualTime_.advance(1s);
    ASSERT_TRUE(app_->traffic.samples().waitFor(before + 1, 30s));
  }

  std::vector<std::string> saveFailures() {
    StateLock l(app_->mu);
    std::vector<std::string> out;
    for (const auto& line : app_->events)
      if (line.find("  流量保存失败：") != std::string::npos) out.push_back(line);
    return out;
  }

  // One CONNECT exchange through the node to the origin; the bytes the
  // client sent and received through the tunnel.
  std::pair<uint64_t, uint64_t> exchange(const Node& n, const std::string& path) {
    auto x = tc::httpConnect(static_cast<uint16_t>(n.port), "127.0.0.1", origin_.port(), path);
    EXPECT_TRUE(x.handshakeOk) << x.handshake;
    EXPECT_NE(x.response.find(tc::OriginServer::bodyFor(path)), std::string::npos) << x.response;
    return {x.sentBytes, x.response.size()};
  }

  tc::OriginServer origin_;
};

TEST_F(TrafficSampling, CountersOfBothEnginesFollowTheBytesMoved) {
  for (const char* engine : {"xray", "sing-box"}) {
    SCOPED_TRACE(engine);
    const Node& n = addNode(engine, "proxy");
    ASSERT_TRUE(reconcile());
    const Traffic start = sample(n.id);
    EXPECT_EQ(start.uploaded, 0u);
    EXPECT_TRUE(start.available);
    EXPECT_TRUE(start.connectionCountAvailable);

    auto [up1, down1] = exchange(n, "/one");
    auto [up2, down2] = exchange(n, "/two");
    Traffic t = sample(n.id);
    EXPECT_EQ(t.uploaded, up1 + up2);
    EXPECT_EQ(t.downloaded, down1 + down2);
    EXPECT_GT(t.uploadRate, 0);  // a second reading of the same core
    EXPECT_GT(t.downloadRate, 0);
    EXPECT_TRUE(t.available);

    // An open client connection is counted on the node's port.
    const int fd = test::connectLoopback(static_cast<int>(n.port));
    ASSERT_GE(fd, 0);
    // Counted once the core (a process of its own) has accepted it.
    EXPECT_TRUE(test::eventually([&] { return sample(n.id).connections == 1; }));
    ::close(fd);

    // A restarted core starts from zero: its first reading counts whole and
    // gives no rate.
    {
      StateLock l(app_->mu);
      ASSERT_TRUE(app_->cores.restartEngine(coreKey(n)));
    }
    auto [up3, down3] = exchange(n, "/three");
    Traffic after = sample(n.id);
    EXPECT_EQ(after.uploaded, up1 + up2 + up3);
    EXPECT_EQ(after.downloaded, down1 + down2 + down3);
    EXPECT_EQ(after.uploadRate, 0);
    EXPECT_EQ(after.downloadRate, 0);
  }
}

TEST_F(TrafficSampling, StoppedAndDisabledNodesShowNoSample) {
  const Node& a = addNode("xray", "proxy");
  const Node& b = addNode("xray", "proxy");
  const Node& s = addNode("sing-box", "proxy");
  ASSERT_TRUE(reconcile());
  exchange(a, "/a");
  exchange(s, "/s");
  const Traffic beforeA = sample(a.id);
  const Traffic beforeS = sample(s.id);
  ASSERT_GT(beforeA.uploaded, 0u);
  ASSERT_GT(beforeS.uploaded, 0u);

  node(a.id)->enabled = false;  // the shared Xray core keeps running for b
  node(s.id)->enabled = false;
  ASSERT_TRUE(reconcile());
  ASSERT_TRUE(app_->cores.find("xray"));
  for (const auto& [id, total] : {std::pair{a.id, beforeA.uploaded}, std::pair{s.id, beforeS.uploaded}}) {
    SCOPED_TRACE(id);
    const Traffic t = sample(id);
    EXPECT_FALSE(t.available);
    EXPECT_TRUE(t.connectionCountAvailable);
    EXPECT_EQ(t.connections, 0);
    EXPECT_EQ(t.uploadRate, 0);
    EXPECT_EQ(t.uploaded, total);  // totals stay
  }
  EXPECT_TRUE(sample(b.id).available);
}

TEST_F(TrafficSampling, LastReadingBeforeAStopCounts) {
  const Node& s = addNode("sing-box", "proxy");
  ASSERT_TRUE(reconcile());
  sample(s.id);
  auto [up, down] = exchange(s, "/last");
  node(s.id)->enabled = false;
  ASSERT_TRUE(reconcile());  // samples the key right before stopping its core
  StateLock l(app_->mu);
  const Traffic& t = app_->traffic.trafficFor(s.id);
  EXPECT_EQ(t.uploaded, up);
  EXPECT_EQ(t.downloaded, down);
}

TEST_F(TrafficSampling, AStuckStatisticsEndpointDoesNotHoldTheStateLock) {
  const Node& n = addNode("xray", "proxy");
  ASSERT_TRUE(reconcile());
  ASSERT_TRUE(sample(n.id).available);
  int statsPort = 0;
  platform::ProcessId pid = 0;
  {
    StateLock l(app_->mu);
    statsPort = app_->cores.metricsPorts().at("xray");
    pid = app_->cores.find("xray")->pid();
  }
  // A stopped core still has its connections accepted by the system, but
  // never answers them.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
  std::thread loop = startLoop();
  manualTime_.advance(1s);
  const bool waiting = test::eventually([&] { return requestWaitingOn(statsPort); });
  {
    // What every panel request does first.
    StateLock l(app_->mu);
    EXPECT_TRUE(waiting);
    // The unanswered reading has not been folded in yet: the lock was free
    // while the request waited.
    EXPECT_TRUE(app_->traffic.trafficFor(n.id).available);
  }
  // Once the request gives up, the failed reading is folded in.
  ASSERT_TRUE(app_->traffic.samples().waitFor(1, 30s));
  {
    StateLock l(app_->mu);
    EXPECT_FALSE(app_->traffic.trafficFor(n.id).available);
  }
  ::kill(static_cast<pid_t>(pid), SIGCONT);
  app_->requestQuit();
  loop.join();
}

TEST_F(TrafficSampling, LoopCountsConnectionsThatMoveNoBytes) {
  // A connection that sends nothing must show up while no byte moves, and
  // its end must show at once.
  const Node& x = addNode("xray", "proxy");
  const Node& s = addNode("sing-box", "proxy");
  ASSERT_TRUE(reconcile());
  std::thread loop = startLoop();
  auto connections = [&](const Node& n) {
    StateLock l(app_->mu);
    const Traffic& t = app_->traffic.trafficFor(n.id);
    return t.connectionCountAvailable ? t.connections : -1;
  };
  // The samples of the loop until one shows want; the cores accept and
  // close in their own time.
  auto settlesAt = [&](const Node& n, int64_t want) {
    return test::eventually([&] {
      nextSample();
      return connections(n) == want;
    });
  };
  for (const Node* n : {&x, &s}) {
    SCOPED_TRACE(n->engine);
    EXPECT_TRUE(settlesAt(*n, 0));
    // Past the first readings: nothing moves now.
    nextSample();
    nextSample();
    EXPECT_EQ(connections(*n), 0);
    const int a = test::connectLoopback(static_cast<int>(n->port));
    const int b = test::connectLoopback(static_cast<int>(n->port));
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_TRUE(settlesAt(*n, 2));
    ::close(a);
    EXPECT_TRUE(settlesAt(*n, 1));
    ::close(b);
    EXPECT_TRUE(settlesAt(*n, 0));
  }
  app_->requestQuit();
  loop.join();
}

TEST_F(TrafficSampling, LoopSavesAndReportsAFailedSave) {
  const Node& n = addNode("xray", "proxy");
  ASSERT_TRUE(reconcile());
  auto [up, down] = exchange(n, "/saved");
  std::thread loop = startLoop();
  const std::string file = joinPath(app_->host.dataDir(), kTrafficFile);
  // The first sample saves: nothing was saved since the start.
  nextSample();
  auto saved = parseJSON(test::readText(file));
  ASSERT_TRUE(saved && saved->contains(n.id)) << "traffic.json not written";
  EXPECT_EQ((*saved)[n.id]["uploadedBytes"], up);
  EXPECT_EQ((*saved)[n.id]["downloadedBytes"], down);

  // A file that cannot be replaced: the next save (more than 10 s after the
  // last) fails with an event and sampling goes on.
  fs::remove(file);
  fs::create_directories(file + "/blocked");
  {
    StateLock l(app_->mu);
    app_->traffic.saved = TimePoint{};
  }
  nextSample();
  EXPECT_EQ(saveFailures().size(), 1u);
  // At most one save (and so one report) per 10 s: the next comes 11
  // samples later, more than 10 s after the failed one.
  for (int i = 0; i < 10; ++i) nextSample();
  EXPECT_EQ(saveFailures().size(), 1u);
  nextSample();
  EXPECT_EQ(saveFailures().size(), 2u);
  app_->requestQuit();
  loop.join();
  StateLock l(app_->mu);
  EXPECT_EQ(app_->events.size(), 2u);  // nothing else was reported
}

}  // namespace
}  // namespace nodeharbor
