#pragma once
// One client connection on a mixed inbound: SOCKS5 or HTTP hand-shake, the
// routing decision, the outbound (direct or chained through an upstream
// proxy) and the byte relay in both directions.
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "log.h"
#include "stats.h"

namespace nodeharbor::testcore {

struct ProxyContext {
  boost::asio::io_context& io;
  const CoreConfig& cfg;
  Stats& stats;
  const Logger& log;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::ip::tcp::socket client, const ProxyContext& ctx, const InboundSpec& inbound);
  ~Session();
  void start();

 private:
  using tcp = boost::asio::ip::tcp;
  using Step = std::function<void()>;
  enum class Mode { Socks, HttpConnect, HttpForward };

  // Client side (session.cpp).
  void readClient(std::size_t need, Step then);
  void readClientHead(Step then);
  void socksGreeting();
  void socksAuth();
  bool httpAuthorized(const std::string* header) const;
  void socksRequest();
  void httpRequest();
  void setDestination(const std::string& host, uint16_t port);
  void decide();
  void useOutbound(const OutboundSpec& out, const std::string& rule);
  // Tells the client the destination cannot be reached (SOCKS reply code or
  // HTTP status by mode), then closes.
  void refuse(uint8_t socksCode, int httpStatus, const std::string& why);
  // Closes without a reply: blocked or rejected destinations.
  void drop(const std::string& why);
  void succeed();
  void relay(bool up);
  void closeAll();
  std::string destinationText() const;

  // Outbound side (upstream.cpp).
  void dial(const std::string& host, uint16_t port, std::function<void(boost::system::error_code)> then);
  void connected(boost::system::error_code ec);
  void chainSocks();
  void chainSocksAuth();
  void chainSocksConnect();
  void chainHttp();
  void readRemote(std::size_t need, Step then);
  void readRemoteHead(Step then);

  tcp::socket client_;
  tcp::socket remote_;
  tcp::resolver resolver_;
  ProxyContext ctx_;
  const InboundSpec& inbound_;
  const OutboundSpec* outbound_ = nullptr;
  std::string rule_;
  Mode mode_ = Mode::Socks;
  std::string host_;  // destination as asked (lower case)
  uint16_t port_ = 0;
  std::optional<boost::asio::ip::address> ip_;  // destination IP literal
  std::optional<std::vector<boost::asio::ip::address>> resolved_;
  std::string peer_;
  std::string cbuf_;  // bytes from the client not consumed yet
  std::string rbuf_;  // bytes from the remote not consumed yet
  std::string forwardHead_;
  std::string toClient_;
  std::string toRemote_;
  std::array<char, 16384> upBuf_{};
  std::array<char, 16384> downBuf_{};
  std::optional<Stats::Handle> handle_;
  int openDirections_ = 2;
  bool closed_ = false;
};

}  // namespace nodeharbor::testcore
