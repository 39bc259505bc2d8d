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

namespace {

// A member of a JSON document that the readers take entry by entry.
struct EntryList {
  bool present = false;  // the last member of its name was a list
  size_t number = 0;     // entries seen
  ParsedLinks links;
};

// A real entry has a few dozen values; one with more than this is read as
// unreadable without its tree being built further.
constexpr size_t kEntryValueLimit = 10000;

// Reads the "servers" (SIP008) or else the "outbounds" (sing-box) list of a
// JSON document as the decoded object gives them (every entry numbered,
// numbers as floats, the last member of a name counting), with each entry mapped as soon as the parser has
// finished it and then dropped: the tree of the whole document never exists, so a body of many small values
// costs what its nodes cost, not the many times its size that a tree of it
// would. Nothing for a text that is not JSON, nested too deep, or has neither
// list.
std::optional<ParsedLinks> readJSONDocument(std::string_view text) {
  using Event = Json::parse_event_t;
  std::string valid;
  if (!links::isValidUTF8(text)) {
    valid = links::toValidUTF8(text);
    text = valid;
  }
  EntryList servers, outbounds;
  EntryList* open = nullptr;  // the list whose entries are being read
  std::string key;
  size_t entryValues = 0;
  auto listNamed = [&](const std::string& k) -> EntryList* {
    return k == "servers" ? &servers : k == "outbounds" ? &outbounds : nullptr;
  };
  auto take = [&](const Json& entry) {
    EntryList& list = *open;
    ++list.number;
    std::optional<Result<Node>> node =
        &list == &servers ? std::optional<Result<Node>>(sip008Server(entry)) : singBoxOutbound(entry);
    if (!node) return;
    if (*node)
      list.links.nodes.push_back(std::move(**node));
    else
      list.links.warn(entryWarning(list.number, node->error().message));
  };
  auto onEvent = [&](int depth, Event event, Json& parsed) {
    const bool starts = event == Event::object_start || event == Event::array_start;
    if (depth == 0) return true;  // the document's own object
    if (depth == 1) {
      // Members of the document: only the lists are read; the others are
      // dropped unbuilt.
      if (event == Event::key) {
        key = parsed.get<std::string>();
        return true;
      }
      EntryList* named = listNamed(key);
      if (event == Event::array_start && named) {
        *named = EntryList();
        named->present = true;
        open = named;
        return true;
      }
      if (named && (starts || event == Event::value)) *named = EntryList();  // a later member replaces a list
      if (event == Event::array_end) open = nullptr;
      return false;
    }
    if (!open) return false;
    if (depth == 2) {
      if (event == Event::object_start) {
        entryValues = 0;
        return true;
      }
      // An entry that is not an object reads as any other such entry.
      if (event == Event::array_start) {
        take(Json::array());
      } else if (event == Event::value) {
        take(parsed);
      } else if (event == Event::object_end) {
        if (entryValues > kEntryValueLimit) {
          take(Json());
        } else {
          numbersToFloat(parsed);
          take(parsed);
        }
      }
      return false;
    }
    if (starts || event == Event::value) return ++entryValues <= kEntryValueLimit;
    return true;
  };
  if (!parseJSONWithCallback(text, onEvent)) return std::nullopt;
  if (servers.present) return std::move(servers.links);
  if (outbounds.present) return std::move(outbounds.links);
  return std::nullopt;
}

}  // namespace

std::optional<ParsedLinks> readDocument(std::string_view text) {
  const std::string_view trimmed = links::trimSpace(text);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed[0] == '{') return readJSONDocument(trimmed);
  if (!looksLikeYAML(trimmed)) return std::nullopt;
  // Lines are numbered in the text as given: the blank lines trimmed off
  // its front still count.
  const std::string_view front = text.substr(0, static_cast<size_t>(trimmed.data() - text.data()));
  return readClash(trimmed, 1 + static_cast<int>(std::count(front.begin(), front.end(), '\n')));
}

}  // namespace nodeharbor::formats
