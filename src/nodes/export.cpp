// shareLink: the stored outbound read back into a record, written as a link,
// and proven by reading the link back through the import path.
#include "nodes/codecs.h"

namespace nodeharbor {
namespace {

constexpr const char* kRefusal = "此节点含有无法完整导出的配置，暂不能生成分享链接";

const Json& objectMember(const Json& o, std::string_view key) {
  static const Json kEmpty = Json::object();  // never modified
  const Json& v = member(o, key);
  return v.is_object() ? v : kEmpty;
}

// The first element of a list member, when it is an object.
const Json& firstObject(const Json& o, std::string_view key) {
  static const Json kEmpty = Json::object();  // never modified
  const Json& list = member(o, key);
  if (!list.is_array() || list.empty() || !list.front().is_object()) return kEmpty;
  return list.front();
}

std::string text(const Json& o, std::string_view key) { return stringVal(member(o, key)); }

std::string joinedList(const Json& o, std::string_view key) {
  const Json& list = member(o, key);
  std::string out;
  if (!list.is_array()) return out;
  bool first = true;
  for (const auto& e : list) {
    if (!first) out += ',';
    first = false;
    out += stringVal(e);
  }
  return out;
}

void readBool(const Json& o, std::string_view key, bool& out) {
  const Json& v = member(o, key);
  if (v.is_boolean()) out = v.get<bool>();
}

// Extras are taken as they are; a missing one stays missing.
void copyExtra(const Json& o, std::string_view key, const char* as, nodeSpec& spec) {
  if (auto it = o.find(key); it != o.end()) spec.extra[as] = *it;
}

void readSingBox(const Json& ob, nodeSpec& spec) {
  spec.server = text(ob, "server");
  spec.port = intVal(member(ob, "server_port"));
  spec.credential = text(ob, "password");
  spec.user = text(ob, "uuid");
  const Json& tls = objectMember(ob, "tls");
  spec.sni = text(tls, "server_name");
  spec.alpn = joinedList(tls, "alpn");
  readBool(tls, "insecure", spec.insecure);
  const Json& obfs = objectMember(ob, "obfs");
  copyExtra(obfs, "type", "obfs", spec);
  copyExtra(obfs, "password", "obfs_password", spec);
  copyExtra(ob, "congestion_control", "congestion_control", spec);
  copyExtra(ob, "udp_relay_mode", "udp_relay_mode", spec);
}

void readXray(const Json& ob, nodeSpec& spec) {
  const Json& settings = objectMember(ob, "settings");
  const bool vnext = spec.protocol == "vless" || spec.protocol == "vmess";
  const Json& entry = firstObject(settings, vnext ? "vnext" : "servers");
  spec.server = text(entry, "address");
  spec.port = intVal(member(entry, "port"));
  spec.credential = text(entry, "password");
  spec.method = text(entry, "method");
  const Json& user = firstObject(entry, "users");
  if (spec.protocol == "http" || spec.protocol == "socks") {
    spec.user = text(user, "user");
    spec.credential = text(user, "pass");
  } else if (vnext) {
    spec.credential = text(user, "id");
    spec.flow = text(user, "flow");
    spec.encryption = text(user, "encryption");
    spec.alterID = intVal(member(user, "alterId"));
    spec.method = text(user, "security");
  }

  const Json& stream = objectMember(ob, "streamSettings");
  spec.network = text(stream, "network");
  spec.security = text(stream, "security");
  const Json& transport = objectMember(stream, spec.network + "Settings");
  spec.path = text(transport, "path");
  spec.host =
      spec.network == "ws" ? text(objectMember(transport, "headers"), "Host") : text(transport, "host");
  spec.serviceName = text(transport, "serviceName");
  const Json& security = objectMember(stream, spec.security + "Settings");
  spec.sni = text(security, "serverName");
  spec.clientFingerprint = text(security, "fingerprint");
  spec.publicKey = text(security, "publicKey");
  spec.shortID = text(security, "shortId");
  spec.alpn = joinedList(security, "alpn");
  readBool(security, "allowInsecure", spec.insecure);
  spec.pinnedCert = text(security, "pinnedPeerCertSha256");
  spec.verifyName = text(security, "verifyPeerCertByName");
}

std::string writeLink(const nodeSpec& spec) {
  for (const auto& codec : links::kLinkCodecs)
    if (codec.protocol.empty() || codec.protocol == spec.protocol) return codec.write(spec);
  return {};  // unreachable: the last codec writes any protocol
}

}  // namespace

Result<std::string> shareLink(const Node& node) {
  const std::string& stored = node.outbound.text();
  auto outbound = decodeJSONObject(stored);
  if (!outbound) return fail(kRefusal);

  nodeSpec spec;
  spec.name = node.name;
  spec.protocol = node.protocol;
  if (node.engine == "sing-box") {
    readSingBox(*outbound, spec);
  } else {
    readXray(*outbound, spec);
  }

  // The record must rebuild exactly what is stored, or the link would lie.
  auto rebuilt = makeNode(spec);
  if (!rebuilt || rebuilt->outbound.text() != stored) return fail(kRefusal);

  std::string link = writeLink(spec);
  auto reread = parseLink(link);
  if (!reread || reread->name != node.name || reread->outbound.text() != stored) return fail(kRefusal);
  return link;
}

}  // namespace nodeharbor
