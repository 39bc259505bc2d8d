/*
 * Opens a listening socket per configured inbound and turns accepted connections into sessions.
 * open() works in two passes, first binding everything and then starting the accept loops, so no
 * client is served unless the whole set could be opened.
 */
#include "proxy.h"

namespace nodeharbor::testcore {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Status ProxyServer::open() {
  // Held locally so that a failed return destroys the acceptors opened so far, which closes their
  // ports.
  std::vector<std::unique_ptr<Listener>> opened;
  for (const auto& in : ctx_.cfg.inbounds) {
    auto l = std::make_unique<Listener>(Listener{tcp::acceptor(ctx_.io), &in});
    tcp::endpoint ep(in.listen, in.port);
    boost::system::error_code ec;
    l->acceptor.open(ep.protocol(), ec);
    if (!ec) l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) l->acceptor.bind(ep, ec);
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
      return fail("failed to listen TCP on " + ep.address().to_string() + ":" + std::to_string(ep.port()) +
                  " (" + in.tag + "): " + ec.message());
    opened.push_back(std::move(l));
  }
  // Moving the vector leaves the Listener objects where they are, so the references captured by
  // accept() stay valid.
  listeners_ = std::move(opened);
  for (auto& l : listeners_) {
    ctx_.log.info("listening TCP on " + l->inbound->listen.to_string() + ":" +
                  std::to_string(l->inbound->port) + " (" + l->inbound->tag + ")");
    accept(*l);
  }
  return {};
}

void ProxyServer::accept(Listener& l) {
  l.acceptor.async_accept([this, &l](boost::system::error_code ec, tcp::socket socket) {
    // Closing or destroying the acceptor cancels the wait; accepting again would be pointless
    // then.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<Session>(std::move(socket), ctx_, *l.inbound)->start();
    accept(l);
  });
}

}  // namespace nodeharbor::testcore
