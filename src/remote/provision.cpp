// The one-shot commands of a server installation: generated remote
// credentials, the access information, the readiness probe and the check of
// the shipped cores.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>

#include "cores/cores.h"
#include "cores/install.h"
#include "platform/fs.h"
#include "platform/netif.h"
#include "platform/platform.h"
#include "remote/remote.h"
#include "settings/store.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "version.h"

namespace nodeharbor {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

constexpr const char* kAccessFile = "access-info.txt";

bool ipv4Shown(const std::string& text) {
  boost::system::error_code ec;
  const auto a = asio::ip::make_address_v4(text, ec);
  if (ec || a.is_loopback()) return false;
  return (a.to_uint() & 0xFFFF0000u) != 0xA9FE0000u;  // 169.254.0.0/16
}

std::string hostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

std::vector<std::string> accessHosts(const std::string& publicHost,
                                     const std::vector<std::string>& addresses) {
  if (!publicHost.empty()) return {publicHost};
  std::vector<std::string> out;
  for (const auto& a : addresses)
    if (ipv4Shown(a)) out.push_back(a);
  if (out.empty()) out.emplace_back("127.0.0.1");
  return out;
}

std::string accessText(const std::string& scheme, const std::vector<std::string>& hosts, int port,
                       const std::string& username, const std::string& password) {
  std::string t = std::string("nodeharbor ") + kVersion + "\n";
  for (const auto& h : hosts) t += "面板地址：" + scheme + "://" + hostPort(h, port) + "/\n";
  t += "账号：" + username + "\n";
  t += "密码：" + password + "\n";
  t += "\n";
  t += "节点端口从 5060 起，HTTP / SOCKS5 均可使用。\n";
  t += "本机控制台示例：curl -x http://127.0.0.1:5060 https://www.example.com\n";
  t += "管理面板需放行 TCP " + std::to_string(port) + "；节点代理端口仅监听本机。\n";
  return t;
}

Status initializeServer(const std::string& root, int panelPort, const std::string& publicHost,
                        int64_t remotePort, bool reset, const Print& print) {
  if (publicHost.find_first_of("/\r\n\t @") != std::string::npos)
    return fail("--public-host 请填写 IP 或域名，不带 http://、路径或端口");
  if (remotePort < kRemotePortMin || remotePort > kRemotePortMax || remotePort == panelPort)
    return fail("管理端口必须在 1024–65000 且不能与本机 API 端口相同");

  // Held until the command ends, so that a service started meanwhile cannot
  // take the panel port and run on settings about to change.
  asio::io_context io;
  asio::ip::tcp::acceptor hold(io);
  {
    boost::system::error_code ec;
    hold.open(asio::ip::tcp::v4(), ec);
    // The service closes first the connections it served (a -ready probe
    // among them), so their TIME_WAIT remains on the panel port for a
    // minute after it stops. On POSIX the option lets the guard bind beside
    // them while a listening program still makes the bind fail; on Windows
    // it would let the guard share a live port, so it stays off there.
    if (!ec && platform::kOS != "windows") hold.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) hold.bind({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(panelPort)}, ec);
    if (!ec) hold.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("请先停止 nodeharbor 服务，再初始化或重置密码");
  }

  const std::string dataDir = joinPath(root, "data");
  Settings cfg;
  if (auto r = loadSettings(dataDir, cfg); !r) return r;
  const bool firstTime = cfg.remote.passwordHash.empty();
  if (!firstTime && !reset) return printAccessInfo(root, print);

  const std::string password = newID() + newID().substr(0, 8);
  const std::string username = cfg.remote.username.empty() ? std::string("admin") : cfg.remote.username;
  if (firstTime) {
    cfg.remote = RemoteSettings{};
    cfg.remote.enabled = true;
    cfg.remote.scheme = "http";
    cfg.remote.port = remotePort;
    cfg.remote.username = username;
    cfg.openBrowser = false;
    cfg.resumeNodes = true;
    cfg.autoDownload = true;
    cfg.autoDeploy = true;
    cfg.systemProxyMode = "unchanged";
    cfg.systemProxyNode.clear();
  }
  cfg.remote.salt = newID() + newID();
  cfg.remote.passwordHash = passwordHash(password, cfg.remote.salt);
  if (auto r = saveSettings(dataDir, cfg); !r) return r;

