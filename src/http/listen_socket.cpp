// The listening socket, bound before the server that serves on it exists.
#include "http/listen_socket.h"

#include <cctype>

#include "platform/platform.h"

namespace nodeharbor {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

ListenSocket::ListenSocket() = default;
ListenSocket::~ListenSocket() = default;
ListenSocket::ListenSocket(ListenSocket&&) noexcept = default;
ListenSocket& ListenSocket::operator=(ListenSocket&&) noexcept = default;

Result<ListenSocket> ListenSocket::listen(const std::string& host, int port) {
  ListenSocket s;
  s.impl_ = std::make_unique<Impl>();
  const std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  auto lower = [](std::string m) {
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return m;
  };
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(host, ec);
  if (ec) return fail(where + lower(ec.message()));
  if (port < 0 || port > 65535) return fail(where + "invalid port");
  auto& a = s.impl_->acceptor;
  a.open(tcp::v4(), ec);
  if (ec) return fail(where + "socket: " + lower(ec.message()));
  // On POSIX a restarted program may bind while its old connections linger
  // in TIME_WAIT; on Windows the option would let a second listener share a
  // live port, so a taken port would not be reported there.
  if constexpr (platform::kOS != "windows") a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(tcp::endpoint(addr, static_cast<unsigned short>(port)), ec);
  if (ec) return fail(where + "bind: " + lower(ec.message()));
  a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(where + "listen: " + lower(ec.message()));
  return s;
}

int ListenSocket::port() const {
  if (!isOpen()) return 0;
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

bool ListenSocket::isOpen() const { return impl_ && impl_->acceptor.is_open(); }

void ListenSocket::close() {
  if (!impl_) return;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace nodeharbor
