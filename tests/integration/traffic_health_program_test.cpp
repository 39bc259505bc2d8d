// The program itself: its health loop checks a running node at start (with
// the endpoints from NODEHARBOR_HEALTH_URLS), and its traffic totals are
// written at exit and carried over into the next run.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "child.h"
#include "core_root.h"
#include "http_client.h"
#include "local_http.h"
#include "ports.h"
#include "temp_dir.h"
#include "testcore_support.h"
#include "util/json.h"
#include "util/timefmt.h"
#include "wait.h"

namespace nodeharbor {
namespace {

namespace fs = std::filesystem;
namespace tc = testcore_test;
using namespace std::chrono_literals;

TEST(TrafficHealthProgram, HealthLoopRunsAndTotalsSurviveARestart) {
  test::TempDir root("nh-thprog");
  test::installEngines(root.path());
  test::TempDir scratch("nh-scratch");
  const uint16_t upPort = test::freePort();
  const std::string upDoc = scratch.write(
      "up.json", dumpJSON(tc::xrayDocument(Json::array({tc::xrayInbound("in-up", upPort)}), Json::array(),
                                           Json::array({tc::xrayRule("in-up", "direct")}), 0, "AsIs")));
  test::Child upstream(test::linkCore(scratch, "xray"), {"run", "-config", upDoc}, {},
                       test::Child::Streams::Merged);
  ASSERT_TRUE(test::waitForPort(upPort, upstream)) << upstream.out();
  test::LocalHttpServer endpoint([](const test::LocalRequest&) { return test::LocalReply{204, {}, ""}; });
  tc::OriginServer origin;

  // A node routed "bypass-cn": its checks run through temporary cores, so
  // only the client below moves bytes through its own port.
  const std::string id = "0123456789abcdef01234567";
  const int nodePort = test::freePort();
  fs::create_directories(root / "data");
  std::ofstream(root / "data/settings.json")
      << R"({"routingMode":"bypass-cn","resumeNodes":true,"openBrowser":false,"nodes":[{"id":")" << id
      << R"(","name":"n","protocol":"socks","engine":"xray","server":"127.0.0.1","port":)" << nodePort
      << R"(,"enabled":true,"route":"bypass-cn","source":"","outbound":{"protocol":"socks","settings":{"servers":)"
      << R"([{"address":"127.0.0.1","port":)" << upPort << R"(}]},"streamSettings":{"network":"raw"}}}]})";
  const std::vector<std::string> env = {"NODEHARBOR_HEALTH_URLS=" + endpoint.url("/generate_204")};

  uint64_t sent = 0, received = 0;
  std::string since;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const int panel = test::freePort();
    test::Child program(NODEHARBOR_BINARY, {"-dir", root.path(), "-panel", std::to_string(panel), "-no-open"},
                        env);
    ASSERT_TRUE(test::waitForHttp(panel, 30s));
    if (run == 0) {
      // The first pass of the health loop checks the node at once.
      test::eventually([&] { return endpoint.count() > 0; });
      EXPECT_GE(endpoint.count(), 1u);
    }
    auto x = tc::httpConnect(static_cast<uint16_t>(nodePort), "127.0.0.1", origin.port(), "/run");
    ASSERT_TRUE(x.handshakeOk) << x.handshake;
    sent += x.sentBytes;
    received += x.response.size();

    program.signal(SIGTERM);
    auto end = program.wait(30s);
    ASSERT_EQ(end.exitCode, 0) << end.err;
    auto doc = parseJSON(test::readText(root / "data/traffic.json"));
    ASSERT_TRUE(doc) << test::readText(root / "data/traffic.json");
    const Json& t = (*doc)[id];
    EXPECT_EQ(t["uploadedBytes"], sent);
    EXPECT_EQ(t["downloadedBytes"], received);
    if (run == 0) {
      since = t["since"].get<std::string>();
      EXPECT_TRUE(parseRFC3339(since));
    } else {
      EXPECT_EQ(t["since"], since);
    }
    for (const auto& e : fs::directory_iterator(root / "data"))
      EXPECT_NE(e.path().filename().string().rfind("health-probe-", 0), 0u) << e.path();
  }
}

}  // namespace
}  // namespace nodeharbor
