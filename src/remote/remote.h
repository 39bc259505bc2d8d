#pragma once
// Remote access: the second listener on all IPv4 interfaces (plain HTTP or
// HTTPS with a generated or given certificate), the check of the
// credentials that every request through it must carry, and the one-shot
// provisioning commands of a server installation.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "remote/auth.h"
#include "settings/settings.h"
#include "settings/store.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/result.h"

namespace nodeharbor {

// A certificate chain and its private key, both PEM, checked to belong
// together.
struct TlsKeyPair {
  std::string certificatePem;
  std::string keyPem;
};

// The TLS certificate for HTTPS: the pair named by certFile/keyFile when
// either is set, else data/remote-cert.pem and data/remote-key.pem, made
// once (ECDSA P-256, self-signed, one year) when the certificate file is
// missing and never renewed. Error: a file error, or the library's text.
Result<TlsKeyPair> remoteCertificate(const RemoteSettings& settings, const std::string& dataDir);

// A remote listener, bound but not serving yet. Destroying it closes it.
class RemoteServer {
 public:
  virtual ~RemoteServer() = default;
  // Starts serving in the background. Error: serving could not begin.
  virtual Status serve() = 0;
  // Closes the listener and every connection at once.
  virtual void close() = 0;
};

// Binds 0.0.0.0:<port> and builds the server behind it (the panel's front
// door for the remote listener); tls is null for plain HTTP. Error: the
// system's text of the failed listen.
using RemoteServerFactory =
    std::function<Result<std::unique_ptr<RemoteServer>>(int port, const TlsKeyPair* tls)>;

class RemoteAccess {
 public:
  // credentials returns a copy of the stored RemoteSettings, taking the
  // state lock briefly (never together with the authentication lock).
  RemoteAccess(std::function<RemoteSettings()> credentials, std::string dataDir, int panelPort)
      : auth_(std::move(credentials)), dataDir_(std::move(dataDir)), panelPort_(panelPort) {}
  ~RemoteAccess();
  RemoteAccess(const RemoteAccess&) = delete;
  RemoteAccess& operator=(const RemoteAccess&) = delete;

  // Set once at start-up, before the first prepareRemote.
  void setServerFactory(RemoteServerFactory factory) { factory_ = std::move(factory); }

  // Why remote access did not start. Guarded by the state lock.
  std::string error GUARDED_BY(stateLock);

  // Basic credentials with their caches and lock-outs; its own lock.
  Authenticator& auth() { return auth_; }

  // A remote listener serves.
  bool running() const REQUIRES(stateLock) { return server_ != nullptr; }

  // The `remote` member of the state document (no password hash, no salt).
  OrderedJson state(const RemoteSettings& r) const REQUIRES(stateLock);

  // Checks the remote settings (against the nodes' ports) and binds the
  // listener without serving.
  // Null (and no error) when remote access is off. Errors: the fixed texts
  // of the port, credential, scheme and certificate checks, or the listen
  // error.
  Result<std::unique_ptr<RemoteServer>> prepareRemote(const RemoteSettings& r,
                                                      const std::vector<Node>& nodes) const;
  // Makes server (possibly null) the running one and serves it; clears
  // error, or sets "远程服务已停止：" and the reason when serving cannot begin.
  void startRemote(std::unique_ptr<RemoteServer> server) REQUIRES(stateLock);
  // Closes the running server at once (shutdown).
  void closeRemote() REQUIRES(stateLock);
  // POST /api/remote: validates, moves the listener when port, scheme or
  // certificate change, saves and logs "远程访问设置已保存". Every failure
  // leaves the stored settings and the running listener as they were.
  Status saveRemote(SettingsStore& settings, RemoteSettings next, std::string_view password)
      REQUIRES(stateLock);

 private:
  Authenticator auth_;
  const std::string dataDir_;
  const int panelPort_;
  RemoteServerFactory factory_;
  std::unique_ptr<RemoteServer> server_ GUARDED_BY(stateLock);
};

// ---------------------------------------------------------------------------
// Provisioning and check commands. Each prints its result through print
// (standard output) and returns; the caller prints an error on standard error.
using Print = std::function<void(std::string_view)>;

// The panel addresses to show: the public host when given; else every IPv4
// interface address that is neither loopback nor link-local, in the given
// order; else "127.0.0.1".
std::vector<std::string> accessHosts(const std::string& publicHost,
                                     const std::vector<std::string>& addresses);
// The access text that -init prints and keeps in data/access-info.txt.
std::string accessText(const std::string& scheme, const std::vector<std::string>& hosts, int port,
                       const std::string& username, const std::string& password);

// -init (reset false) and -reset-password (reset true).
Status initializeServer(const std::string& root, int panelPort, const std::string& publicHost,
                        int64_t remotePort, bool reset, const Print& print);
// -access-info.
Status printAccessInfo(const std::string& root, const Print& print);
// -ready: GET /api/v1/status on the local panel within 2 s.
Status checkReady(int panelPort, const Print& print);
// -check: both cores run and accept the configuration of the settings.
Status checkInstallation(const std::string& root, platform::Launcher& launcher, const Print& print);

}  // namespace nodeharbor
