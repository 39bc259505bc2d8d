// The remote listener as the panel's save drives it: the checks and their
// texts, the certificate, moving and keeping the listener, and what a
// save leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "http_client.h"
#include "https_client.h"
#include "ports.h"
#include "remote/remote.h"
#include "temp_dir.h"
#include "util/base64.h"

namespace nodeharbor {
namespace {

namespace fs = std::filesystem;

// Set once, so that most cases pay for no password hashing.
const std::string kSalt(48, 'c');
const std::string& storedHash() {
  static const std::string h = passwordHash("old-password", kSalt);
  return h;
}

std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + base64Encode(user + ":" + password);
}

int fileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class RemoteAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    panelPort_ = test::freePort();
    app_ = std::make_unique<App>(root_.path(), panelPort_);
    StateLock l(app_->mu);
    ASSERT_TRUE(app_->load());
    app_->token = std::string(48, 'b');
    app_->cfg.remote.username = "admin";
    app_->cfg.remote.salt = kSalt;
    app_->cfg.remote.passwordHash = storedHash();
    ASSERT_TRUE(app_->save());
  }
  void TearDown() override {
    StateLock l(app_->mu);
    app_->remote.closeRemote();
  }

  // What the panel sends: the form's members, never a hash or a salt.
  static RemoteSettings form(bool enabled, const std::string& scheme, int64_t port,
                             const std::string& user = "admin") {
    RemoteSettings r;
    r.enabled = enabled;
    r.scheme = scheme;
    r.port = port;
    r.username = user;
    return r;
  }

  Status save(const RemoteSettings& next, const std::string& password = "") {
    StateLock l(app_->mu);
    return app_->remote.saveRemote(app_->settings, next, password);
  }
  RemoteSettings stored() {
    StateLock l(app_->mu);
    return app_->cfg.remote;
  }
  nlohmann::json state() {
    StateLock l(app_->mu);
    return nlohmann::json::parse(app_->remote.state(app_->cfg.remote).dump());
  }
  std::string data(const std::string& name) const { return root_ / ("data/" + name); }

  test::TempDir root_;
  int panelPort_ = 0;
  std::unique_ptr<App> app_;
};

TEST_F(RemoteAccessTest, FreshSettingsReportTheDefaults) {
  test::TempDir root;
  App app(root.path(), 15060);
  StateLock l(app.mu);
  ASSERT_TRUE(app.load());
  auto s = nlohmann::json::parse(app.remote.state(app.cfg.remote).dump());
  EXPECT_EQ(s, nlohmann::json::parse(R"({"enabled":false,"running":false,"port":15061,"username":"",
    "passwordSet":false,"certFile":"","keyFile":"","error":"","scheme":"https"})"));
}

