// Clash / mihomo YAML: the "proxies" list, one entry per node; groups, rules
// and every other section are not read.
#include <yaml-cpp/yaml.h>

#include <exception>
#include <string>
#include <utility>

#include "nodes/codecs.h"
#include "nodes/formats.h"
#include "nodes/text.h"

namespace nodeharbor::formats {
namespace {

constexpr const char* kUnreadableYAML = "YAML 格式不正确";
constexpr const char* kBadEntry = "节点条目格式不正确";

// Entries are small; anything deeper or larger is refused rather than
// followed (aliases can make a short text expand without limit).
constexpr int kMaxDepth = 16;
constexpr size_t kMaxValues = 10000;

std::string lineWarning(const YAML::Mark& mark, std::string_view why) {
  const int line = mark.is_null() ? 1 : mark.line + 1;
  return "第 " + std::to_string(line) + " 行：" + std::string(why);
}

// YAML -> JSON with every scalar a text (as a link's query value is), so
// that stringVal and intVal read both forms alike. False when too deep or
// too large.
bool toJson(const YAML::Node& node, Json& out, int depth, size_t& budget) {
  if (depth > kMaxDepth || budget == 0) return false;
  --budget;
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      out = links::toValidUTF8(node.Scalar());
      return true;
    case YAML::NodeType::Sequence:
      out = Json::array();
      for (const auto& item : node) {
        Json value;
        if (!toJson(item, value, depth + 1, budget)) return false;
        out.push_back(std::move(value));
      }
      return true;
    case YAML::NodeType::Map:
      out = Json::object();
      for (const auto& pair : node) {
        if (!pair.first.IsScalar()) continue;
        Json value;
        if (!toJson(pair.second, value, depth + 1, budget)) return false;
        out[links::toValidUTF8(pair.first.Scalar())] = std::move(value);
      }
      return true;
    default:
      out = nullptr;
      return true;
  }
}

const Json& opt(const Json& entry, std::string_view opts, std::string_view key) {
  return member(member(entry, opts), key);
}

// The transport of a Clash entry, as a link's type, path, host and
// serviceName give it. Unknown words (h2, http) pass on for makeNode to
// refuse just as it refuses them in a link.
void transport(const Json& p, nodeSpec& spec) {
  std::string network = stringVal(member(p, "network"));
  if (network == "ws") {
    spec.path = stringVal(opt(p, "ws-opts", "path"));
    spec.host = stringVal(member(opt(p, "ws-opts", "headers"), "Host"));
    if (flagVal(opt(p, "ws-opts", "v2ray-http-upgrade"))) network = "httpupgrade";
  } else if (network == "grpc") {
    spec.serviceName = stringVal(opt(p, "grpc-opts", "grpc-service-name"));
  } else if (network == "h2") {
    spec.path = stringVal(opt(p, "h2-opts", "path"));
    spec.host = stringVal(opt(p, "h2-opts", "host"));
  } else if (network == "httpupgrade") {
    spec.path = stringVal(opt(p, "http-upgrade-opts", "path"));
    spec.host = stringVal(opt(p, "http-upgrade-opts", "host"));
  } else if (network == "xhttp") {
    spec.path = stringVal(opt(p, "xhttp-opts", "path"));
    spec.host = stringVal(opt(p, "xhttp-opts", "host"));
  }
  spec.network = std::move(network);
}

// TLS as a link's sni, fp, alpn and allowInsecure give it.
void tlsFields(const Json& p, nodeSpec& spec) {
  spec.sni = stringVal(member(p, "sni"));
  if (spec.sni.empty()) spec.sni = stringVal(member(p, "servername"));
  spec.clientFingerprint = stringVal(member(p, "client-fingerprint"));
  spec.alpn = stringVal(member(p, "alpn"));
  spec.insecure = flagVal(member(p, "skip-cert-verify"));
}

// "tls", or "reality" when reality-opts are present, or `otherwise`.
void security(const Json& p, nodeSpec& spec, const char* otherwise) {
  const Json& reality = member(p, "reality-opts");
  if (reality.is_object()) {
    spec.security = "reality";
    spec.publicKey = stringVal(member(reality, "public-key"));
    spec.shortID = stringVal(member(reality, "short-id"));
  } else {
    spec.security = flagVal(member(p, "tls")) ? "tls" : otherwise;
  }
}

}  // namespace

