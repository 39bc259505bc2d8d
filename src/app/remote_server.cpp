#include "app/remote_server.h"

#include <chrono>
#include <utility>

namespace nodeharbor {

namespace {

class PanelRemoteServer final : public RemoteServer {
 public:
  PanelRemoteServer(HttpService service, HttpServerOptions options, ListenSocket socket)
      : server_(std::move(service), std::move(options)), socket_(std::move(socket)) {}
  ~PanelRemoteServer() override { close(); }

  Status serve() override { return server_.serve(std::move(socket_)); }
  void close() override {
    server_.close();
    socket_.close();  // still held when it never served
  }

 private:
  HttpServer server_;
  ListenSocket socket_;
};

}  // namespace

Result<std::unique_ptr<RemoteServer>> buildRemoteServer(const PanelServices& services, ProcessLog* log,
                                                        int port, const TlsKeyPair* tls) {
  auto socket = ListenSocket::listen("0.0.0.0", port);
  if (!socket) return fail(socket.error().message);
  HttpServerOptions o;
  o.handshakeTimeout = std::chrono::seconds(10);
  o.readHeaderTimeout = std::chrono::seconds(5);
  o.bodyTimeout = std::chrono::seconds(30);
  o.writeTimeout = std::chrono::seconds(120);
  o.idleTimeout = std::chrono::seconds(30);
  o.headerLimit = 32768;
  // One address cannot take the listener's every place.
  o.maxPerAddress = 32;
  o.headers = panelAnswerHeaders();
  if (log) o.errorLog = [log](const std::string& m) { log->log(m); };
  if (tls) o.tls = TlsIdentity{tls->certificatePem, tls->keyPem};
  return std::unique_ptr<RemoteServer>(
      std::make_unique<PanelRemoteServer>(panelService(services, true), std::move(o), std::move(*socket)));
}

}  // namespace nodeharbor