  const std::string scheme = cfg.remote.scheme.empty() ? std::string("https") : cfg.remote.scheme;
  const std::string text = accessText(scheme, accessHosts(publicHost, platform::interfaceAddresses()),
                                      static_cast<int>(cfg.remote.port), username, password);
  if (auto r = writeFileAtomic(joinPath(dataDir, kAccessFile), text); !r) return r;
  print(text);
  return {};
}

Status printAccessInfo(const std::string& root, const Print& print) {
  const std::string path = joinPath(joinPath(root, "data"), kAccessFile);
  if (platform::pathKind(path) == platform::PathKind::Missing) {
    print("配置已存在，保持原账号密码。遗忘时运行 sudo nodeharborctl password。\n");
    return {};
  }
  auto text = readFile(path);
  if (!text) return fail(text.error().message);
  print(*text);
  return {};
}

Status checkReady(int panelPort, const Print& print) {
  const std::string where = "127.0.0.1:" + std::to_string(panelPort);
  const std::string url = "http://" + where + "/api/v1/status";
  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> req(bhttp::verb::get, "/api/v1/status", 11);
  req.set(bhttp::field::host, where);
  req.set(bhttp::field::connection, "close");
  bhttp::response<bhttp::string_body> res;
  boost::system::error_code result = asio::error::timed_out;
  // One limit for the whole exchange: the loop runs at most 2 s.
  stream.expires_after(std::chrono::seconds(2));
  const asio::ip::tcp::endpoint target(asio::ip::make_address_v4("127.0.0.1"),
                                       static_cast<unsigned short>(panelPort));
  stream.async_connect(target, [&](boost::system::error_code ec) {
    if (ec) return void(result = ec);
    bhttp::async_write(stream, req, [&](boost::system::error_code ec, std::size_t) {
      if (ec) return void(result = ec);
      bhttp::async_read(stream, buffer, res, [&](boost::system::error_code ec, std::size_t) { result = ec; });
    });
  });
  io.run_for(std::chrono::seconds(3));
  if (result) {
    const std::string why = result == beast::error::timeout || result == asio::error::timed_out
                                ? "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"
                                : result.message();
    return fail("Get \"" + url + "\": " + why);
  }
  if (res.result_int() != 200) return fail("后台尚未就绪");
  auto parsed = parseJSON(res.body());
  if (!parsed || !parsed->is_object()) return fail("invalid character in status document");
  const Json& doc = *parsed;
  std::string version;
  bool running = false;
  if (auto v = doc.find("version"); v != doc.end() && v->is_string()) version = v->get<std::string>();
  if (auto r = doc.find("remote"); r != doc.end() && r->is_object()) {
    if (auto x = r->find("running"); x != r->end() && x->is_boolean()) running = x->get<bool>();
  }
  if (version != kVersion || !running) return fail("管理面板尚未就绪");
  print("nodeharbor " + version + " ready\n");
  return {};
}

Status checkInstallation(const std::string& root, platform::Launcher& launcher, const Print& print) {
  const std::string dataDir = joinPath(root, "data");
  Settings cfg;
  if (auto r = loadSettings(dataDir, cfg); !r) return r;
  for (const std::string engine : {"xray", "sing-box"}) {
    const std::string executable = corePath(root, engine);
    const std::string version = coreVersion(launcher, executable, engine);
    if (version == kVersionUnknown || version == "未知")
      return fail(engine + " 核心不可执行，请确认操作系统和 CPU 架构匹配");
    const std::string document = joinPath(dataDir, engine + ".install-check.json");
    // Written in the words of the core just asked, whatever was recorded before.
    cfg.updated[engine] = version;
    if (auto r = writeJSON(document, coreConfig(cfg, root, engine, {}).document); !r) return r;
    auto checked = validateCore(launcher, root, engine, document, executable);
    (void)platform::removeFile(document);
    if (!checked) return checked;
    print(engine + " " + version + " OK\n");
  }
  return {};
}

}  // namespace nodeharbor
