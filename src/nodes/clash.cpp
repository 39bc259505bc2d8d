// Clash / mihomo YAML: the "proxies" list, one entry per node; groups, rules
// and every other section are not read.
#include <string>
#include <utility>

#include "nodes/clash_yaml.h"
#include "nodes/codecs.h"
#include "nodes/formats.h"
#include "nodes/text.h"

namespace nodeharbor::formats {
namespace {

constexpr const char* kBadEntry = "节点条目格式不正确";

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

std::optional<ParsedLinks> readClash(std::string_view text, int firstLine) {
  ParsedLinks out;
  auto warning = [&](int line, std::string_view why) {
    return "第 " + std::to_string(line + firstLine - 1) + " 行：" + std::string(why);
  };
  const ClashScan scan = scanClashEntries(text, [&](std::optional<Json> entry, int line) {
    auto warn = [&](std::string_view why) { out.warn(warning(line, why)); };
    if (!entry) return warn(kBadEntry);
    if (auto node = clashProxy(*entry)) {
      out.nodes.push_back(std::move(*node));
    } else {
      warn(node.error().message);
    }
  });
  if (!scan.clash) return std::nullopt;
  if (scan.refused) {
    out.nodes.clear();
    out.warnings.assign(1, warning(scan.refused->line, scan.refused->why));
  }
  return out;
}

}  // namespace nodeharbor::formats
