// makeNode: validation, engine choice and the outbound definitions.
#include <algorithm>
#include <string>
#include <vector>

#include "nodes/bounds.h"
#include "nodes/codecs.h"
#include "util/json_out.h"

namespace nodeharbor {
namespace {

constexpr const char* kBadServer = "服务器地址或端口无效";
constexpr const char* kNoCredential = "节点认证信息为空";
constexpr const char* kNoTuicUUID = "TUIC UUID 缺失";
constexpr const char* kUnknownProtocol = "当前节点协议尚未支持";
constexpr const char* kNoRealityKey = "REALITY 公钥缺失";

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

// The builders write the outbound straight as its canonical text (compact,
// keys sorted at every level): a tree per node was most of an import's cost.
// Members are therefore written in key order, which is not always the order
// of the checks.

// The text split at every "," without trimming, as a list; empty pieces are kept.
void commaList(JsonOut& w, std::string_view text) {
  w.beginArray();
  while (true) {
    const size_t comma = text.find(',');
    w.value(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  w.endArray();
}

// A value taken as it was given.
void givenValue(JsonOut& w, const Json& v) { w.rawValue() += canonicalJSON(v); }

// ---- sing-box (hysteria2, tuic, anytls) ----

Status buildSingBox(const nodeSpec& spec, std::string& text) {
  const bool tuic = spec.protocol == "tuic";
  if (tuic && spec.user.empty()) return fail(kNoTuicUUID);
  JsonOut w(text);
  w.beginObject();
  const std::string relayMode = tuic ? extraText(spec, "udp_relay_mode") : std::string();
  if (tuic) {
    if (auto cc = extraText(spec, "congestion_control"); !cc.empty()) w.member("congestion_control", cc);
  } else if (spec.protocol == "hysteria2" && !extraText(spec, "obfs").empty()) {
    w.key("obfs").beginObject();
    givenValue(w.key("password"), extraValue(spec, "obfs_password"));
    givenValue(w.key("type"), extraValue(spec, "obfs"));
    w.endObject();
  }
  w.member("password", spec.credential).member("server", spec.server).member("server_port", spec.port);
  // TLS is always on for these protocols, whatever the link's security said.
  w.key("tls").beginObject();
  if (!spec.alpn.empty()) commaList(w.key("alpn"), spec.alpn);
  w.member("enabled", true).member("insecure", spec.insecure);
  w.member("server_name", spec.sni.empty() ? spec.server : spec.sni).endObject();
  w.member("type", spec.protocol);
  if (tuic) {
    if (!relayMode.empty()) w.member("udp_relay_mode", relayMode);
    w.member("uuid", spec.user);
  }
  w.endObject();
  return {};
}

// ---- Xray "settings" by protocol ----

// Opens {"<list>":[{"address":...; the caller writes the entry's other members.
void openEntry(JsonOut& w, const char* list, const nodeSpec& spec) {
  w.beginObject().key(list).beginArray().beginObject().member("address", spec.server);
}

void closeEntry(JsonOut& w) { w.endObject().endArray().endObject(); }

void proxyServerSettings(const nodeSpec& spec, JsonOut& w) {  // http, socks
  openEntry(w, "servers", spec);
  w.member("port", spec.port);
  if (!spec.user.empty()) {
    w.key("users").beginArray().beginObject();
    w.member("pass", spec.credential).member("user", spec.user).endObject().endArray();
  }
  closeEntry(w);
}

void vlessSettings(const nodeSpec& spec, JsonOut& w) {
  openEntry(w, "vnext", spec);
  w.member("port", spec.port).key("users").beginArray().beginObject();
  w.member("encryption", spec.encryption.empty() ? std::string_view("none") : spec.encryption);
  if (!spec.flow.empty()) w.member("flow", spec.flow);
  w.member("id", spec.credential).endObject().endArray();
  closeEntry(w);
}

void vmessSettings(const nodeSpec& spec, JsonOut& w) {
  openEntry(w, "vnext", spec);
  w.member("port", spec.port).key("users").beginArray().beginObject();
  w.member("alterId", spec.alterID).member("id", spec.credential);
  w.member("security", spec.method.empty() ? std::string_view("auto") : spec.method);
  w.endObject().endArray();
  closeEntry(w);
}

void trojanSettings(const nodeSpec& spec, JsonOut& w) {
  openEntry(w, "servers", spec);
  w.member("password", spec.credential).member("port", spec.port);
  closeEntry(w);
}

void shadowsocksSettings(const nodeSpec& spec, JsonOut& w) {
  openEntry(w, "servers", spec);
  w.member("method", spec.method).member("password", spec.credential).member("port", spec.port);
  closeEntry(w);
}

struct XrayProtocol {
  std::string_view protocol;
  void (*settings)(const nodeSpec&, JsonOut&);
};

constexpr XrayProtocol kXrayProtocols[] = {
    {"http", proxyServerSettings}, {"socks", proxyServerSettings}, {"vless", vlessSettings},
    {"vmess", vmessSettings},      {"trojan", trojanSettings},     {"shadowsocks", shadowsocksSettings},
};

// ---- Xray "streamSettings" ----

// A member of the stream object: its key and its value's complete text. The
// transport's and the security's objects sort among "network" and
// "security" by their names, so the object is written once all are known.
struct Member {
  std::string_view key;
  std::string text;
};

std::string jsonString(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

Status addTransport(const nodeSpec& spec, std::vector<Member>& stream) {
  const std::string_view network =
      spec.network.empty() || spec.network == "tcp" ? std::string_view("raw") : spec.network;
  const std::string_view pathOrRoot = spec.path.empty() ? std::string_view("/") : spec.path;
  std::string text;
  JsonOut w(text);
  if (network == "raw") {
    // no settings object
  } else if (network == "ws") {
    w.beginObject();
    if (!spec.host.empty()) w.key("headers").beginObject().member("Host", spec.host).endObject();
    w.member("path", pathOrRoot).endObject();
    stream.push_back({"wsSettings", std::move(text)});
  } else if (network == "grpc") {
    w.beginObject()
        .member("serviceName", spec.serviceName.empty() ? spec.path : spec.serviceName)
        .endObject();
    stream.push_back({"grpcSettings", std::move(text)});
  } else if (network == "xhttp") {
    w.beginObject().member("host", spec.host).member("mode", "auto").member("path", pathOrRoot).endObject();
    stream.push_back({"xhttpSettings", std::move(text)});
  } else if (network == "httpupgrade") {
    w.beginObject().member("host", spec.host).member("path", pathOrRoot).endObject();
    stream.push_back({"httpupgradeSettings", std::move(text)});
  } else {
    return fail("第一版尚未支持传输方式 " + std::string(network));
  }
  stream.push_back({"network", jsonString(network)});
  return {};
}

Status addSecurity(const nodeSpec& spec, std::vector<Member>& stream) {
  std::string text;
  JsonOut w(text);
  if (spec.security == "reality") {
    if (spec.publicKey.empty()) return fail(kNoRealityKey);
    w.beginObject();
    w.member("fingerprint",
             spec.clientFingerprint.empty() ? std::string_view("chrome") : spec.clientFingerprint);
    w.member("publicKey", spec.publicKey).member("serverName", spec.sni).member("shortId", spec.shortID);
    w.endObject();
    stream.push_back({"realitySettings", std::move(text)});
    stream.push_back({"security", jsonString("reality")});
  } else if (spec.security == "tls") {
    w.beginObject();
    // A pin already relaxes the chain check, so the core wants no
    // allowInsecure beside it.
    const std::string pin = pinText(spec.pinnedCert);
    if (pin.empty()) w.member("allowInsecure", spec.insecure);
    if (!spec.alpn.empty()) commaList(w.key("alpn"), spec.alpn);
    if (!spec.clientFingerprint.empty()) w.member("fingerprint", spec.clientFingerprint);
    if (!pin.empty()) w.member("pinnedPeerCertSha256", pin);
    w.member("serverName", spec.sni.empty() ? spec.server : spec.sni);
    if (!spec.verifyName.empty()) w.member("verifyPeerCertByName", spec.verifyName);
    w.endObject();
    stream.push_back({"tlsSettings", std::move(text)});
    stream.push_back({"security", jsonString("tls")});
  } else if (!spec.security.empty() && spec.security != "none") {
    return fail("不支持安全传输方式 " + spec.security);
  }
  return {};
}

Status buildXray(const nodeSpec& spec, std::string& text) {
  const XrayProtocol* proto = nullptr;
  for (const auto& p : kXrayProtocols)
    if (p.protocol == spec.protocol) proto = &p;
  if (proto == nullptr) return fail(kUnknownProtocol);
  std::vector<Member> stream;
  stream.reserve(4);
  if (auto st = addTransport(spec, stream); !st) return st;
  if (auto st = addSecurity(spec, stream); !st) return st;
  std::sort(stream.begin(), stream.end(), [](const Member& a, const Member& b) { return a.key < b.key; });

  JsonOut w(text);
  w.beginObject().member("protocol", spec.protocol).key("settings");
  proto->settings(spec, w);
  w.key("streamSettings").beginObject();
  for (const Member& m : stream) w.key(m.key).rawValue() += m.text;
  w.endObject().endObject();
  return {};
}

bool runsOnSingBox(std::string_view protocol) {
  return protocol == "hysteria2" || protocol == "tuic" || protocol == "anytls";
}

}  // namespace

namespace links {

Status writeOutbound(const nodeSpec& spec, std::string& text) {
  if (spec.server.empty() || spec.port < 1 || spec.port > 65535) return fail(kBadServer);
  if (spec.credential.empty() && spec.protocol != "socks" && spec.protocol != "http")
    return fail(kNoCredential);
  return runsOnSingBox(spec.protocol) ? buildSingBox(spec, text) : buildXray(spec, text);
}

}  // namespace links

Result<Node> makeNode(nodeSpec spec) {
  // Sizes first, so that no outbound is built from a huge text.
  if (auto st = links::checkFieldSizes(spec); !st) return fail(st.error());
  std::string text;
  text.reserve(512);  // most outbounds fit; the node keeps a copy of the exact size
  if (auto st = links::writeOutbound(spec, text); !st) return fail(st.error());
  if (spec.name.empty()) spec.name = spec.protocol + " · " + spec.server;
  spec.name.resize(links::firstCharacters(spec.name, links::kNameLimit).size());

  Node node;
  node.engine = runsOnSingBox(spec.protocol) ? "sing-box" : "xray";
  node.route = "proxy";
  node.name = std::move(spec.name);
  node.protocol = std::move(spec.protocol);
  node.server = std::move(spec.server);
  node.outbound = JsonText::fromCanonical(text);
  return node;
}

}  // namespace nodeharbor