TEST_F(RemoteAccessTest, RefusalsLeaveEverythingAsItWas) {
  const int nodePort = test::freePort();
  {
    StateLock l(app_->mu);
    Node n;
    n.id = "n1";
    n.port = nodePort;
    app_->cfg.nodes.push_back(n);
    ASSERT_TRUE(app_->save());
  }
  const int port = test::freePort();
  struct Case {
    const char* name;
    RemoteSettings next;
    std::string password;
    std::string message;
  };
  const std::string portText = "远程端口必须在 1024–65000，且不能与面板或节点重复";
  const std::string userText = "账号不能含冒号或换行，长度最多 128";
  const std::string passwordText = "远程密码至少 10 个字符，最多 256";
  const Case cases[] = {
      {"panel port", form(true, "http", panelPort_), "", portText},
      {"port 80", form(true, "http", 80), "", portText},
      {"port 1023", form(true, "http", 1023), "", portText},
      {"port 65001", form(true, "http", 65001), "", portText},
      {"a node's port", form(true, "http", nodePort), "", "远程端口与节点端口重复"},
      {"unknown scheme", form(true, "ftp", port), "", "远程协议必须为 HTTP 或 HTTPS"},
      {"colon in user", form(true, "http", port, "ad:min"), "", userText},
      {"line feed in user", form(true, "http", port, "ad\nmin"), "", userText},
      {"carriage return in user", form(true, "http", port, "ad\rmin"), "", userText},
      {"user of 129 bytes", form(true, "http", port, std::string(129, 'u')), "", userText},
      {"password of 9 bytes", form(false, "http", port), std::string(9, 'p'), passwordText},
      {"password of 257 bytes", form(false, "http", port), std::string(257, 'p'), passwordText},
      {"enabled without a user", form(true, "http", port, "  "), "", "请先设置远程账号和密码"},
  };
  const std::string settingsBefore = test::readText(data("settings.json"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = save(c.next, c.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(test::readText(data("settings.json")), settingsBefore);
    EXPECT_FALSE(state()["running"]);
  }
  EXPECT_FALSE(test::portOpen(port));
}

TEST_F(RemoteAccessTest, PasswordLengthsAtTheLimitsAreAccepted) {
  for (size_t length : {size_t{10}, size_t{256}}) {
    SCOPED_TRACE(length);
    const std::string password(length, 'p');
    const RemoteSettings before = stored();
    ASSERT_TRUE(save(form(false, "http", 20000), password));
    const RemoteSettings after = stored();
    EXPECT_NE(after.salt, before.salt);
    EXPECT_EQ(after.salt.size(), 48u);
    EXPECT_EQ(after.salt.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(after.passwordHash, passwordHash(password, after.salt));
  }
}

TEST_F(RemoteAccessTest, AnEmptyPasswordKeepsTheHashAndARequestCannotSetIt) {
  auto sock = ListenSocket::listen("127.0.0.1", panelPort_);
  ASSERT_TRUE(sock);
  HttpServer panel(panelHandler(app_->panelServices(), false), {});
  ASSERT_TRUE(panel.serve(std::move(*sock)));
  auto r = test::httpRequest(
      panelPort_, "POST", "/api/remote", {{"X-App-Token", std::string(48, 'b')}},
      R"({"remote":{"enabled":false,"scheme":"http","port":0,"username":" ops ","passwordHash":"00","salt":"11"},"password":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json::parse(R"({"ok":true})"));
  const RemoteSettings s = stored();
  EXPECT_EQ(s.passwordHash, storedHash());
  EXPECT_EQ(s.salt, kSalt);
  EXPECT_EQ(s.username, "ops");  // trimmed
  EXPECT_EQ(s.port, 15061);      // 0 is saved as the default
  {
    StateLock l(app_->mu);
    ASSERT_FALSE(app_->events.lines().empty());
    EXPECT_NE(app_->events.lines().back().find("远程访问设置已保存"), std::string::npos);
  }
  panel.shutdown(std::chrono::seconds(1));
}

TEST_F(RemoteAccessTest, AccessInfoGoesWhenTheCredentialsOrTheAddressChange) {
  struct Case {
    const char* name;
    RemoteSettings next;
    std::string password;
    bool removed;
  };
  // The stored settings before each case: user admin, port 20000, scheme "http".
  const Case cases[] = {
      {"nothing that is shown", form(false, "http", 20000), "", false},
      {"no scheme keeps the stored one", form(false, "", 20000), "", false},
      {"certificate paths only",
       [] {
         auto r = form(false, "http", 20000);
         r.certFile = "/x.pem";
         return r;
       }(),
       "", false},
      {"new password", form(false, "http", 20000), "new-password", true},
      {"new user", form(false, "http", 20000, "ops"), "", true},
      {"new port", form(false, "http", 20001), "", true},
      {"new scheme", form(false, "https", 20000), "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      StateLock l(app_->mu);
      app_->cfg.remote = RemoteSettings{"http", false, 20000, "admin", storedHash(), kSalt, "", ""};
    }
    test::writeText(data("access-info.txt"), "text");
    ASSERT_TRUE(save(c.next, c.password));
    EXPECT_EQ(!test::exists(data("access-info.txt")), c.removed);
  }
}

TEST_F(RemoteAccessTest, TheCertificateIsMadeOnceAndReused) {
  const int first = test::freePort();
  ASSERT_TRUE(save(form(true, "https", first)));
  EXPECT_TRUE(state()["running"]);
  const std::string cert = test::readText(data("remote-cert.pem"));
  const std::string key = test::readText(data("remote-key.pem"));
  EXPECT_EQ(cert.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(key.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(fileMode(data("remote-cert.pem")), 0600);
  EXPECT_EQ(fileMode(data("remote-key.pem")), 0600);

  // A move to another port, and a fresh start, take the same pair.
  const int second = test::freePort();
  ASSERT_TRUE(save(form(true, "https", second)));
  EXPECT_EQ(test::readText(data("remote-cert.pem")), cert);
  StateLock l(app_->mu);
  auto again = remoteCertificate(app_->cfg.remote, root_ / "data");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->certificatePem, cert);
  EXPECT_EQ(again->keyPem, key);
}

TEST_F(RemoteAccessTest, AMissingKeyFailsUntilTheCertificateGoesToo) {
  ASSERT_TRUE(save(form(false, "https", 20000)));
  {
    StateLock l(app_->mu);
    ASSERT_TRUE(remoteCertificate(app_->cfg.remote, root_ / "data"));
  }
  fs::remove(data("remote-key.pem"));
  const int port = test::freePort();
  auto r = save(form(true, "https", port));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("HTTPS 证书加载失败：open ", 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find("remote-key.pem"), std::string::npos);
  EXPECT_FALSE(stored().enabled);
  EXPECT_FALSE(test::portOpen(port));

  fs::remove(data("remote-cert.pem"));
  ASSERT_TRUE(save(form(true, "https", port)));
  EXPECT_TRUE(test::exists(data("remote-key.pem")));
  EXPECT_TRUE(state()["running"]);
}

TEST_F(RemoteAccessTest, UserFilesMustHoldAMatchingPair) {
  ASSERT_TRUE(save(form(false, "https", 20000)));
  RemoteSettings own = stored();
  {
    StateLock l(app_->mu);
    ASSERT_TRUE(remoteCertificate(app_->cfg.remote, root_ / "data"));
  }
  // A second generated pair gives a key that belongs to another certificate.
  test::TempDir other;
  fs::create_directories(other / "data");
  ASSERT_TRUE(remoteCertificate(RemoteSettings{}, other / "data"));
  struct Case {
    const char* name;
    std::string cert, key, error;
  };
  const Case cases[] = {
      {"matching pair", data("remote-cert.pem"), data("remote-key.pem"), ""},
      {"key of another certificate", data("remote-cert.pem"), other / "data/remote-key.pem",
       "tls: private key does not match public key"},
      {"no certificate in the file", data("settings.json"), data("remote-key.pem"),
       "tls: failed to find any PEM data in certificate input"},
      {"missing key file", data("remote-cert.pem"), root_ / "nothing.pem",
       "open " + root_ / "nothing.pem" + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    own.certFile = c.cert;
    own.keyFile = c.key;
    auto pair = remoteCertificate(own, root_ / "unused");
    EXPECT_EQ(pair ? std::string() : pair.error().message, c.error);
  }
}

// One keep-alive connection, so that a test can tell the listener and the
// connection survived a save.
class Connection {
 public:
  explicit Connection(int port) : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  }
  int get(const std::string& target, const std::string& auth) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req(http::verb::get, target, 11);
    req.set(http::field::host, "nas.example");
    req.set(http::field::authorization, auth);
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    return res.result_int();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

TEST_F(RemoteAccessTest, APasswordChangeKeepsTheListenerAndStopsTheOldPassword) {
  const int port = test::freePort();
  ASSERT_TRUE(save(form(true, "http", port)));
  Connection c(port);
  ASSERT_EQ(c.get("/api/state", basic("admin", "old-password")), 200);
  ASSERT_TRUE(save(form(true, "http", port), "new-password"));
  // The same connection: the listener was not replaced.
  EXPECT_EQ(c.get("/api/state", basic("admin", "old-password")), 401);
  EXPECT_EQ(c.get("/api/state", basic("admin", "new-password")), 200);
}

TEST_F(RemoteAccessTest, ASchemeChangeNeedsANewPortAndLeavesTheOldOne) {
  const int port = test::freePort();
  ASSERT_TRUE(save(form(true, "http", port)));
  const RemoteSettings before = stored();
  for (const char* scheme : {"https", ""}) {
    SCOPED_TRACE(scheme);
    auto r = save(form(true, scheme, port));
    // An empty scheme keeps the stored "http": nothing changes, so it is accepted.
    if (std::string(scheme).empty()) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "更换协议或证书时请同时使用新管理端口，保存后访问新地址");
    EXPECT_EQ(stored().scheme, before.scheme);
    EXPECT_EQ(test::httpRequest(port, "GET", "/api/state").status, 401);
  }

  const int next = test::freePort();
  ASSERT_TRUE(save(form(true, "https", next)));
  EXPECT_FALSE(test::portOpen(port));
  auto reply = test::httpsGet("https://127.0.0.1:" + std::to_string(next) + "/api/state",
                              data("remote-cert.pem"), "admin", "old-password");
  EXPECT_EQ(reply.status, 200) << reply.error;
  auto s = state();
  EXPECT_EQ(s["port"], next);
  EXPECT_EQ(s["scheme"], "https");
  EXPECT_TRUE(s["running"]);

  // Switching off closes the listener and reports nothing.
  ASSERT_TRUE(save(form(false, "https", next)));
  EXPECT_FALSE(test::portOpen(next));
  s = state();
  EXPECT_FALSE(s["running"]);
  EXPECT_EQ(s["error"], "");
}

TEST_F(RemoteAccessTest, APortTakenByAnotherProgramIsTheSystemsError) {
  test::HeldPort taken(test::HeldPort::Listening);
  ASSERT_TRUE(taken.ok());
  auto r = save(form(true, "http", taken.port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "listen tcp 0.0.0.0:" + std::to_string(taken.port()) + ": bind: address already in use");
  EXPECT_FALSE(stored().enabled);
}

}  // namespace
}  // namespace nodeharbor
