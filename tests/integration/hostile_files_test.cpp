// Files and answers from outside that the program must refuse without
// crashing, changing them or writing through them: times beyond what the
// clock holds, a release index with an absurd version, and log names planted
// as links in the data directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child.h"
#include "http_client.h"
#include "local_http.h"
#include "ports.h"
#include "signing.h"
#include "temp_dir.h"
#include "util/json.h"

namespace nodeharbor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const std::string kBinary = NODEHARBOR_BINARY;
const std::string kSettings = R"({"routingMode":"proxy","nodes":[]})";

std::vector<std::string> programArgs(const TempDir& root, int port) {
  return {"-dir", root.path(), "-panel", std::to_string(port), "-no-open"};
}

TEST(HostileFiles, TrafficTimesBeyondTheClockStopTheStartAndStayAsTheyAre) {
  struct Case {
    const char* name;
    const char* time;
  };
  const Case cases[] = {
      {"year_2263", "2263-01-01T00:00:00Z"},
      {"year_1677", "1677-01-01T00:00:00Z"},
      {"one_tick_past_the_end", "2262-04-11T23:47:16.854775808Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    fs::create_directories(root / "data");
    writeText(root / "data/settings.json", kSettings);
    const std::string traffic = std::string(R"({"n1": {"uploadedBytes": 5, "since": ")") + c.time + "\"}}";
    writeText(root / "data/traffic.json", traffic);
    auto run = runProgram(kBinary, programArgs(root, freePort()), 30s);
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::string log = readText(root / "data/nodeharbor.log");
    EXPECT_NE(log.find("流量记录无法读取，已保留原文件："), std::string::npos) << log;
    EXPECT_NE(log.find(c.time), std::string::npos) << log;
    EXPECT_EQ(readText(root / "data/traffic.json"), traffic);
  }
}

TEST(HostileFiles, ReleaseIndexWithAHugeVersionIsRefusedAndTheProgramLives) {
  const std::string hugeVersion = std::string(30000, '9') + ".0.0";
  const std::string index =
      dumpJSON(Json{{"latest", hugeVersion},
                    {"releases", Json::array({Json{{"version", hugeVersion}, {"files", Json::array()}}})}});
  // Signed: the publisher's own index still has to be read with care.
  const test::TestSigningKey key;
  const std::string signature = key.sign(index);
  LocalHttpServer releases([&](const LocalRequest& r) {
    if (r.target == "/releases.json") return LocalReply{200, {{"Content-Type", "application/json"}}, index};
    if (r.target == "/releases.json.sig") return LocalReply{200, {}, signature};
    return LocalReply{404, {}, "not found"};
  });
  TempDir root;
  fs::create_directories(root / "data");
  writeText(root / "data/settings.json", kSettings);
  const int port = freePort();
  Child program(
      kBinary, programArgs(root, port),
      {"NODEHARBOR_RELEASE_BASE=" + releases.url("/"), "NODEHARBOR_RELEASE_PUBKEY=" + key.publicKey()});
  ASSERT_TRUE(waitForHttp(port, 20s)) << program.err();

  auto checked =
      httpRequest(port, "POST", "/api/v1/updates/check", {{"Content-Type", "application/json"}}, "{}");
  auto doc = parseJSON(checked.body);
  ASSERT_TRUE(doc && doc->is_object()) << checked.status << " " << checked.body;
  EXPECT_NE(checked.status, 200) << checked.body;
  EXPECT_EQ(doc->value("error", ""), "发布版本信息无效") << checked.body;
  EXPECT_GE(releases.count(), 1u);
  EXPECT_EQ(httpRequest(port, "GET", "/api/v1/status").status, 200);
  EXPECT_TRUE(program.running());
}

TEST(HostileFiles, ProcessLogPlantedAsALinkIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    std::function<void(const std::string& log, const std::string& target)> plant;
  };
  const Case cases[] = {
      {"link_to_a_file",
       [](const std::string& log, const std::string& target) {
         ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
       }},
      {"link_to_a_missing_file",
       [](const std::string& log, const std::string& target) {
         ASSERT_EQ(::symlink((target + ".new").c_str(), log.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root, outside;
    fs::create_directories(root / "data");
    writeText(root / "data/settings.json", kSettings);
    const std::string target = outside / "victim.txt";
    writeText(target, "untouched\n");
    c.plant(root / "data/nodeharbor.log", target);
    auto run = runProgram(kBinary, programArgs(root, freePort()), 30s);
    EXPECT_NE(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("nodeharbor.log"), std::string::npos) << run.err;
    EXPECT_EQ(readText(target), "untouched\n");
    EXPECT_FALSE(fs::exists(target + ".new"));
    EXPECT_TRUE(fs::is_symlink(root / "data/nodeharbor.log"));
  }
}

}  // namespace
}  // namespace nodeharbor::test
