#pragma once
// The remote listener as the application builds it: the panel's front door
// for the remote listener, on 0.0.0.0:<port>, plain or over TLS.
#include <memory>

#include "app/process_log.h"
#include "http/panel.h"
#include "remote/remote.h"

namespace nodeharbor {

// Binds 0.0.0.0:<port>; tls null means plain HTTP. Server errors go to log
// (may be null). Error: the listen error's text.
Result<std::unique_ptr<RemoteServer>> buildRemoteServer(const PanelServices& services, ProcessLog* log,
                                                        int port, const TlsKeyPair* tls);

}  // namespace nodeharbor
