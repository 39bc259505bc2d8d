#include "http/guard.h"

#include <cctype>

#include "remote/auth.h"
#include "util/crypto.h"

namespace nodeharbor {

namespace {

constexpr const char* kCrossSite = "跨站请求被拒绝";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    i += 2;
  }
  return true;
}

}  // namespace

bool originParts(std::string_view origin, std::string& scheme, std::string& host) {
  scheme.clear();
  host.clear();
  for (unsigned char c : origin)
    if (c < 0x20 || c == 0x7f) return false;
  std::string_view rest = origin;
  // A scheme is a letter followed by letters, digits, "+", "-" or "."; a URL
  // without one is a bare path (and so has no host).
  size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool ok = true;
    for (size_t i = 1; i < colon; ++i) {
      char c = rest[i];
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') ok = false;
    }
    if (ok) {
      scheme = lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  } else if (colon == 0) {
    return false;  // "missing protocol scheme"
  }
  if (rest.substr(0, 2) != "//") return validEscapes(rest);
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
  }
  if (!validEscapes(authority)) return false;
  host = std::string(authority);
  return true;
}

const std::vector<std::pair<std::string, std::string>>& guardHeaders() {
  static const std::vector<std::pair<std::string, std::string>> headers{
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
       "frame-ancestors 'none'; base-uri 'none'"},
      {"Cache-Control", "no-store"},
  };
  return headers;
}

void accessGuard(const GuardConfig& config, HttpRequest& req, HttpResponse& res, const HttpHandler& next) {
  for (const auto& [name, value] : guardHeaders()) res.setHeader(name, value);

  const bool local = !config.remoteListener && loopbackRequest(req) && !forwardedRequest(req);
  const std::string_view host = req.header("Host");
  if (local) {
    const std::string port = std::to_string(config.panelPort);
    if (host != "127.0.0.1:" + port && host != "localhost:" + port)
      return plainText(res, 403, "不支持的本机 Host");
  }
  if (const std::string_view origin = req.header("Origin"); !origin.empty()) {
    std::string scheme, originHost;
    if (!originParts(origin, scheme, originHost) || originHost != host ||
        scheme != (req.tls ? "https" : "http"))
      return plainText(res, 403, kCrossSite);
  }
  const bool api = req.path.rfind("/api/", 0) == 0;
  if (api && req.header("Sec-Fetch-Site") == "cross-site") return plainText(res, 403, kCrossSite);
  if (!local && !(config.authenticated && config.authenticated(req))) {
    res.setHeader("WWW-Authenticate", "Basic realm=\"nodeharbor\", charset=\"UTF-8\"");
    return plainText(res, 401, "需要远程账号密码，或尝试次数过多");
  }
  // The connection it came on is kept before unauthenticated ones.
  req.authenticated = !local;
  if (!local && !config.serverPlatform && (req.path == "/api/remote" || req.path == "/api/settings"))
    return plainText(res, 403, "全局与远程访问设置请在本机面板修改");
  if (api && req.path.rfind("/api/v1/", 0) != 0 && req.method != "GET" &&
      !constantTimeEquals(req.header("X-App-Token"), config.token))
    return plainText(res, 403, "请刷新面板后再试");
  req.localAccess = local;
  next(req, res);
}

}  // namespace nodeharbor
