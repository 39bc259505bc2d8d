// The URL form shared by VLESS, Trojan, SOCKS, HTTP, Hysteria2, TUIC and
// AnyTLS: scheme://user[:password]@host:port?query#name.
#include <algorithm>
#include <utility>

#include "nodes/codecs.h"
#include "nodes/text.h"
#include "nodes/url.h"

namespace nodeharbor::links {
namespace {

// SOCKS and HTTP: a bare user name is the user, not a password.
void userRule(nodeSpec& spec) {
  if (spec.user.empty()) {
    spec.user = std::move(spec.credential);
    spec.credential.clear();
  }
}

void adjustHysteria2(nodeSpec& spec, const Query& q) {
  spec.protocol = "hysteria2";
  spec.extra["obfs"] = std::string(q.first("obfs"));
  spec.extra["obfs_password"] = std::string(q.first("obfs-password"));
}

void adjustTuic(nodeSpec& spec, const Query& q) {
  spec.extra["congestion_control"] = std::string(q.first("congestion_control"));
  spec.extra["udp_relay_mode"] = std::string(q.first("udp_relay_mode"));
}

void adjustHttp(nodeSpec& spec, const Query&) {
  if (spec.port == 0) spec.port = 80;
  spec.protocol = "http";
  userRule(spec);
}

void adjustHttps(nodeSpec& spec, const Query&) {
  if (spec.port == 0) spec.port = 443;
  spec.security = "tls";  // the scheme decides, whatever the query says
  spec.protocol = "http";
  userRule(spec);
}

void adjustSocks(nodeSpec& spec, const Query&) {
  spec.protocol = "socks";
  userRule(spec);
}

void adjustTrojan(nodeSpec& spec, const Query&) {
  if (spec.security.empty()) spec.security = "tls";
}

void keep(nodeSpec&, const Query&) {}

// A widely used desktop client exports SOCKS and HTTP links with the base64
// of "user:password" as a bare user name. Read it so only when it decodes to
// text holding ":", so that a plain user name keeps its meaning.
void splitEncodedUser(nodeSpec& spec) {
  auto decoded = b64(spec.credential);
  if (!decoded || !isValidUTF8(*decoded)) return;
  const size_t colon = decoded->find(':');
  if (colon == std::string::npos) return;
  spec.user = decoded->substr(0, colon);
  spec.credential = decoded->substr(colon + 1);
}

struct SchemeRule {
  std::string_view scheme;
  void (*adjust)(nodeSpec&, const Query&);
  bool userPair = false;  // the user information names a user and a password
};

constexpr SchemeRule kSchemes[] = {
    {"vless", keep},
    {"trojan", adjustTrojan},
    {"hysteria2", adjustHysteria2},
    {"hy2", adjustHysteria2},
    {"tuic", adjustTuic},
    {"anytls", keep},
    {"socks", adjustSocks, true},
    {"socks5", adjustSocks, true},
    {"http", adjustHttp, true},
    {"https", adjustHttps, true},
};

// The query keys a link may carry, in the order it writes them: sorted, as
// readers that compare links expect.
constexpr std::string_view kQueryKeys[] = {
    "allowInsecure",
    "alpn",
    "congestion_control",
    "encryption",
    "flow",
    "fp",
    "host",
    "insecure",
    "obfs",
    "obfs-password",
    "path",
    "pbk",
    "pcs",
    "security",
    "serviceName",
    "sid",
    "sni",
    "type",
    "udp_relay_mode",
    "vcn",
};
static_assert(std::is_sorted(std::begin(kQueryKeys), std::end(kQueryKeys)));

}  // namespace

Result<nodeSpec> readURLForm(std::string_view line) {
  auto url = parseLinkURL(line);
  if (!url) return fail(kUnreadableLink);
  const Query q(url->rawQuery);
  auto first = [&](std::string_view key) { return std::string(q.first(key)); };

  nodeSpec spec;
  spec.protocol = url->scheme;
  spec.name = std::move(url->fragment);
  spec.server = std::move(url->hostname);
  spec.port = parsePortDigits(url->port);
  if (url->hasUser) {
    if (url->hasPassword) {
      spec.user = std::move(url->username);
      spec.credential = std::move(url->password);
    } else {
      spec.credential = std::move(url->username);
    }
  }
  spec.network = first("type");
  spec.security = first("security");
  spec.sni = first("sni");
  if (spec.sni.empty()) spec.sni = first("peer");
  spec.clientFingerprint = first("fp");
  spec.publicKey = first("pbk");
  spec.shortID = first("sid");
  spec.path = first("path");
  spec.host = first("host");
  spec.serviceName = first("serviceName");
  spec.flow = first("flow");
  spec.alpn = first("alpn");
  spec.encryption = first("encryption");
  spec.pinnedCert = first("pcs");
  spec.verifyName = first("vcn");
  spec.insecure = q.first("allowInsecure") == "1" || q.first("insecure") == "1";

  const SchemeRule* rule = nullptr;
  for (const auto& r : kSchemes)
    if (r.scheme == url->scheme) rule = &r;
  if (rule == nullptr) return fail(kUnsupportedProtocol);
  if (rule->userPair && url->hasUser && !url->hasPassword) splitEncodedUser(spec);
  rule->adjust(spec, q);
  return spec;
}

std::string writeURLForm(const nodeSpec& spec) {
  std::string out;
  out.reserve(128);
  out += spec.protocol == "http" && spec.security == "tls" ? std::string_view("https") : spec.protocol;
  out += "://";
  if (spec.protocol == "socks" || spec.protocol == "http" || spec.protocol == "tuic") {
    if (!spec.user.empty()) {
      appendEscaped(out, spec.user, kUserInfoSet);
      out += ':';
      appendEscaped(out, spec.credential, kUserInfoSet);
      out += '@';
    }
  } else {
    appendEscaped(out, spec.credential, kUserInfoSet);
    out += '@';
  }
  out += hostPart(spec);

  auto extraText = [&](const char* key) {
    auto it = spec.extra.find(key);
    return it == spec.extra.end() ? std::string() : stringVal(it->second);
  };
  const std::string obfs = extraText("obfs"), obfsPassword = extraText("obfs_password"),
                    congestion = extraText("congestion_control"), relayMode = extraText("udp_relay_mode");
  const std::string_view insecure = spec.insecure ? "1" : "";
  // A Trojan link without a security word reads as TLS: one stored without
  // TLS says so.
  const std::string_view security =
      spec.protocol == "trojan" && spec.security.empty() ? std::string_view("none") : spec.security;
  // The values of kQueryKeys, in its order.
  const std::string_view values[] = {
      insecure,                                                        // allowInsecure
      spec.alpn,                                                       // alpn
      congestion,                                                      // congestion_control
      spec.encryption,                                                 // encryption
      spec.flow,                                                       // flow
      spec.clientFingerprint,                                          // fp
      spec.host,                                                       // host
      insecure,                                                        // insecure
      obfs,                                                            // obfs
      obfsPassword,                                                    // obfs-password
      spec.path,                                                       // path
      spec.publicKey,                                                  // pbk
      spec.pinnedCert,                                                 // pcs
      security,                                                        // security
      spec.serviceName,                                                // serviceName
      spec.shortID,                                                    // sid
      spec.sni,                                                        // sni
      spec.network == "raw" ? std::string_view("tcp") : spec.network,  // type
      relayMode,                                                       // udp_relay_mode
      spec.verifyName,                                                 // vcn
  };
  static_assert(std::size(values) == std::size(kQueryKeys));
  char sep = '?';
  for (size_t i = 0; i < std::size(kQueryKeys); ++i) {
    const std::string_view key = kQueryKeys[i], value = values[i];
    if (value.empty()) continue;
    out += sep;
    sep = '&';
    appendEscaped(out, key, kQuerySet, true);
    out += '=';
    appendEscaped(out, value, kQuerySet, true);
  }
  if (!spec.name.empty()) {
    out += '#';
    appendEscaped(out, spec.name, kFragmentSet);
  }
  return out;
}

std::string hostPart(const nodeSpec& spec) {
  std::string out;
  if (spec.server.find(':') != std::string::npos) {
    out += '[';
    out += spec.server;
    out += ']';
  } else {
    out += spec.server;
  }
  out += ':';
  out += std::to_string(spec.port);
  return out;
}

}  // namespace nodeharbor::links
