#pragma once
// The inside of a ListenSocket, which the server takes over in serve()
// (private to the folder). The server runs on the socket's own I/O loop: a
// socket cannot move to another loop on Windows, where it stays bound to the
// completion port it was opened with.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "http/http.h"

namespace nodeharbor {

struct ListenSocket::Impl {
  std::shared_ptr<boost::asio::io_context> io = std::make_shared<boost::asio::io_context>();
  boost::asio::ip::tcp::acceptor acceptor{*io};
};

}  // namespace nodeharbor
