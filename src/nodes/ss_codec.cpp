// The Shadowsocks forms: base64 user information, plain cipher:password user
// information, and the legacy form with everything base64-encoded.
#include "nodes/codecs.h"
#include "nodes/text.h"
#include "nodes/url.h"
#include "util/base64.h"

namespace nodeharbor::links {
namespace {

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

}  // namespace

Result<nodeSpec> readShadowsocks(std::string_view line) {
  std::string_view body = line.substr(std::string_view("ss://").size());
  std::string name;
  if (size_t hash = body.find('#'); hash != std::string_view::npos) {
    // A name that does not decode is dropped; makeNode derives one.
    if (auto decoded = percentDecode(body.substr(hash + 1))) name = std::move(*decoded);
    body = body.substr(0, hash);
  }
  std::string legacy;
  if (body.find('@') == std::string_view::npos) {
    auto decoded = b64(body);
    if (!decoded) return fail(decoded.error());
    legacy = std::move(*decoded);
    body = legacy;
  }
  std::string full;
  full.reserve(5 + body.size());
  full += "ss://";
  full += body;
  auto url = parseLinkURL(full);
  if (!url || !url->hasUser) return fail("Shadowsocks 链接无效");

  nodeSpec spec;
  if (url->hasPassword) {
    spec.method = std::move(url->username);
    spec.credential = std::move(url->password);
  } else {
    auto decoded = b64(url->username);
    if (!decoded) return fail(decoded.error());
    const size_t colon = decoded->find(':');
    if (colon == std::string::npos) return fail("Shadowsocks 密码缺失");
    spec.method = decoded->substr(0, colon);
    spec.credential = decoded->substr(colon + 1);
  }
  if (namesPlugin(url->rawQuery)) return fail(kPluginRefused);

  spec.protocol = "shadowsocks";
  spec.name = std::move(name);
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
