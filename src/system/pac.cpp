// PAC scripts for the nodes: every host through the node's fixed local port,
// except local and private addresses and the user's own direct rules.
#include <mutex>

#include "settings/settings.h"
#include "system/system.h"
#include "system/unicode_text.h"
#include "util/json.h"

namespace nodeharbor {

Result<std::vector<std::string>> pacBypassRules(std::string_view text) {
  if (text.size() > 16000) return fail("PAC 直连规则最多 16000 个字符");
  std::vector<std::string> rules;
  for (size_t start = 0;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = unicode::trimSpace(
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty() && line.front() != '#') {
      // A rule is a host or a host pattern: nothing that belongs to a URL, a
      // port or a quoted string, which would also break the script.
      if (line.find_first_of(" /\\:\t\r\"'") != std::string_view::npos || line.size() > 253) {
        return fail("PAC 规则每行一个域名或 *.example.com，不要填写 URL 或端口");
      }
      rules.push_back(unicode::toLower(line));
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return rules;
}

std::string pacScript(int64_t port, const std::vector<std::string>& rules) {
  const std::string portText = std::to_string(port);
  std::string bypass = "[";
  for (size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) bypass += ',';
    appendJSONString(bypass, rules[i]);
  }
  bypass += ']';

  std::string s;
  s.reserve(1200 + bypass.size());
  s += "// nodeharbor PAC \u2014 fixed node port " + portText + "; no direct fallback on proxy failure.\n";
  s += "// Mainland routing, if selected, is evaluated by the proxy core.\n";
  s += "var bypass = " + bypass + ";\n";
  // Plain ES3, so that every PAC engine (including old ones) runs it.
  s += R"js(function FindProxyForURL(url, host) {
 host = host.toLowerCase();
 if (isPlainHostName(host) || host === "localhost" || dnsDomainIs(host, ".localhost") || host === "::1" || host === "[::1]") return "DIRECT";
 var parts = host.split(".");
 var ipv4 = parts.length === 4;
 for (var i = 0; ipv4 && i < parts.length; i++) {
  ipv4 = /^\d{1,3}$/.test(parts[i]) && parseInt(parts[i], 10) <= 255;
 }
 if (ipv4 && /^(127\.|10\.|192\.168\.|169\.254\.|172\.(1[6-9]|2[0-9]|3[01])\.)/.test(host)) return "DIRECT";
 if (/^\[?(fc|fd|fe[89ab])[0-9a-f]*:/i.test(host)) return "DIRECT";
 for (var j = 0; j < bypass.length; j++) {
  var rule = bypass[j];
  if (shExpMatch(host, rule) || (rule.substring(0, 2) === "*." && host === rule.substring(2))) return "DIRECT";
 }
 return "PROXY 127.0.0.1:)js";
  s += portText;
  s += "\";\n}\n";
  return s;
}

void pac(StateMutex& mu, const SettingsStore& settings, const HttpRequest& req, HttpResponse& res) {
  if (req.method != "GET" && req.method != "HEAD") return plainText(res, 405, "Method not allowed");
  std::string_view id = req.path;
  if (id.starts_with("/pac/")) id.remove_prefix(5);
  if (id.ends_with(".pac")) id.remove_suffix(4);

  StateLock lock(mu);
  const Settings& cfg = settings.cfg;
  const Node* node = nullptr;
  for (const auto& n : cfg.nodes) {
    if (n.id == id) {
      node = &n;
      break;
    }
  }
  if (!node || node->port == 0) return plainText(res, 404, "404 page not found");
  // A text that fails here can only come from a hand-edited settings file;
  // the script then carries no bypass rules (everything via the node).
  auto rules = pacBypassRules(cfg.pacBypass);
  std::string script = pacScript(node->port, rules ? *rules : std::vector<std::string>{});

  res.status = 200;
  res.setHeader("Content-Type", "application/x-ns-proxy-autoconfig; charset=utf-8");
  res.setHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  res.setHeader("Content-Disposition", "inline; filename=\"nodeharbor.pac\"");
  if (req.method == "GET") {
    res.body = std::move(script);
  } else {
    // No body, but the length a GET would carry, as HEAD promises.
    res.setHeader("Content-Length", std::to_string(script.size()));
  }
}

}  // namespace nodeharbor
