// makeNode: validation, engine choice and the outbound definitions.
#include <string>

#include "nodes/links.h"

namespace nodeharbor {
namespace {

constexpr const char* kBadServer = "服务器地址或端口无效";
constexpr const char* kNoCredential = "节点认证信息为空";
constexpr const char* kNoTuicUUID = "TUIC UUID 缺失";
constexpr const char* kUnknownProtocol = "当前节点协议尚未支持";
constexpr const char* kNoRealityKey = "REALITY 公钥缺失";

// Splits at every "," without trimming; empty pieces are kept.
Json commaList(std::string_view text) {
  Json list = Json::array();
  while (true) {
    const size_t comma = text.find(',');
    list.push_back(std::string(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return list;
}

const Json& extraValue(const nodeSpec& spec, const char* key) {
  static const Json kMissing;  // null; never modified
  auto it = spec.extra.find(key);
  return it == spec.extra.end() ? kMissing : it->second;
}

std::string extraText(const nodeSpec& spec, const char* key) { return stringVal(extraValue(spec, key)); }

// Digests as the core wants them: lower-case hex without the colons that
// certificate viewers print between bytes; "," still separates digests.
std::string pinText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ':' || c == ' ') continue;
    out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

// The builders consume the record: fields used once are moved into the
// outbound; `server` stays, the node keeps it.

// ---- sing-box (hysteria2, tuic, anytls) ----

Status buildSingBox(nodeSpec& spec, Json& out) {
  if (spec.protocol == "tuic" && spec.user.empty()) return fail(kNoTuicUUID);
  out["type"] = spec.protocol;
  out["server"] = spec.server;
  out["server_port"] = spec.port;
  out["password"] = std::move(spec.credential);
  // TLS is always on for these protocols, whatever the link's security said.
  Json& tls = out["tls"] = Json::object();
  tls["enabled"] = true;
  tls["server_name"] = spec.sni.empty() ? spec.server : std::move(spec.sni);
  tls["insecure"] = spec.insecure;
  if (!spec.alpn.empty()) tls["alpn"] = commaList(spec.alpn);
  if (spec.protocol == "tuic") {
    out["uuid"] = std::move(spec.user);
    if (auto cc = extraText(spec, "congestion_control"); !cc.empty())
      out["congestion_control"] = std::move(cc);
    if (auto mode = extraText(spec, "udp_relay_mode"); !mode.empty()) out["udp_relay_mode"] = std::move(mode);
  } else if (spec.protocol == "hysteria2") {
    if (!extraText(spec, "obfs").empty()) {
      Json& obfs = out["obfs"] = Json::object();
      obfs["type"] = extraValue(spec, "obfs");
      obfs["password"] = extraValue(spec, "obfs_password");
    }
  }
  return {};
}

// ---- Xray "settings" by protocol ----

Json serverEntry(const nodeSpec& spec) {
  Json entry = Json::object();
  entry["address"] = spec.server;
  entry["port"] = spec.port;
  return entry;
}

Json wrap(const char* listKey, Json entry) {
  Json settings = Json::object();
  settings[listKey] = Json::array({std::move(entry)});
  return settings;
}

Json proxyServerSettings(nodeSpec& spec) {  // http, socks
  Json entry = serverEntry(spec);
  if (!spec.user.empty()) {
    Json user = Json::object();
    user["user"] = std::move(spec.user);
    user["pass"] = std::move(spec.credential);
    entry["users"] = Json::array({std::move(user)});
  }
  return wrap("servers", std::move(entry));
}

Json vlessSettings(nodeSpec& spec) {
  Json user = Json::object();
  user["id"] = std::move(spec.credential);
  user["encryption"] = spec.encryption.empty() ? "none" : std::move(spec.encryption);
  if (!spec.flow.empty()) user["flow"] = std::move(spec.flow);
  Json entry = serverEntry(spec);
  entry["users"] = Json::array({std::move(user)});
  return wrap("vnext", std::move(entry));
}

Json vmessSettings(nodeSpec& spec) {
  Json user = Json::object();
  user["id"] = std::move(spec.credential);
  user["security"] = spec.method.empty() ? "auto" : std::move(spec.method);
  user["alterId"] = spec.alterID;
  Json entry = serverEntry(spec);
  entry["users"] = Json::array({std::move(user)});
  return wrap("vnext", std::move(entry));
}

Json trojanSettings(nodeSpec& spec) {
  Json entry = serverEntry(spec);
  entry["password"] = std::move(spec.credential);
  return wrap("servers", std::move(entry));
}

Json shadowsocksSettings(nodeSpec& spec) {
  Json entry = serverEntry(spec);
  entry["method"] = std::move(spec.method);
  entry["password"] = std::move(spec.credential);
  return wrap("servers", std::move(entry));
}

struct XrayProtocol {
  std::string_view protocol;
  Json (*settings)(nodeSpec&);  // may move fields out of the record
};

constexpr XrayProtocol kXrayProtocols[] = {
    {"http", proxyServerSettings}, {"socks", proxyServerSettings}, {"vless", vlessSettings},
    {"vmess", vmessSettings},      {"trojan", trojanSettings},     {"shadowsocks", shadowsocksSettings},
};

// ---- Xray "streamSettings" ----

Status addTransport(nodeSpec& spec, Json& stream) {
  std::string network = spec.network.empty() || spec.network == "tcp" ? "raw" : spec.network;
  auto pathOrRoot = [&] { return spec.path.empty() ? std::string("/") : std::move(spec.path); };
  if (network == "raw") {
    // no settings object
  } else if (network == "ws") {
    Json& ws = stream["wsSettings"] = Json::object();
    ws["path"] = pathOrRoot();
    if (!spec.host.empty()) {
      Json headers = Json::object();
      headers["Host"] = std::move(spec.host);
      ws["headers"] = std::move(headers);
    }
  } else if (network == "grpc") {
    Json& grpc = stream["grpcSettings"] = Json::object();
    grpc["serviceName"] = spec.serviceName.empty() ? std::move(spec.path) : std::move(spec.serviceName);
  } else if (network == "xhttp") {
    Json& xhttp = stream["xhttpSettings"] = Json::object();
    xhttp["path"] = pathOrRoot();
    xhttp["host"] = std::move(spec.host);
    xhttp["mode"] = "auto";
  } else if (network == "httpupgrade") {
    Json& upgrade = stream["httpupgradeSettings"] = Json::object();
    upgrade["path"] = pathOrRoot();
    upgrade["host"] = std::move(spec.host);
  } else {
    return fail("第一版尚未支持传输方式 " + network);
  }
  stream["network"] = std::move(network);
  return {};
}

Status addSecurity(nodeSpec& spec, Json& stream) {
  if (spec.security == "reality") {
    if (spec.publicKey.empty()) return fail(kNoRealityKey);
    stream["security"] = "reality";
    Json& reality = stream["realitySettings"] = Json::object();
    reality["serverName"] = std::move(spec.sni);
    reality["fingerprint"] = spec.clientFingerprint.empty() ? "chrome" : std::move(spec.clientFingerprint);
    reality["publicKey"] = std::move(spec.publicKey);
    reality["shortId"] = std::move(spec.shortID);
  } else if (spec.security == "tls") {
    stream["security"] = "tls";
    Json& tls = stream["tlsSettings"] = Json::object();
    tls["serverName"] = spec.sni.empty() ? spec.server : std::move(spec.sni);
    // A pin already relaxes the chain check, so the core wants no
    // allowInsecure beside it.
    if (std::string pin = pinText(spec.pinnedCert); !pin.empty())
      tls["pinnedPeerCertSha256"] = std::move(pin);
    else
      tls["allowInsecure"] = spec.insecure;
    if (!spec.verifyName.empty()) tls["verifyPeerCertByName"] = std::move(spec.verifyName);
    if (!spec.clientFingerprint.empty()) tls["fingerprint"] = std::move(spec.clientFingerprint);
    if (!spec.alpn.empty()) tls["alpn"] = commaList(spec.alpn);
  } else if (!spec.security.empty() && spec.security != "none") {
    return fail("不支持安全传输方式 " + spec.security);
  }
  return {};
}

Status buildXray(nodeSpec& spec, Json& out) {
  const XrayProtocol* proto = nullptr;
  for (const auto& p : kXrayProtocols)
    if (p.protocol == spec.protocol) proto = &p;
  if (proto == nullptr) return fail(kUnknownProtocol);
  out["protocol"] = spec.protocol;
  out["settings"] = proto->settings(spec);
  Json stream = Json::object();
  if (auto st = addTransport(spec, stream); !st) return st;
  if (auto st = addSecurity(spec, stream); !st) return st;
  out["streamSettings"] = std::move(stream);
  return {};
}

bool runsOnSingBox(std::string_view protocol) {
  return protocol == "hysteria2" || protocol == "tuic" || protocol == "anytls";
}

}  // namespace

Result<Node> makeNode(nodeSpec spec) {
  if (spec.server.empty() || spec.port < 1 || spec.port > 65535) return fail(kBadServer);
  if (spec.credential.empty() && spec.protocol != "socks" && spec.protocol != "http")
    return fail(kNoCredential);
  if (spec.name.empty()) spec.name = spec.protocol + " · " + spec.server;

  Node node;
  node.engine = "xray";
  node.route = "proxy";
  Json out = Json::object();
  if (runsOnSingBox(spec.protocol)) {
    node.engine = "sing-box";
    if (auto st = buildSingBox(spec, out); !st) return fail(st.error());
  } else {
    if (auto st = buildXray(spec, out); !st) return fail(st.error());
  }
  node.name = std::move(spec.name);
  node.protocol = std::move(spec.protocol);
  node.server = std::move(spec.server);
  node.outbound = std::move(out);
  return node;
}

}  // namespace nodeharbor
