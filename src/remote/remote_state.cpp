// The remote listener: its checks, its start, its moves on a save, and its
// member of the state document.
#include <algorithm>

#include "platform/fs.h"
#include "remote/remote.h"
#include "settings/schema.h"
#include "util/crypto.h"
#include "util/fs.h"

namespace nodeharbor {

namespace {

std::string schemeOf(const RemoteSettings& r) { return r.scheme.empty() ? std::string("https") : r.scheme; }

std::string trimSpace(const std::string& s) {
  auto space = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t b = 0, e = s.size();
  while (b < e && space(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && space(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

RemoteAccess::~RemoteAccess() = default;

OrderedJson RemoteAccess::state(const RemoteSettings& r) const {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = r.enabled;
  j["running"] = server_ != nullptr;
  j["port"] = r.port == 0 ? kDefaultRemotePort : r.port;
  j["username"] = r.username;
  j["passwordSet"] = !r.passwordHash.empty();
  j["certFile"] = r.certFile;
  j["keyFile"] = r.keyFile;
  j["error"] = error;
  j["scheme"] = schemeOf(r);
  return j;
}

Result<std::unique_ptr<RemoteServer>> RemoteAccess::prepareRemote(const RemoteSettings& r,
                                                                  const std::vector<Node>& nodes) const {
  if (!r.enabled) return std::unique_ptr<RemoteServer>();
  static constexpr const Check& portCheck = findField(kRemoteSchema, "port")->check;
  if (refusalOf(portCheck, r.port) || r.port == panelPort_) return fail(std::string(portCheck.refusal));
  if (std::any_of(nodes.begin(), nodes.end(), [&](const Node& n) { return n.port == r.port; }))
    return fail("远程端口与节点端口重复");
  if (r.username.empty() || r.passwordHash.empty()) return fail("请先设置远程账号和密码");
  const std::string scheme = schemeOf(r);
  if (scheme != "http" && scheme != "https") return fail("远程协议必须为 HTTP 或 HTTPS");
  std::optional<TlsKeyPair> tls;
  if (scheme == "https") {
    auto cert = remoteCertificate(r, dataDir_);
    if (!cert) return fail("HTTPS 证书加载失败：" + cert.error().message);
    tls = std::move(*cert);
  }
  if (!factory_) return fail("remote listener: not available");
  return factory_(static_cast<int>(r.port), tls ? &*tls : nullptr);
}

void RemoteAccess::startRemote(std::unique_ptr<RemoteServer> server) {
  server_ = std::move(server);
  error.clear();
  if (!server_) return;
  // The server keeps accepting through transient errors once it runs, so
  // the start is where serving can fail.
  if (auto r = server_->serve(); !r) {
    error = "远程服务已停止：" + r.error().message;
    server_.reset();
  }
}

void RemoteAccess::closeRemote() {
  if (server_) server_->close();
  server_.reset();
}

Status RemoteAccess::saveRemote(SettingsStore& settings, RemoteSettings next, std::string_view password) {
  const RemoteSettings kept = settings.cfg.remote;
  next.passwordHash = kept.passwordHash;
  next.salt = kept.salt;
  next.username = trimSpace(next.username);
  if (next.username.find_first_of(":\r\n") != std::string::npos || next.username.size() > 128)
    return fail("账号不能含冒号或换行，长度最多 128");
  const bool newPassword = !password.empty();
  if (newPassword) {
    if (password.size() < 10 || password.size() > 256) return fail("远程密码至少 10 个字符，最多 256");
    next.salt = newID() + newID();
    next.passwordHash = passwordHash(password, next.salt);
  }
  if (next.port == 0) next.port = kDefaultRemotePort;
  if (next.scheme.empty()) next.scheme = schemeOf(kept);

  const bool samePort = next.port == kept.port;
  const bool unchanged = server_ != nullptr && next.enabled && samePort && next.certFile == kept.certFile &&
                         next.keyFile == kept.keyFile && next.scheme == schemeOf(kept);
  if (unchanged && (next.username.empty() || next.passwordHash.empty())) return fail("远程账号密码不能为空");
  if (!unchanged && server_ != nullptr && next.enabled && samePort)
    return fail("更换协议或证书时请同时使用新管理端口，保存后访问新地址");

  std::unique_ptr<RemoteServer> prepared;
  if (!unchanged) {
    auto p = prepareRemote(next, settings.cfg.nodes);
    if (!p) return fail(p.error().message);
    prepared = std::move(*p);
  }

  settings.cfg.remote = next;
  if (auto r = settings.save(); !r) {
    settings.cfg.remote = kept;
    return r;  // the listener opened above closes with prepared
  }
  if (!unchanged) {
    closeRemote();
    startRemote(std::move(prepared));
  }
  if (newPassword || next.username != kept.username || next.port != kept.port || next.scheme != kept.scheme)
    (void)platform::removeFile(joinPath(dataDir_, "access-info.txt"));
  settings.event("远程访问设置已保存");
  return {};
}

}  // namespace nodeharbor
