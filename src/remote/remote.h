#pragma once
// Remote access: the state of the remote listener and the check of the
// credentials that every request through it must carry.
#include <functional>
#include <string>

#include "remote/auth.h"
#include "settings/settings.h"
#include "util/json.h"

namespace nodeharbor {

class RemoteAccess {
 public:
  // credentials returns a copy of the stored RemoteSettings, taking the
  // state lock briefly (never together with the authentication lock).
  explicit RemoteAccess(std::function<RemoteSettings()> credentials) : auth_(std::move(credentials)) {}

  // A remote listener serves. Guarded by the state lock.
  bool running = false;
  // Why remote access did not start. Guarded by the state lock.
  std::string error;

  // Basic credentials with their caches and lock-outs; its own lock.
  Authenticator& auth() { return auth_; }

  // The `remote` member of the state document (no password hash, no salt).
  // Caller holds the state lock.
  OrderedJson state(const RemoteSettings& r) const;

 private:
  Authenticator auth_;
};

}  // namespace nodeharbor
