// JSON from outside through the real program: documents nested past the
// readers' depth limit are refused with each reader's own error and never
// take the program down, and a node keeps its identity across a restart
// whatever bytes its link held.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child.h"
#include "http_client.h"
#include "local_http.h"
#include "ports.h"
#include "temp_dir.h"

namespace nodeharbor::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kBinary = NODEHARBOR_BINARY;
constexpr int kLimit = 64;  // the readers' depth limit
// A raw 0xD1 byte in the host: not UTF-8, written into the files as \ufffd.
const std::string kOddLink = "http://a%D1b.example:80#x";

std::string nested(int levels, const std::string& inner = "") {
  return std::string(static_cast<size_t>(levels), '[') + inner +
         std::string(static_cast<size_t>(levels), ']');
}

// The program on a data folder that outlives it, started again at will.
class Program {
 public:
  explicit Program(const fs::path& root) : root_(root) {}

  void start() {
    port_ = freePort();
    child_ = std::make_unique<Child>(
        kBinary,
        std::vector<std::string>{"-dir", root_.string(), "-panel", std::to_string(port_), "-no-open"},
        std::vector<std::string>{"XDG_CONFIG_HOME=" + (root_ / "xdg").string()});
    ASSERT_TRUE(waitForHttp(port_, 20s)) << child_->err();
    auto state = get("/api/state");
    ASSERT_EQ(state.status, 200) << state.body;
    token_ = json::parse(state.body)["token"];
  }

  // Stops it as a user would; it must end on its own with status 0.
  void stop() {
    child_->signal(SIGTERM);
    auto end = child_->wait(15s);
    EXPECT_EQ(end.exitCode, 0) << end.err;
    child_.reset();
  }

  HttpReply get(const std::string& path) { return httpRequest(port_, "GET", path); }
  HttpReply post(const std::string& path, const std::string& body) {
    return httpRequest(port_, "POST", path, {{"X-App-Token", token_}, {"Content-Type", "application/json"}},
                       body);
  }
  bool running() { return child_ && child_->running(); }
  json nodes() { return json::parse(get("/api/state").body)["nodes"]; }

 private:
  fs::path root_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<Child> child_;
};

struct BodyCase {
  const char* name;
  const char* path;
  std::string body;
  int status;
  std::string answer;  // the error text (JSON "error" for the panel API, the plain body for the AI API)
};

