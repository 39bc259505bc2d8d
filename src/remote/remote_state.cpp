#include "remote/remote.h"

namespace nodeharbor {

OrderedJson RemoteAccess::state(const RemoteSettings& r) const {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = r.enabled;
  j["running"] = running;
  j["port"] = r.port == 0 ? 15061 : r.port;
  j["username"] = r.username;
  j["passwordSet"] = !r.passwordHash.empty();
  j["certFile"] = r.certFile;
  j["keyFile"] = r.keyFile;
  j["error"] = error;
  j["scheme"] = r.scheme.empty() ? std::string("https") : r.scheme;
  return j;
}

}  // namespace nodeharbor
