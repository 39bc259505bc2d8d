// JSON from outside through the real program: documents nested past the
// readers' depth limit are refused with each reader's own error and never
// take the program down, and a node keeps its identity across a restart
// whatever bytes its link held.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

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
  int port() const { return port_; }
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

// A raw connection that sends a request head and reads what comes back.
class RawRequest {
 public:
  RawRequest(int port, const std::string& head) : fd_(connectLoopback(port)) {
    if (fd_ >= 0) sendAll(head);
  }
  ~RawRequest() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawRequest(const RawRequest&) = delete;
  RawRequest& operator=(const RawRequest&) = delete;

  bool sendAll(const std::string& data) {
    for (size_t done = 0; done < data.size();) {
      const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // What arrived within limit (appended to everything read so far).
  const std::string& read(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
      if (got_.find("\r\n\r\n") != std::string::npos && got_.rfind("HTTP/1.1 100 ", 0) != 0) break;
      if (got_ == "HTTP/1.1 100 Continue\r\n\r\n") break;
    }
    return got_;
  }
  // Forgets what was read (an interim answer already checked).
  void clear() { got_.clear(); }

 private:
  int fd_;
  std::string got_;
};

// Large bodies are read one at a time: the next waits before its body is
// read, a few wait, and beyond them the answer is a refusal at once.
TEST(HostileJson, LargeBodiesWaitTheirTurnOrAreRefused) {
  TempDir root;
  Program program(root.path());
  ASSERT_NO_FATAL_FAILURE(program.start());
  const std::string token = json::parse(program.get("/api/state").body)["token"];
  const std::string body = json{{"text", "trojan://pw@127.0.0.1:9#turn"}}.dump() + std::string(100000, ' ');
  auto head = [&](int port) {
    return "POST /api/import HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nX-App-Token: " + token +
           "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n";
  };
  const int port = program.port();
  // The first is admitted: it is asked for its body and holds on to it.
  RawRequest holder(port, head(port));
  ASSERT_EQ(holder.read(10s), "HTTP/1.1 100 Continue\r\n\r\n");
  holder.clear();
  std::vector<std::unique_ptr<RawRequest>> waiting;
  std::string refusal;
  for (int i = 0; i < 12 && refusal.empty(); ++i) {
    auto next = std::make_unique<RawRequest>(port, head(port));
    const std::string& got = next->read(500ms);
    if (got.empty()) {
      waiting.push_back(std::move(next));
    } else {
      refusal = got;
    }
  }
  ASSERT_FALSE(refusal.empty()) << "no request was refused";
  EXPECT_EQ(refusal.rfind("HTTP/1.1 503 ", 0), 0u) << refusal;
  EXPECT_NE(refusal.find(R"({"error":"同时提交的大请求过多，请稍后重试"})"), std::string::npos) << refusal;
  EXPECT_GE(waiting.size(), 1u);
  // Small requests are not held up.
  EXPECT_EQ(program.get("/api/state").status, 200);
  for (const auto& w : waiting) EXPECT_EQ(w->read(100ms), "") << "admitted while the place was held";
  // The holder finishes; exactly one waiter is let in after it.
  ASSERT_TRUE(holder.sendAll(body));
  EXPECT_EQ(holder.read(20s).rfind("HTTP/1.1 200 ", 0), 0u) << holder.read(0ms);
  RawRequest* next = nullptr;
  for (int round = 0; round < 100 && !next; ++round)
    for (const auto& w : waiting)
      if (!next && w->read(100ms) == "HTTP/1.1 100 Continue\r\n\r\n") next = w.get();
  ASSERT_NE(next, nullptr) << "no waiter was let in";
  for (const auto& w : waiting) {
    if (w.get() != next) {
      EXPECT_EQ(w->read(0ms), "") << "two admitted at once";
    }
  }
  next->clear();
  ASSERT_TRUE(next->sendAll(body));
  EXPECT_EQ(next->read(20s).rfind("HTTP/1.1 200 ", 0), 0u);
  waiting.clear();
  ASSERT_TRUE(program.running());
  program.stop();
}

}  // namespace
}  // namespace nodeharbor::test