TEST(HostileJson, DeepBodiesAreRefusedAndTheProgramLives) {
  TempDir root;
  Program program(root.path());
  ASSERT_NO_FATAL_FAILURE(program.start());
  const std::string deep = nested(60000);
  const std::string link = "trojan://pw@127.0.0.1:9#deep-ok";
  // The body's own object is one level: its members have the rest.
  const std::string atLimit = nested(kLimit - 1);
  const std::string pastLimit = nested(kLimit);
  const std::string subscription = R"({\"servers\":)" + nested(60000) + "}";
  const BodyCase cases[] = {
      {"AI API import, very deep", "/api/v1/nodes/import", R"({"text":)" + deep + "}", 400,
       "Invalid JSON object"},
      {"AI API import, one past the limit", "/api/v1/nodes/import",
       R"({"text":")" + link + R"(","x":)" + pastLimit + "}", 400, "Invalid JSON object"},
      {"panel import, very deep", "/api/import", R"({"text":)" + deep + "}", 400, "请求内容不是有效 JSON"},
      {"panel import, one past the limit", "/api/import",
       R"({"text":")" + link + R"(","x":)" + pastLimit + "}", 400, "请求内容不是有效 JSON"},
      {"panel settings, very deep", "/api/settings", R"({"startPort":)" + deep + "}", 400,
       "请求内容不是有效 JSON"},
      {"deep subscription document in the text", "/api/import", R"({"text":")" + subscription + R"("})", 400,
       ""},
      {"AI API import at the limit", "/api/v1/nodes/import",
       R"({"text":")" + link + R"(","x":)" + atLimit + "}", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = program.post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    if (!c.answer.empty()) {
      if (std::string(c.path).rfind("/api/v1/", 0) == 0) {
        EXPECT_EQ(r.body.substr(0, r.body.find_last_not_of('\n') + 1), c.answer);
      } else {
        auto error = json::parse(r.body, nullptr, false);
        ASSERT_TRUE(error.is_object()) << r.body;
        EXPECT_EQ(error["error"], c.answer);
      }
    }
    ASSERT_TRUE(program.running());
    EXPECT_EQ(program.get("/api/state").status, 200);
  }
  // Only the body at the limit imported its node.
  auto nodes = program.nodes();
  ASSERT_EQ(nodes.size(), 1u) << nodes.dump();
  EXPECT_EQ(nodes[0]["name"], "deep-ok");
  program.stop();
}

struct SettingsCase {
  const char* name;
  int memberLevels;  // levels of a member of the outbound
  bool starts;
};

// The file's usual read error: the program stops with status 1, says why in
// its log and leaves the file as it was.
TEST(HostileJson, DeepOutboundInSettingsIsTheFilesUsualReadError) {
  // {"nodes":[{"outbound":{"x": ... }}]} holds the member at four levels.
  const SettingsCase cases[] = {
      {"at the limit", kLimit - 4, true},
      {"one past the limit", kLimit - 3, false},
      {"very deep", 60000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    fs::create_directories(root / "data");
    const std::string file =
        R"({"routingMode":"proxy","nodes":[{"id":"0123456789abcdef01234567","name":"n","protocol":"socks",)"
        R"("engine":"xray","server":"127.0.0.1:1","enabled":false,"route":"inherit",)"
        R"("outbound":{"protocol":"socks","x":)" +
        nested(c.memberLevels) + "}}]}";
    writeText(root / "data/settings.json", file);
    const int port = freePort();
    if (c.starts) {
      Child program(kBinary, {"-dir", root.path(), "-panel", std::to_string(port), "-no-open"});
      ASSERT_TRUE(waitForHttp(port, 20s)) << program.err();
      EXPECT_EQ(httpRequest(port, "GET", "/api/state").status, 200);
      program.signal(SIGTERM);
      EXPECT_EQ(program.wait(15s).exitCode, 0);
      continue;
    }
    auto r = runProgram(kBinary, {"-dir", root.path(), "-panel", std::to_string(port), "-no-open"});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    const std::string log = readText(root / "data/nodeharbor.log");
    EXPECT_NE(log.find("配置文件损坏，请保留 data/settings.json 并检查备份: "), std::string::npos) << log;
    EXPECT_EQ(readText(root / "data/settings.json"), file);
  }
}

TEST(HostileJson, ImportedNodeKeepsItsIdentityAcrossARestart) {
  TempDir root;
  Program program(root.path());
  ASSERT_NO_FATAL_FAILURE(program.start());
  auto first = program.post("/api/import", json{{"text", kOddLink}}.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::parse(first.body)["count"], 1);
  program.stop();

  ASSERT_NO_FATAL_FAILURE(program.start());
  auto again = program.post("/api/import", json{{"text", kOddLink}}.dump());
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body)["count"], 0) << again.body;
  EXPECT_EQ(program.nodes().size(), 1u);
  program.stop();
}

TEST(HostileJson, SubscriptionRefreshAcrossARestartKeepsTheNode) {
  LocalHttpServer provider([](const LocalRequest&) { return LocalReply{200, {}, kOddLink + "\n"}; });
  TempDir root;
  Program program(root.path());
  ASSERT_NO_FATAL_FAILURE(program.start());
  auto added =
      program.post("/api/subscription/add", json{{"name", "p"}, {"url", provider.url("/sub")}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string sub = json::parse(added.body)["id"];
  auto refresh = [&] { return program.post("/api/subscription/refresh", json{{"id", sub}}.dump()); };
  auto r = refresh();
  ASSERT_EQ(r.status, 200) << r.body;
  auto before = program.nodes();
  ASSERT_EQ(before.size(), 1u);
  program.stop();

  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart + 1));
    ASSERT_NO_FATAL_FAILURE(program.start());
    r = refresh();
    ASSERT_EQ(r.status, 200) << r.body;
    auto after = program.nodes();
    ASSERT_EQ(after.size(), 1u) << after.dump();
    EXPECT_EQ(after[0]["id"], before[0]["id"]);
    EXPECT_EQ(after[0]["enabled"], before[0]["enabled"]);
    program.stop();
  }
}

}  // namespace
}  // namespace nodeharbor::test
