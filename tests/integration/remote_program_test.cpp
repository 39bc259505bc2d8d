// Remote access and the provisioning commands with the real program: -init,
// -reset-password, -access-info, -ready and -check, and the remote listener
// the service starts from its settings.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "child.h"
#include "core_root.h"
#include "http_client.h"
#include "https_client.h"
#include "local_http.h"
#include "ports.h"
#include "remote/auth.h"
#include "temp_dir.h"
#include "util/base64.h"
#include "wait.h"

namespace nodeharbor::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
const std::string kBinary = NODEHARBOR_BINARY;

const std::string kStopFirst = "请先停止 nodeharbor 服务，再初始化或重置密码\n";
// Printed when there is no access file to show. Only a hash of the password is stored in the
// settings, so the password itself cannot be printed again.
const std::string kKept = "配置已存在，保持原账号密码。遗忘时运行 sudo nodeharborctl password。\n";

nlohmann::json settingsOf(const TempDir& root) {
  return nlohmann::json::parse(readText(root / "data/settings.json"));
}

int fileMode(const std::string& path) {
  // Keeps the permission bits only. A file that cannot be read gives -1, which no real mode
  // equals, so a missing file fails the comparison.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// The password line of an access text.
std::string passwordIn(const std::string& text) {
  const std::string tag = "密码：";
  auto at = text.find(tag);
  if (at == std::string::npos) return "";
  // Sizes are in bytes, and the tag takes 9 in UTF-8. With the tag at 10 and the line end at 51,
  // the length is 51 - 10 - 9 = 32. Without a line end the length becomes huge and substr stops at
  // the end of the text.
  return text.substr(at + tag.size(), text.find('\n', at) - at - tag.size());
}

// Runs the program to completion on root with a chosen panel port, so that commands in one test
// share settings and refer to the same service.
Finished run(const TempDir& root, int panel, std::vector<std::string> args) {
  std::vector<std::string> all = {"-dir", root.path(), "-panel", std::to_string(panel)};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram(kBinary, all, 60s);
}

// The service on root, its panel up.
class Service {
 public:
  // The child is started by the initialiser list and the wait happens in the body, so up_ is
  // settled when the constructor returns. It stays false if the panel did not answer in time,
  // which is why tests assert up() first.
  Service(const TempDir& root, int panel)
      : panel_(panel), child_(kBinary, {"-dir", root.path(), "-panel", std::to_string(panel), "-no-open"}) {
    up_ = waitForHttp(panel, 30s);
  }
  // Asks the service to end and waits for it, so its ports and files are released before the next
  // command runs. The TempDir must be declared before the Service, so that the directory outlives
  // the process.
  ~Service() {
    child_.signal(SIGTERM);
    child_.wait(20s);
  }
  bool up() const { return up_; }
  nlohmann::json state() {
    auto r = httpRequest(panel_, "GET", "/api/state");
    // Parsing without exceptions: an unreadable body gives a discarded value, so a test fails on
    // its own check instead of being thrown out of.
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  HttpReply post(const std::string& path, const std::string& body) {
    // The panel expects its token with a POST, so each post first fetches the state to read the
    // current one.
    const std::string token = state()["token"];
    return httpRequest(panel_, "POST", path, {{"X-App-Token", token}}, body);
  }

 private:
  int panel_;
  Child child_;
  bool up_ = false;
};

TEST(Provisioning, InitOnFreshSettingsAndAgain) {
  TempDir root;
  const int panel = freePort(), remote = freePort();
  auto first =
      run(root, panel, {"-init", "-remote-port", std::to_string(remote), "-public-host", "nas.example"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const std::string password = passwordIn(first.out);
  // 32 lowercase hexadecimal digits, checked before the password is put into the expected text
  // below.
  EXPECT_EQ(password.size(), 32u);
  EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The whole output is compared, with the extracted password and the chosen port filled in, so
  // any change of wording has to be made here as well.
  EXPECT_EQ(first.out, "nodeharbor 0.4.4\n面板地址：http://nas.example:" + std::to_string(remote) +
                           "/\n账号：admin\n密码：" + password +
                           "\n\n节点端口从 5060 起，HTTP / SOCKS5 均可使用。\n"
                           "本机控制台示例：curl -x http://127.0.0.1:5060 https://www.example.com\n"
                           "管理面板需放行 TCP " +
                           std::to_string(remote) + "；节点代理端口仅监听本机。\n");
  EXPECT_EQ(readText(root / "data/access-info.txt"), first.out);
  // The file holds the password in clear text, so only its owner may read or write it.
  EXPECT_EQ(fileMode(root / "data/access-info.txt"), 0600);

  auto s = settingsOf(root);
  EXPECT_EQ(s["remote"]["enabled"], true);
  EXPECT_EQ(s["remote"]["scheme"], "http");
  EXPECT_EQ(s["remote"]["port"], remote);
  EXPECT_EQ(s["remote"]["username"], "admin");
  // Hashing the printed password with the stored salt must give the stored hash, which ties the
  // text shown to the user to what the service will accept.
  EXPECT_EQ(s["remote"]["passwordHash"], passwordHash(password, s["remote"]["salt"].get<std::string>()));
  EXPECT_EQ(s["openBrowser"], false);
  EXPECT_EQ(s["resumeNodes"], true);
  EXPECT_EQ(s["autoDownload"], true);
  EXPECT_EQ(s["autoDeploy"], true);
  EXPECT_EQ(s["systemProxyMode"], "unchanged");
  EXPECT_EQ(s["systemProxyNode"], "");

  // A second -init changes nothing and shows what is stored.
  const std::string settingsText = readText(root / "data/settings.json");
  // Asks for another port on purpose. Existing settings win, so the output still names the first
  // port and the settings file stays identical byte for byte.
  auto second = run(root, panel, {"-init", "-remote-port", "20000"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(readText(root / "data/settings.json"), settingsText);

  // Without the file, the stored password is not shown again.
  fs::remove(root / "data/access-info.txt");
  // The settings still exist, so this counts as already initialised: exit code 0, no new password,
  // only the hint on how to reset it.
  auto third = run(root, panel, {"-init"});
  EXPECT_EQ(third.exitCode, 0);
  EXPECT_EQ(third.out, kKept);
  auto info = run(root, panel, {"-access-info"});
  EXPECT_EQ(info.exitCode, 0);
  EXPECT_EQ(info.out, kKept);
}

TEST(Provisioning, ResetPasswordKeepsUserSchemeAndPort) {
  TempDir root;
  const int panel = freePort();
  fs::create_directories(root / "data");
  const std::string oldSalt(48, 'a');
  // These values differ from what a first initialisation writes (http, admin, enabled, no
  // browser), so any field overwritten by the reset would show.
  nlohmann::json s = {{"nodes", nlohmann::json::array()},
                      {"openBrowser", true},
                      {"remote",
                       {{"enabled", false},
                        {"scheme", "https"},
                        {"port", 20001},
                        {"username", "ops"},
                        {"salt", oldSalt},
                        {"passwordHash", passwordHash("old-password", oldSalt)}}}};
  writeText(root / "data/settings.json", s.dump());
  // The port option is ignored in favour of the stored 20001. The host is used for the printed
  // address only, and an IPv6 address has to appear there in brackets.
  auto r = run(root, panel, {"-reset-password", "-remote-port", "30000", "-public-host", "2001:db8::1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("面板地址：https://[2001:db8::1]:20001/\n账号：ops\n"), std::string::npos) << r.out;
  auto after = settingsOf(root);
  EXPECT_EQ(after["remote"]["username"], "ops");
  EXPECT_EQ(after["remote"]["scheme"], "https");
  EXPECT_EQ(after["remote"]["port"], 20001);
  EXPECT_EQ(after["remote"]["enabled"], false);
  EXPECT_EQ(after["openBrowser"], true);  // only a first initialisation sets these
  const std::string salt = after["remote"]["salt"];
  EXPECT_NE(salt, oldSalt);
  // The new password printed by the command must match the new hash under the new salt.
  EXPECT_EQ(after["remote"]["passwordHash"], passwordHash(passwordIn(r.out), salt));
  // The old password is hashed with the new salt: comparing the hashes alone would prove little,
  // since a changed salt gives another hash even for the same password.
  EXPECT_NE(after["remote"]["passwordHash"], passwordHash("old-password", salt));
}

TEST(Provisioning, RefusalsChangeNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::string hostText = "--public-host 请填写 IP 或域名，不带 http://、路径或端口\n";
  const std::string portText = "管理端口必须在 1024–65000 且不能与本机 API 端口相同\n";
  // The port cases sit on both sides of the range 1024–65000: 80 is below it and 65001 is one past
  // its end. 15060 is inside the range and is refused only because the panel has the same port.
  const Case cases[] = {
      {"remote port is the panel port", {"-init", "-remote-port", "15060", "-panel", "15060"}, portText},
      {"remote port 80", {"-init", "-remote-port", "80"}, portText},
      {"remote port 65001", {"-reset-password", "-remote-port", "65001"}, portText},
      {"host with a path", {"-init", "-public-host", "nas.example/panel"}, hostText},
      {"host with a scheme", {"-init", "-public-host", "http://nas.example"}, hostText},
      {"host with a space", {"-init", "-public-host", "nas example"}, hostText},
      {"host with credentials", {"-init", "-public-host", "me@nas.example"}, hostText},
      {"host with a tab", {"-init", "-public-host", "nas\texample"}, hostText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    // The run helper is not used because it always passes a panel port; here only the first case
    // names one.
    std::vector<std::string> args = {"-dir", root.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = runProgram(kBinary, args, 30s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
    // The arguments are checked before anything is written, so a refused command leaves no
    // half-made settings.
    EXPECT_FALSE(exists(root / "data/settings.json"));
  }
}

TEST(Provisioning, InitWhileTheServiceRunsIsRefused) {
  TempDir root;
  // A bare listener takes the place of the service. It never answers a request, so the refusal
  // must come from the port being held and not from a reply.
  HeldPort service(HeldPort::Listening);
  ASSERT_TRUE(service.ok());
  for (const char* flag : {"-init", "-reset-password"}) {
    SCOPED_TRACE(flag);
    auto r = run(root, service.port(), {flag});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, kStopFirst);
    EXPECT_FALSE(exists(root / "data/settings.json"));
  }
}

// A socket owned by a test case, closed with it.
struct OwnedFd {
  // A negative value means that there is no socket, so a failed bind or connect can be wrapped
  // directly and tested afterwards.
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  // A copy would close the same descriptor twice, and the second close could hit an unrelated file
  // that has since been given that number.
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in loopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Address and port both go into the structure in network byte order.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A TCP socket bound to 127.0.0.1:port, with or without SO_REUSEADDR, and
// listening when asked; -1 when the bind fails.
int bindPort(int port, bool reuse, bool listening) {
  // Close-on-exec keeps the socket out of the programs that the tests start. An inherited copy
  // would go on holding the port after the test has closed its own.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in a = loopbackAddress(port);
  // The order is fixed: the option has to be set before the bind to have an effect on it, and
  // listening needs a bound socket. The first step that fails ends the chain, and the socket is
  // closed.
  if ((reuse && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && ::listen(fd, 16) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether a bind without SO_REUSEADDR gets the port: false while a listener
// or a connection in TIME_WAIT holds it.
bool plainBindSucceeds(int port) {
  // The probing socket never listens or connects, so closing it on return frees the port at once
  // and the probe leaves no trace.
  OwnedFd s(bindPort(port, false, false));
  return s.fd >= 0;
}

// One connection served on 127.0.0.1:port and closed first by the side that
// accepted it, as the service closes the connection of a -ready probe; its
// TIME_WAIT then stays on the port after the listener is gone.
bool leaveTimeWait(int port) {
  // Address reuse lets this work even on a port that already has connections in TIME_WAIT.
  OwnedFd listener(bindPort(port, true, true));
  if (listener.fd < 0) return false;
  // The kernel completes the connection from the listen queue before accept is called, so client
  // and server can share one thread.
  OwnedFd client(connectLoopback(port));
  if (client.fd < 0) return false;
  {
    // The accepted socket is closed at the end of this block while the client is still open. The
    // side that closes first is the one that keeps TIME_WAIT, so this order puts it on the
    // server's port.
    OwnedFd served(::accept(listener.fd, nullptr, nullptr));
    if (served.fd < 0) return false;
  }
  char byte = 0;
  // A result of 0 means that the peer has closed. On return the client is destroyed before the
  // listener, and its close completes the exchange that moves the server side into TIME_WAIT.
  return ::recv(client.fd, &byte, 1, 0) == 0;  // the server's FIN has arrived
}

TEST(Provisioning, GuardTellsConnectionsInTimeWaitFromAListener) {
  struct Case {
    const char* name;
    // Leaves the panel port as the case needs it; what it returns is held
    // until the command has run.
    std::function<std::unique_ptr<OwnedFd>(int panel)> prepare;
    // The expected outcome of -init: 0 when only old connections remain on the port, 1 when
    // something is listening there.
    int exitCode;
    std::string err;
  };
  const Case cases[] = {
      {"just after a -ready probe of the stopped service",
       [](int panel) {
         // As an installation does: initialise, start, probe, then the
         // password command stops the service.
         TempDir serviceRoot;
         // The probed service needs remote access switched on, because -ready reports an instance
         // without it as not ready.
         auto init = run(serviceRoot, panel, {"-init", "-remote-port", std::to_string(freePort())});
         EXPECT_EQ(init.exitCode, 0) << init.err;
         // Stopped when the lambda returns, before its root is removed, so the later command finds
         // no listener, only what the probe's connection left on the port.
         Service service(serviceRoot, panel);
         EXPECT_TRUE(service.up());
         auto ready = runProgram(kBinary, {"-ready", "-panel", std::to_string(panel)}, 30s);
         EXPECT_EQ(ready.exitCode, 0) << ready.err;
         // An empty pointer: this case has nothing to keep open while the command runs.
         return std::unique_ptr<OwnedFd>();
       },
       0, ""},
      {"a connection the server closed first",
       [](int panel) {
         EXPECT_TRUE(leaveTimeWait(panel));
         return std::unique_ptr<OwnedFd>();
       },
       0, ""},
      {"a listener beside connections in TIME_WAIT",
       [](int panel) {
         EXPECT_TRUE(leaveTimeWait(panel));
         // Binding with address reuse succeeds despite the TIME_WAIT left just above, so the port
         // has both states at once and the command must still notice the listener.
         auto listener = std::make_unique<OwnedFd>(bindPort(panel, true, true));
         EXPECT_GE(listener->fd, 0);
         return listener;
       },
       1, kStopFirst},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const int panel = freePort();
    // Kept until the end of the iteration. Dropping the result would close the listener before the
    // command could see it.
    auto held = c.prepare(panel);
    // The port is taken for a plain bind, whichever way the case left it.
    ASSERT_FALSE(plainBindSucceeds(panel));
    auto r = run(root, panel, {"-init", "-remote-port", std::to_string(freePort())});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.err, c.err);
    // Settings must appear exactly when the command succeeds.
    EXPECT_EQ(exists(root / "data/settings.json"), c.exitCode == 0);
  }
}

TEST(Provisioning, AccessInfoWithoutInitialisation) {
  TempDir root;
  auto r = run(root, freePort(), {"-access-info", "-init"});  // -access-info wins
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, kKept);
  // -init was given too, so the absent file shows that it was not carried out.
  EXPECT_FALSE(exists(root / "data/settings.json"));
}

TEST(Provisioning, ReadyAndAccessInfoAgainstTheService) {
  TempDir root;
  const int panel = freePort(), remote = freePort();
  auto init = run(root, panel, {"-init", "-remote-port", std::to_string(remote)});
  ASSERT_EQ(init.exitCode, 0) << init.err;
  const std::string password = passwordIn(init.out);
  {
    Service service(root, panel);
    ASSERT_TRUE(service.up());
    auto st = service.state();
    // The service starts its remote listener from the settings that -init wrote, with no further
    // request.
    EXPECT_EQ(st["remote"]["running"], true) << st["remote"].dump();

    // No directory is passed: -ready learns everything from the panel port.
    auto ready = runProgram(kBinary, {"-ready", "-panel", std::to_string(panel)}, 30s);
    EXPECT_EQ(ready.exitCode, 0) << ready.err;
    EXPECT_EQ(ready.out, "nodeharbor 0.4.4 ready\n");

    // The service's own remote listener takes the generated credentials.
    EXPECT_EQ(httpRequest(remote, "GET", "/api/state").status, 401);
    auto withCredentials = httpRequest(remote, "GET", "/api/state",
                                       {{"Authorization", "Basic " + base64Encode("admin:" + password)}});
    EXPECT_EQ(withCredentials.status, 200) << withCredentials.body;

    // A save from the panel with a new password removes the access file.
    auto saved = service.post("/api/remote", R"({"remote":{"enabled":true,"scheme":"http","port":)" +
                                                 std::to_string(remote) +
                                                 R"(,"username":"admin"},"password":"another-password"})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_FALSE(exists(root / "data/access-info.txt"));
    // Reading the access text is allowed while the service runs, unlike the reset further down,
    // which changes the settings.
    auto info = run(root, panel, {"-access-info"});
    EXPECT_EQ(info.exitCode, 0);
    EXPECT_EQ(info.out, kKept);

    // The running service holds the panel port.
    auto again = run(root, panel, {"-reset-password"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.err, kStopFirst);
  }
}

TEST(Provisioning, ReadyFailures) {
  // Remote access off: the panel answers, the instance is not ready.
  TempDir root;
  const int panel = freePort();
  {
    // The root is empty, so the service runs on its defaults.
    Service service(root, panel);
    ASSERT_TRUE(service.up());
    auto r = runProgram(kBinary, {"-ready", "-panel", std::to_string(panel)}, 30s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "管理面板尚未就绪\n");
    EXPECT_EQ(r.out, "");
  }
  // Nothing listening: the transport error.
  const int closed = freePort();
  auto r = runProgram(kBinary, {"-ready", "-panel", std::to_string(closed)}, 30s);
  EXPECT_EQ(r.exitCode, 1);
  // Only the start of the message is compared, since what follows the address is the system's own
  // reason for the failure.
  EXPECT_EQ(r.err.rfind("Get \"http://127.0.0.1:" + std::to_string(closed) + "/api/v1/status\": ", 0), 0u)
      << r.err;
  // Something that answers, but not with 200.
  LocalHttpServer other([](const LocalRequest&) { return LocalReply{404, {}, "404 page not found"}; });
  r = runProgram(kBinary, {"-ready", "-panel", std::to_string(other.port())}, 30s);
  EXPECT_EQ(r.exitCode, 1);
  // A different message from the one for a panel that answers properly but has remote access off,
  // so the two causes can be told apart.
  EXPECT_EQ(r.err, "后台尚未就绪\n");
}

class InstallationCheck : public CoreRootTest {};

TEST_F(InstallationCheck, BothStandInCoresPass) {
  auto r = runProgram(kBinary, {"-dir", root_.path(), "-check"}, 60s);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto lines = r.out;
  // Together the three output checks fix the order: a line for xray ending in OK, directly
  // followed by the one for sing-box, which ends the output.
  EXPECT_EQ(lines.rfind("xray ", 0), 0u) << lines;
  EXPECT_NE(lines.find(" OK\nsing-box "), std::string::npos) << lines;
  EXPECT_EQ(lines.substr(lines.size() - 4), " OK\n");
  // The check writes a temporary configuration for each engine and must remove it again, after a
  // success here and after a refusal in the next test.
  EXPECT_FALSE(exists(root_ / "data/xray.install-check.json"));
  EXPECT_FALSE(exists(root_ / "data/sing-box.install-check.json"));
}

TEST_F(InstallationCheck, FailuresNameTheEngine) {
  struct Case {
    const char* name;
    // Damages a freshly prepared root, so one case cannot affect the next or the fixture's own
    // root.
    std::function<void(const TempDir&)> prepare;
    std::string err;
  };
  const Case cases[] = {
      {"xray missing", [](const TempDir& root) { fs::remove(root / "bin/xray/xray"); },
       "xray 核心不可执行，请确认操作系统和 CPU 架构匹配\n"},
      {"sing-box not a program",
       [](const TempDir& root) {
         fs::remove(root / "bin/sing_box/sing-box");
         // The file exists and can be run but fails at once, so the check has to execute the core
         // and not just look for it.
         root.script("bin/sing_box/sing-box", "exit 1");
       },
       "sing-box 核心不可执行，请确认操作系统和 CPU 架构匹配\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root("nh-root");
    installEngines(root.path());
    c.prepare(root);
    auto r = runProgram(kBinary, {"-dir", root.path(), "-check"}, 60s);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // A configuration the core refuses: its validation error, the file gone.
  installWrapper(root_ / "bin/xray/xray", {"TESTCORE_REJECT=1"});
  auto r = runProgram(kBinary, {"-dir", root_.path(), "-check"}, 60s);
  EXPECT_EQ(r.exitCode, 1);
  // Only the prefix is fixed; the rest is whatever the core itself reported.
  EXPECT_EQ(r.err.rfind("xray 配置校验失败：", 0), 0u) << r.err;
  EXPECT_FALSE(exists(root_ / "data/xray.install-check.json"));
}

// The service's remote listener over HTTPS with the generated certificate.
class RemoteHttps : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings have to be in place before a test creates its Service, because the remote
    // listener is set up when the program starts.
    fs::create_directories(root_ / "data");
    const std::string salt(48, 'd');
    nlohmann::json s = {{"nodes", nlohmann::json::array()},
                        {"remote",
                         {{"enabled", true},
                          {"scheme", "https"},
                          {"port", remote_},
                          {"username", "admin"},
                          {"salt", salt},
                          {"passwordHash", passwordHash("right-password", salt)}}}};
    writeText(root_ / "data/settings.json", s.dump());
  }
  std::string url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(remote_) + path;
  }

  TempDir root_;
  int panel_ = freePort();
  // Chosen when the fixture is constructed, so SetUp can already write it into the settings.
  int remote_ = freePort();
};

TEST_F(RemoteHttps, CredentialsOnEveryRequest) {
  Service service(root_, panel_);
  ASSERT_TRUE(service.up());
  // The panel being up does not prove that the remote listener is, so its port is awaited
  // separately.
  ASSERT_TRUE(waitForPort(remote_));
  // The service generates this certificate itself. It is handed to the client as the authority to
  // check against, so it must exist before the first HTTPS request.
  const std::string ca = root_ / "data/remote-cert.pem";
  ASSERT_TRUE(exists(ca));

  // Both names are tried with the same certificate file, on API paths as well as the page itself.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    for (const char* path : {"/api/state", "/api/v1/status", "/"}) {
      SCOPED_TRACE(path);
      auto ok = httpsGet(url(host, path), ca, "admin", "right-password");
      EXPECT_EQ(ok.status, 200) << ok.error << ok.body;
    }
  }
  auto status = nlohmann::json::parse(
      httpsGet(url("127.0.0.1", "/api/v1/status"), ca, "admin", "right-password").body, nullptr, false);
  EXPECT_EQ(status["remote"]["running"], true);
  EXPECT_EQ(status["remote"]["scheme"], "https");

  auto none = httpsGet(url("127.0.0.1", "/api/v1/status"), ca);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.headers["www-authenticate"], "Basic realm=\"nodeharbor\", charset=\"UTF-8\"");
  // The body gives both possible reasons, so a client cannot tell from it whether it has been
  // locked out; the next test expects the same text for a lockout.
  EXPECT_EQ(none.body, "需要远程账号密码，或尝试次数过多\n");
}

TEST_F(RemoteHttps, TenWrongPasswordsLockTheClientOut) {
  Service service(root_, panel_);
  ASSERT_TRUE(service.up());
  ASSERT_TRUE(waitForPort(remote_));
  const std::string ca = root_ / "data/remote-cert.pem";
  // No success before: nothing cached lets the right password through.
  for (int i = 0; i < 10; ++i) {
    // Ten different passwords, each still answered with the ordinary 401. The assertion stops the
    // test if one gets no such answer, as the count would then be off.
    auto wrong = httpsGet(url("127.0.0.1", "/api/state"), ca, "admin", "wrong-" + std::to_string(i));
    ASSERT_EQ(wrong.status, 401) << i << wrong.error;
  }
  // The right password is now refused with the same status and text as a wrong one.
  auto locked = httpsGet(url("127.0.0.1", "/api/v1/status"), ca, "admin", "right-password");
  EXPECT_EQ(locked.status, 401);
  EXPECT_EQ(locked.body, "需要远程账号密码，或尝试次数过多\n");
  // The panel listener is local access and unaffected.
  EXPECT_EQ(httpRequest(panel_, "GET", "/api/state").status, 200);
}

TEST_F(RemoteHttps, APortTakenAtStartIsReported) {
  // Declared before the service, so the port is occupied when the service tries to open it and
  // stays so until the service has stopped.
  HeldPort taken(HeldPort::Listening, remote_);
  ASSERT_TRUE(taken.ok());
  Service service(root_, panel_);
  // The failure concerns remote access only: the panel must still come up, and it is where the
  // reason can be read.
  ASSERT_TRUE(service.up());
  auto st = service.state();
  const std::string why = "listen tcp 0.0.0.0:" + std::to_string(remote_) + ": bind: address already in use";
  EXPECT_EQ(st["remote"]["running"], false);
  EXPECT_EQ(st["remote"]["error"], why);
  bool logged = false;
  // The entries are searched for the text instead of compared in full, so anything else an entry
  // contains does not matter.
  for (const auto& e : st["events"])
    if (e.get<std::string>().find("远程访问未启动：" + why) != std::string::npos) logged = true;
  EXPECT_TRUE(logged) << st["events"].dump();
}

}  // namespace
}  // namespace nodeharbor::test
