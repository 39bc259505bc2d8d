#include "app/app.h"
#include "remote/remote.h"

namespace nodeharbor {

OrderedJson remoteState(const App& app) {
  const RemoteSettings& r = app.cfg.remote;
  OrderedJson j = OrderedJson::object();
  j["enabled"] = r.enabled;
  j["running"] = app.remoteRunning;
  j["port"] = r.port == 0 ? 15061 : r.port;
  j["username"] = r.username;
  j["passwordSet"] = !r.passwordHash.empty();
  j["certFile"] = r.certFile;
  j["keyFile"] = r.keyFile;
  j["error"] = app.remoteError;
  j["scheme"] = r.scheme.empty() ? std::string("https") : r.scheme;
  return j;
}

}  // namespace nodeharbor
