// shareLink: the stored outbound read back into a record, written as a link,
// and proven by reading the link back through the import path.
#include <optional>
#include <string>

#include "nodes/codecs.h"
#include "nodes/flat_json.h"

namespace nodeharbor {
namespace {

constexpr const char* kRefusal = "此节点含有无法完整导出的配置，暂不能生成分享链接";

// The stored outbound read as a tree: exact for any value, the same reads as
// FlatJson offers.
class TreeDoc {
 public:
  using Value = const Json*;
  explicit TreeDoc(const Json& root) : root_(root) {}

  Value root() const { return &root_; }
  Value objectMember(Value o, std::string_view key) const {
    const Json& v = member(*o, key);
    return v.is_object() ? &v : &kEmpty;
  }
  // The first element of a list member, when it is an object.
  Value firstObject(Value o, std::string_view key) const {
    const Json& list = member(*o, key);
    if (!list.is_array() || list.empty() || !list.front().is_object()) return &kEmpty;
    return &list.front();
  }
  std::string text(Value o, std::string_view key) const { return stringVal(member(*o, key)); }
  int64_t integer(Value o, std::string_view key) const { return intVal(member(*o, key)); }
  std::string joinedList(Value o, std::string_view key) const {
    const Json& list = member(*o, key);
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
  void readBool(Value o, std::string_view key, bool& out) const {
    const Json& v = member(*o, key);
    if (v.is_boolean()) out = v.get<bool>();
  }
  // Extras are taken as they are; a missing one stays missing.
  std::optional<Json> given(Value o, std::string_view key) const {
    if (auto it = o->find(key); it != o->end()) return *it;
    return std::nullopt;
  }

 private:
  static inline const Json kEmpty = Json::object();  // never modified
  const Json& root_;
};

template <class Doc>
void copyExtra(Doc& doc, typename Doc::Value o, std::string_view key, const char* as, nodeSpec& spec) {
  if (auto v = doc.given(o, key)) spec.extra[as] = std::move(*v);
}

template <class Doc>
void readSingBox(Doc& doc, nodeSpec& spec) {
  const auto ob = doc.root();
  spec.server = doc.text(ob, "server");
  spec.port = doc.integer(ob, "server_port");
  spec.credential = doc.text(ob, "password");
  spec.user = doc.text(ob, "uuid");
  const auto tls = doc.objectMember(ob, "tls");
  spec.sni = doc.text(tls, "server_name");
  spec.alpn = doc.joinedList(tls, "alpn");
  doc.readBool(tls, "insecure", spec.insecure);
  const auto obfs = doc.objectMember(ob, "obfs");
  copyExtra(doc, obfs, "type", "obfs", spec);
  copyExtra(doc, obfs, "password", "obfs_password", spec);
  copyExtra(doc, ob, "congestion_control", "congestion_control", spec);
  copyExtra(doc, ob, "udp_relay_mode", "udp_relay_mode", spec);
}

template <class Doc>
void readXray(Doc& doc, nodeSpec& spec) {
  const auto settings = doc.objectMember(doc.root(), "settings");
  const bool vnext = spec.protocol == "vless" || spec.protocol == "vmess";
  const auto entry = doc.firstObject(settings, vnext ? "vnext" : "servers");
  spec.server = doc.text(entry, "address");
  spec.port = doc.integer(entry, "port");
  spec.credential = doc.text(entry, "password");
  spec.method = doc.text(entry, "method");
  const auto user = doc.firstObject(entry, "users");
  if (spec.protocol == "http" || spec.protocol == "socks") {
    spec.user = doc.text(user, "user");
    spec.credential = doc.text(user, "pass");
  } else if (vnext) {
    spec.credential = doc.text(user, "id");
    spec.flow = doc.text(user, "flow");
    spec.encryption = doc.text(user, "encryption");
    spec.alterID = doc.integer(user, "alterId");
    spec.method = doc.text(user, "security");
  }

  const auto stream = doc.objectMember(doc.root(), "streamSettings");
  spec.network = doc.text(stream, "network");
  spec.security = doc.text(stream, "security");
  const auto transport = doc.objectMember(stream, spec.network + "Settings");
  spec.path = doc.text(transport, "path");
  spec.host = spec.network == "ws" ? doc.text(doc.objectMember(transport, "headers"), "Host")
                                   : doc.text(transport, "host");
  spec.serviceName = doc.text(transport, "serviceName");
  const auto security = doc.objectMember(stream, spec.security + "Settings");
  spec.sni = doc.text(security, "serverName");
  spec.clientFingerprint = doc.text(security, "fingerprint");
  spec.publicKey = doc.text(security, "publicKey");
  spec.shortID = doc.text(security, "shortId");
  spec.alpn = doc.joinedList(security, "alpn");
  doc.readBool(security, "allowInsecure", spec.insecure);
  spec.pinnedCert = doc.text(security, "pinnedPeerCertSha256");
  spec.verifyName = doc.text(security, "verifyPeerCertByName");
}

template <class Doc>
nodeSpec recordOf(const Node& node, Doc& doc) {
  nodeSpec spec;
  spec.name = node.name;
  spec.protocol = node.protocol;
  if (node.engine == "sing-box") {
    readSingBox(doc, spec);
  } else {
    readXray(doc, spec);
  }
  return spec;
}

std::string writeLink(const nodeSpec& spec) {
  for (const auto& codec : links::kLinkCodecs)
    if (codec.protocol.empty() || codec.protocol == spec.protocol) return codec.write(spec);
  return {};  // unreachable: the last codec writes any protocol
}

// The link written from the record, once the record rebuilds exactly the
// stored outbound (or the link would lie) and the link reads back to it.
Result<std::string> provenLink(const Node& node, const nodeSpec& spec) {
  const std::string& stored = node.outbound.text();
  std::string rebuilt;
  rebuilt.reserve(stored.size());
  if (!links::writeOutbound(spec, rebuilt) || rebuilt != stored) return fail(kRefusal);

  std::string link = writeLink(spec);
  auto reread = links::readLink(link);
  if (!reread) return fail(kRefusal);
  // A link that reads back to the very record (named) builds the node just
  // proven; only another record needs building and comparing.
  if (*reread == spec && !spec.name.empty()) return link;
  auto again = makeNode(std::move(*reread));
  if (!again || again->name != node.name || again->outbound.text() != stored) return fail(kRefusal);
  return link;
}

}  // namespace

Result<std::string> shareLink(const Node& node) {
  const std::string& stored = node.outbound.text();
  // Most outbounds hold nothing but plain texts, numbers and booleans and are
  // read without a tree; any doubt, and any refusal, is settled on the tree.
  if (auto flat = links::FlatJson::read(stored)) {
    const nodeSpec spec = recordOf(node, *flat);
    if (!flat->unsure())
      if (auto link = provenLink(node, spec)) return link;
  }
  auto outbound = decodeJSONObject(stored);
  if (!outbound) return fail(kRefusal);
  TreeDoc tree(*outbound);
  return provenLink(node, recordOf(node, tree));
}

}  // namespace nodeharbor
