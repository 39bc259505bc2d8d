// The Shadowsocks forms: base64 user information, plain cipher:password user
// information, and the legacy form with everything base64-encoded.
#include "nodes/codecs.h"
#include "nodes/text.h"
#include "nodes/url.h"
#include "util/base64.h"

namespace nodeharbor::links {
namespace {

constexpr const char* kInvalid = "Shadowsocks 链接无效";
constexpr const char* kNoPassword = "Shadowsocks 密码缺失";

// Clients commonly write the plugin options with raw ";"
// ("plugin=v2ray-plugin;tls;host=..."). The query reader drops such a pair,
// but it still names a plugin that this program cannot run.
bool namesPlugin(std::string_view rawQuery) {
  if (!Query(rawQuery).first("plugin").empty()) return true;
  constexpr std::string_view kKey = "plugin=";
  while (!rawQuery.empty()) {
    const size_t amp = rawQuery.find('&');
    const std::string_view piece = rawQuery.substr(0, amp);
    if (piece.size() > kKey.size() && piece.substr(0, kKey.size()) == kKey &&
        piece.find(';') != std::string_view::npos)
      return true;
    if (amp == std::string_view::npos) break;
    rawQuery.remove_prefix(amp + 1);
  }
  return false;
}

// The legacy form base64-encodes "method:password@host:port" as a whole, so
// the password stands raw: it may hold spaces, "/", "#", "?", "@" or "%"
// and is taken byte for byte. The last "@" ends it (a host holds none) and
// the first ":" ends the method (a method holds none).
Result<nodeSpec> readLegacy(std::string_view decoded, nodeSpec spec) {
  const size_t at = decoded.rfind('@');
  if (at == std::string_view::npos) return fail(kInvalid);
  const std::string_view userPart = decoded.substr(0, at);
  // Only the host part is read as a URL, with the reader every other form
  // uses (brackets, digits-only port, the plugin query).
  std::string hostURL = "ss://x@";
  hostURL += decoded.substr(at + 1);
  auto url = parseLinkURL(hostURL);
  if (!url || !url->hasUser) return fail(kInvalid);
  const size_t colon = userPart.find(':');
  if (colon == std::string_view::npos) return fail(kNoPassword);
  if (namesPlugin(url->rawQuery)) return fail(kPluginRefused);
  spec.method = std::string(userPart.substr(0, colon));
  spec.credential = std::string(userPart.substr(colon + 1));
  spec.server = std::move(url->hostname);
  spec.port = parsePortDigits(url->port);
  return spec;
}

}  // namespace

Result<nodeSpec> readShadowsocks(std::string_view line) {
  std::string_view body = line.substr(std::string_view("ss://").size());
  nodeSpec spec;
  spec.protocol = "shadowsocks";
  if (size_t hash = body.find('#'); hash != std::string_view::npos) {
    // A name that does not decode is dropped; makeNode derives one.
    if (auto decoded = percentDecode(body.substr(hash + 1))) spec.name = std::move(*decoded);
    body = body.substr(0, hash);
  }
  if (body.find('@') == std::string_view::npos) {
    auto decoded = b64(body);
    if (!decoded) return fail(decoded.error());
    return readLegacy(*decoded, std::move(spec));
  }
  std::string full;
  full.reserve(5 + body.size());
  full += "ss://";
  full += body;
  auto url = parseLinkURL(full);
  if (!url || !url->hasUser) return fail(kInvalid);

  if (url->hasPassword) {
    spec.method = std::move(url->username);
    spec.credential = std::move(url->password);
  } else {
    auto decoded = b64(url->username);
    if (!decoded) return fail(decoded.error());
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos) return fail(kNoPassword);
    spec.method = decoded->substr(0, colon);
    spec.credential = decoded->substr(colon + 1);
  }
  if (namesPlugin(url->rawQuery)) return fail(kPluginRefused);

  spec.server = std::move(url->hostname);
  spec.port = parsePortDigits(url->port);
  return spec;
}

std::string writeShadowsocks(const nodeSpec& spec) {
  std::string out = "ss://";
  out += base64Encode(spec.method + ":" + spec.credential, B64Alphabet::Url, false);
  out += '@';
  out += hostPart(spec);
  if (!spec.name.empty()) {
    out += '#';
    appendEscaped(out, spec.name, kPathSegmentSet);
  }
  return out;
}

}  // namespace nodeharbor::links
