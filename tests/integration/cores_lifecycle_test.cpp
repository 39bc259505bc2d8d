// The program with cores installed: it starts the enabled nodes at start-up
// and stops its cores when it exits.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "child.h"
#include "core_root.h"
#include "http_client.h"
#include "ports.h"
#include "processes.h"
#include "temp_dir.h"

namespace nodeharbor::test {
namespace {

namespace fs = std::filesystem;

// The process running the given document, or -1.
int coreProcess(const std::string& document) {
  // The whole argument: the check of a candidate names document + ".pending.json".
  return processMentioning(document + '\0');
}

// Maintenance's restart of a dead core at its 30 s round is shown on manual
// time in-process, with the cores supervisor's tests.
TEST(CoresLifecycle, StartUpAndShutdownRunTheCores) {
  TempDir root("nh-corelife");
  installEngines(root.path());
  const int nodePort = freePort();
  fs::create_directories(root / "data");
  std::ofstream(root / "data/settings.json")
      << R"({"routingMode":"bypass-cn","resumeNodes":true,"nodes":[{"id":"0123456789abcdef01234567","name":"n",)"
      << R"("protocol":"socks","engine":"xray","server":"127.0.0.1","port":)" << nodePort
      << R"(,"enabled":true,"route":"proxy","source":"","outbound":{"protocol":"socks","settings":{"servers":)"
      << R"([{"address":"127.0.0.1","port":9}]},"streamSettings":{"network":"raw"}}}]})";

  const int panel = freePort();
  Child program(NODEHARBOR_BINARY, {"-dir", root.path(), "-panel", std::to_string(panel), "-no-open"});
  // The panel serves only once start-up (and so the cores' start) is complete.
  ASSERT_TRUE(waitForHttp(panel, std::chrono::seconds(30)));
  EXPECT_TRUE(portOpen(nodePort));
  const std::string document = root / "data/xray.json";
  ASSERT_GT(coreProcess(document), 0);

  program.signal(SIGTERM);
  auto end = program.wait(std::chrono::seconds(20));
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_FALSE(portOpen(nodePort));
  EXPECT_EQ(coreProcess(document), -1);
}

}  // namespace
}  // namespace nodeharbor::test
