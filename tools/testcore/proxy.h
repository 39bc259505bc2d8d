#pragma once
// The document's inbounds, each a listening socket serving mixed SOCKS5 and
// HTTP proxy sessions.
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <vector>

#include "session.h"
#include "util/result.h"

namespace nodeharbor::testcore {

class ProxyServer {
 public:
  explicit ProxyServer(const ProxyContext& ctx) : ctx_(ctx) {}
  // Binds and listens on every inbound, then accepts; the first failure is
  // returned with the address it concerns and nothing stays open.
  Status open();

 private:
  struct Listener {
    boost::asio::ip::tcp::acceptor acceptor;
    const InboundSpec* inbound;
  };
  void accept(Listener& l);

  ProxyContext ctx_;
  std::vector<std::unique_ptr<Listener>> listeners_;
};

}  // namespace nodeharbor::testcore
