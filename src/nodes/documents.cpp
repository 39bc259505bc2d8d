// Detection of subscription documents by content, and the two JSON forms
// (SIP008 and sing-box).
#include <algorithm>
#include <string>
#include <utility>

#include "nodes/codecs.h"
#include "nodes/formats.h"
#include "nodes/text.h"

namespace nodeharbor::formats {
namespace {

bool keyByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '.';
}

// The first line that is neither blank nor a comment is "key:" or "key: ..."
// (or a YAML document marker). A link line fails at once: its scheme is
// followed by "://".
bool looksLikeYAML(std::string_view text) {
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    const std::string_view line = links::trimSpace(text.substr(0, lf));
    if (!line.empty() && line[0] != '#') {
      if (line == "---" || line.starts_with("--- ")) return true;
      size_t i = 0;
      while (i < line.size() && keyByte(line[i])) ++i;
      if (i == 0 || i == line.size() || line[i] != ':') return false;
      return i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t';
    }
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return false;
}

template <class Map>
ParsedLinks readList(const Json& list, Map map) {
  ParsedLinks out;
  out.nodes.reserve(list.size());
  size_t number = 0;
  for (const Json& entry : list) {
    ++number;
    std::optional<Result<Node>> node = map(entry);
    if (!node) continue;
    if (*node) {
      out.nodes.push_back(std::move(**node));
    } else {
      out.warnings.push_back(entryWarning(number, node->error().message));
    }
  }
  return out;
}

const Json& tlsOf(const Json& outbound) { return member(outbound, "tls"); }

// TLS, REALITY and uTLS of a sing-box outbound, as a link's query gives them.
void singBoxTLS(const Json& o, nodeSpec& spec) {
  const Json& tls = tlsOf(o);
  if (!flagVal(member(tls, "enabled"))) return;
  spec.security = "tls";
  spec.sni = stringVal(member(tls, "server_name"));
  spec.insecure = flagVal(member(tls, "insecure"));
  spec.alpn = stringVal(member(tls, "alpn"));
  const Json& utls = member(tls, "utls");
  if (flagVal(member(utls, "enabled"))) spec.clientFingerprint = stringVal(member(utls, "fingerprint"));
  const Json& reality = member(tls, "reality");
  if (flagVal(member(reality, "enabled"))) {
    spec.security = "reality";
    spec.publicKey = stringVal(member(reality, "public_key"));
    spec.shortID = stringVal(member(reality, "short_id"));
  }
}

// The transport of a sing-box outbound. Its "http" transport is HTTP/2,
// which a link names "h2"; both are refused by makeNode alike.
void singBoxTransport(const Json& o, nodeSpec& spec) {
  const Json& t = member(o, "transport");
  const std::string type = stringVal(member(t, "type"));
  if (type.empty()) return;
  spec.network = type == "http" ? "h2" : type;
  spec.path = stringVal(member(t, "path"));
  spec.host = stringVal(member(t, "host"));
  if (spec.host.empty()) spec.host = stringVal(member(member(t, "headers"), "Host"));
  spec.serviceName = stringVal(member(t, "service_name"));
}

}  // namespace

bool flagVal(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 4) return false;
  std::string lower = text;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "true";
}

std::string entryWarning(size_t number, std::string_view why) {
  return "第 " + std::to_string(number) + " 项：" + std::string(why);
}

Result<Node> sip008Server(const Json& entry) {
  if (!entry.is_object()) return fail(links::kUnreadableLink);
  if (!stringVal(member(entry, "plugin")).empty()) return fail(links::kPluginRefused);
  nodeSpec spec;
  spec.protocol = "shadowsocks";
  spec.name = stringVal(member(entry, "remarks"));
  spec.server = stringVal(member(entry, "server"));
  spec.port = intVal(member(entry, "server_port"));
  spec.credential = stringVal(member(entry, "password"));
  spec.method = stringVal(member(entry, "method"));
  return makeNode(std::move(spec));
}

std::optional<Result<Node>> singBoxOutbound(const Json& o) {
  if (!o.is_object()) return Result<Node>(fail(links::kUnreadableLink));
  const std::string type = stringVal(member(o, "type"));
  for (const char* ignored : {"selector", "urltest", "direct", "block", "dns"})
    if (type == ignored) return std::nullopt;

  nodeSpec spec;
  spec.protocol = type;
  spec.name = stringVal(member(o, "tag"));
  spec.server = stringVal(member(o, "server"));
  spec.port = intVal(member(o, "server_port"));
  if (type == "shadowsocks") {
    // A Shadowsocks link carries cipher and password only.
    if (!stringVal(member(o, "plugin")).empty()) return Result<Node>(fail(links::kPluginRefused));
    spec.method = stringVal(member(o, "method"));
    spec.credential = stringVal(member(o, "password"));
    return makeNode(std::move(spec));
  }
  singBoxTLS(o, spec);
  if (type == "vmess" || type == "vless") {
    spec.credential = stringVal(member(o, "uuid"));
    if (type == "vmess") {
      spec.method = stringVal(member(o, "security"));
      if (spec.method.empty()) spec.method = "auto";
      spec.alterID = intVal(member(o, "alter_id"));
    } else {
      spec.flow = stringVal(member(o, "flow"));
    }
    singBoxTransport(o, spec);
  } else if (type == "trojan") {
    spec.credential = stringVal(member(o, "password"));
    // sing-box runs Trojan without TLS unless told; a link says so with "none".
    if (spec.security.empty()) spec.security = "none";
    singBoxTransport(o, spec);
  } else if (type == "hysteria2" || type == "anytls") {
    spec.credential = stringVal(member(o, "password"));
    if (type == "hysteria2") {
      const Json& obfs = member(o, "obfs");
      spec.extra["obfs"] = stringVal(member(obfs, "type"));
      spec.extra["obfs_password"] = stringVal(member(obfs, "password"));
    }
  } else if (type == "tuic") {
    spec.user = stringVal(member(o, "uuid"));
    spec.credential = stringVal(member(o, "password"));
    spec.extra["congestion_control"] = stringVal(member(o, "congestion_control"));
    spec.extra["udp_relay_mode"] = stringVal(member(o, "udp_relay_mode"));
  } else if (type == "socks" || type == "http") {
    spec.user = stringVal(member(o, "username"));
    spec.credential = stringVal(member(o, "password"));
  } else {
    return Result<Node>(fail(links::kUnsupportedProtocol));
  }
  return makeNode(std::move(spec));
}

std::optional<ParsedLinks> readDocument(std::string_view text) {
  const std::string_view trimmed = links::trimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed[0] == '{') {
    auto doc = decodeJSONObject(trimmed);
    if (!doc) return std::nullopt;
    if (const Json& servers = member(*doc, "servers"); servers.is_array())
      return readList(servers, [](const Json& e) { return std::optional<Result<Node>>(sip008Server(e)); });
    if (const Json& outbounds = member(*doc, "outbounds"); outbounds.is_array())
      return readList(outbounds, singBoxOutbound);
    return std::nullopt;
  }
  if (!looksLikeYAML(trimmed)) return std::nullopt;
  // Lines are numbered in the text as given: the blank lines trimmed off
  // its front still count.
  const std::string_view front = text.substr(0, static_cast<size_t>(trimmed.data() - text.data()));
  return readClash(trimmed, 1 + static_cast<int>(std::count(front.begin(), front.end(), '\n')));
}

}  // namespace nodeharbor::formats
