#pragma once
// The access guard in front of every route: security headers, local-access
// classification, Host/Origin/fetch-metadata checks, Basic credentials for
// everything that is not local, local-only settings paths and the panel's
// anti-forgery token.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "http/http.h"

namespace nodeharbor {

struct GuardConfig {
  bool remoteListener = false;  // true: nothing on this listener is local access
  int panelPort = 0;
  std::string token;           // panel token (48 hexadecimal characters)
  bool serverPlatform = true;  // the Linux edition is a server installation
  // Checks Basic credentials of a request that is not local access.
  std::function<bool(const HttpRequest&)> authenticated;
};

// The security headers the guard sets on every answer, in order.
const std::vector<std::pair<std::string, std::string>>& guardHeaders();

// Runs the checks in order; the first that fails answers the request. A
// request that passes gets its local-access flag and goes to next.
void accessGuard(const GuardConfig& config, HttpRequest& req, HttpResponse& res, const HttpHandler& next);

// Scheme and host[:port] of a URL such as an Origin value; false when it
// does not parse.
bool originParts(std::string_view origin, std::string& scheme, std::string& host);

}  // namespace nodeharbor
