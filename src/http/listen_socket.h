#pragma once
// The inside of a ListenSocket, which the server takes over in serve()
// (private to the folder).
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/http.h"

namespace nodeharbor {

struct ListenSocket::Impl {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
};

}  // namespace nodeharbor
