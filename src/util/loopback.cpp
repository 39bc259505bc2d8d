// Loopback socket probes: whether a port accepts connections, and a port
// the system has just handed out.
#include "util/loopback.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace nodeharbor {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string lowerFirst(std::string m) {
  // tolower is defined only for unsigned char values and EOF, so a char that may be negative is
  // cast first.
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

}  // namespace

// Blocks the calling thread while a private io_context runs the connect. port must lie within 0 to
// 65535, because the cast to unsigned short would wrap a larger one.
bool connectLoopback(int port, std::chrono::milliseconds limit) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code result = asio::error::timed_out;
  bool finished = false;
  socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)),
                       [&](const boost::system::error_code& ec) {
                         result = ec;
                         finished = true;
                       });
  // Returns before the limit once the handler has run, as no other work is queued.
  io.run_for(limit);
  if (!finished) {
    // Cancel the attempt and let its handler run before the socket goes.
    boost::system::error_code ignored;
    socket.close(ignored);
    io.restart();
    // The handler writes result and finished by reference, so it has to run while both still
    // exist.
    io.run();
    return false;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  return !result;
}

Result<int> pickLoopbackPort() {
  const std::string where = "listen tcp 127.0.0.1:0: ";
  asio::io_context io;
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (ec) return fail(where + "socket: " + lowerFirst(ec.message()));
  acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (ec) return fail(where + "bind: " + lowerFirst(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(where + "listen: " + lowerFirst(ec.message()));
  // The port is read while the listener is open. Closing it gives the port up, so the caller's own
  // bind can still fail.
  auto endpoint = acceptor.local_endpoint(ec);
  if (ec) return fail(where + lowerFirst(ec.message()));
  acceptor.close(ec);
  return static_cast<int>(endpoint.port());
}

}  // namespace nodeharbor