Result<Node> clashProxy(const Json& p) {
  if (!p.is_object()) return fail(kBadEntry);
  const std::string type = stringVal(member(p, "type"));
  nodeSpec spec;
  spec.name = stringVal(member(p, "name"));
  spec.server = stringVal(member(p, "server"));
  spec.port = intVal(member(p, "port"));

  if (type == "ss") {
    // Plugins (obfs, v2ray-plugin, shadow-tls, ...) are refused as in links.
    if (!stringVal(member(p, "plugin")).empty()) return fail(links::kPluginRefused);
    spec.protocol = "shadowsocks";
    spec.method = stringVal(member(p, "cipher"));
    spec.credential = stringVal(member(p, "password"));
  } else if (type == "vmess") {
    spec.protocol = "vmess";
    spec.credential = stringVal(member(p, "uuid"));
    spec.alterID = intVal(member(p, "alterId"));
    spec.method = stringVal(member(p, "cipher"));
    if (spec.method.empty()) spec.method = "auto";
    tlsFields(p, spec);
    security(p, spec, "");
    transport(p, spec);
  } else if (type == "vless") {
    spec.protocol = "vless";
    spec.credential = stringVal(member(p, "uuid"));
    spec.flow = stringVal(member(p, "flow"));
    spec.encryption = stringVal(member(p, "encryption"));
    tlsFields(p, spec);
    security(p, spec, "");
    transport(p, spec);
  } else if (type == "trojan") {
    // Trojan runs over TLS unless REALITY replaces it, as a link without a
    // security word does.
    spec.protocol = "trojan";
    spec.credential = stringVal(member(p, "password"));
    tlsFields(p, spec);
    security(p, spec, "tls");
    transport(p, spec);
  } else if (type == "hysteria2" || type == "anytls") {
    spec.protocol = type;
    spec.credential = stringVal(member(p, "password"));
    tlsFields(p, spec);
    if (type == "hysteria2") {
      spec.extra["obfs"] = stringVal(member(p, "obfs"));
      spec.extra["obfs_password"] = stringVal(member(p, "obfs-password"));
    }
  } else if (type == "tuic") {
    spec.protocol = "tuic";
    spec.user = stringVal(member(p, "uuid"));
    spec.credential = stringVal(member(p, "password"));
    tlsFields(p, spec);
    spec.extra["congestion_control"] = stringVal(member(p, "congestion-controller"));
    spec.extra["udp_relay_mode"] = stringVal(member(p, "udp-relay-mode"));
  } else if (type == "socks5" || type == "http") {
    spec.protocol = type == "http" ? "http" : "socks";
    spec.user = stringVal(member(p, "username"));
    spec.credential = stringVal(member(p, "password"));
    if (flagVal(member(p, "tls"))) {
      tlsFields(p, spec);
      spec.security = "tls";
    }
  } else {
    return fail(links::kUnsupportedProtocol);
  }
  return makeNode(std::move(spec));
}

std::optional<ParsedLinks> readClash(std::string_view text) {
  ParsedLinks out;
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsMap()) return std::nullopt;
    const YAML::Node proxies = root["proxies"];
    if (!proxies.IsSequence()) return std::nullopt;
    out.nodes.reserve(proxies.size());
    for (const auto& entry : proxies) {
      Json value;
      size_t budget = kMaxValues;
      if (!toJson(entry, value, 0, budget)) {
        out.warnings.push_back(lineWarning(entry.Mark(), kBadEntry));
        continue;
      }
      if (auto node = clashProxy(value)) {
        out.nodes.push_back(std::move(*node));
      } else {
        out.warnings.push_back(lineWarning(entry.Mark(), node.error().message));
      }
    }
  } catch (const YAML::Exception& e) {
    // A document that breaks off still says it was meant as Clash when a
    // top-level "proxies" key stands in it; anything else is read as links.
    if (!text.starts_with("proxies:") && text.find("\nproxies:") == std::string_view::npos)
      return std::nullopt;
    out.nodes.clear();
    out.warnings.assign(1, lineWarning(e.mark, std::string(kUnreadableYAML) + "：" + e.msg));
  } catch (const std::exception&) {
    out.nodes.clear();
    out.warnings.assign(1, lineWarning(YAML::Mark::null_mark(), kUnreadableYAML));
  }
  return out;
}

}  // namespace nodeharbor::formats
