// The outbound side of a session: connecting to the destination or to the
// upstream proxy a node outbound names, and the SOCKS5 / HTTP CONNECT
// hand-shake with that upstream.
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "httphead.h"
#include "session.h"
#include "util/base64.h"

namespace nodeharbor::testcore {

namespace asio = boost::asio;
namespace ip = asio::ip;

namespace {
// SOCKS5 reply codes handed to refuse(); the HTTP status passed beside them is 502 throughout.
constexpr uint8_t kGeneralFailure = 1;
constexpr uint8_t kHostUnreachable = 4;
constexpr uint8_t kConnectionRefused = 5;
constexpr std::size_t kMaxHead = 64 * 1024;
}  // namespace

// Reports the outcome through then, whether the address was a literal or had to be resolved. While
// a connect is pending its handler holds only then, so the session survives that wait only if then
// itself keeps a reference. For a name, the resolved endpoints are tried in turn until one
// connects.
void Session::dial(const std::string& host, uint16_t port,
                   std::function<void(boost::system::error_code)> then) {
  boost::system::error_code ec;
  auto addr = ip::make_address(host, ec);
  if (!ec) {
    tcp::endpoint ep(addr, port);
    remote_.async_connect(ep, [then = std::move(then)](boost::system::error_code ec) { then(ec); });
    return;
  }
  auto self = shared_from_this();
  resolver_.async_resolve(host, std::to_string(port),
                          [this, self, then = std::move(then)](boost::system::error_code ec,
                                                               tcp::resolver::results_type results) {
                            if (ec) return then(ec);
                            asio::async_connect(
                                remote_, results,
                                [then](boost::system::error_code ec, const tcp::endpoint&) { then(ec); });
                          });
}

void Session::connected(boost::system::error_code ec) {
  // The session may have been closed while the dial was pending.
  if (closed_) return;
  const OutboundSpec& out = *outbound_;
  if (ec) {
    std::string where =
        out.kind == OutboundKind::Direct ? destinationText() : out.server + ":" + std::to_string(out.port);
    // Only a refused connection gets its own code; everything else, a failed name lookup included,
    // is reported as host unreachable.
    uint8_t code = ec == asio::error::connection_refused ? kConnectionRefused : kHostUnreachable;
    return refuse(code, 502, "dial " + where + " through " + out.tag + ": " + ec.message());
  }
  switch (out.kind) {
    case OutboundKind::Socks:
      return chainSocks();
    case OutboundKind::Http:
      return chainHttp();
    default:
      return succeed();
  }
}

// Waits until rbuf_ holds at least need bytes, then calls then, at once if they are already there.
// It consumes nothing: if 12 bytes arrive when 2 were needed, the callback sees all 12 and must
// erase what it used.
void Session::readRemote(std::size_t need, Step then) {
  if (rbuf_.size() >= need) return then();
  auto self = shared_from_this();
  remote_.async_read_some(asio::buffer(downBuf_), [this, self, need, then = std::move(then)](
                                                      boost::system::error_code ec, std::size_t n) {
    if (ec) return refuse(kGeneralFailure, 502, "upstream " + outbound_->tag + ": " + ec.message());
    rbuf_.append(downBuf_.data(), n);
    readRemote(need, then);
  });
}

void Session::readRemoteHead(Step then) {
  if (headLength(rbuf_) > 0) return then();
  // Checked only when no complete head was found, and before the next read, so the buffer can pass
  // the limit by up to one downBuf_ (16384 bytes).
  if (rbuf_.size() > kMaxHead)
    return refuse(kGeneralFailure, 502, "upstream " + outbound_->tag + ": head too large");
  auto self = shared_from_this();
  remote_.async_read_some(asio::buffer(downBuf_), [this, self, then = std::move(then)](
                                                      boost::system::error_code ec, std::size_t n) {
    if (ec) return refuse(kGeneralFailure, 502, "upstream " + outbound_->tag + ": " + ec.message());
    rbuf_.append(downBuf_.data(), n);
    readRemoteHead(then);
  });
}

void Session::chainSocks() {
  const OutboundSpec& out = *outbound_;
  // The explicit lengths are needed because the literals contain zero bytes, at which a plain
  // std::string constructor would stop. With credentials two methods are offered, 0 (none) and 2
  // (user and password); otherwise only method 0.
  toRemote_ = out.hasAuth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  auto self = shared_from_this();
  asio::async_write(
      remote_, asio::buffer(toRemote_), [this, self](boost::system::error_code ec, std::size_t) {
        if (ec) return refuse(kGeneralFailure, 502, "upstream " + outbound_->tag + ": " + ec.message());
        // Capturing only this is enough here: the write handler, or the read handler inside
        // readRemote(), holds a reference while the callback runs.
        readRemote(2, [this] {
          uint8_t method = static_cast<uint8_t>(rbuf_[1]);
          bool ok = rbuf_[0] == 5;
          rbuf_.erase(0, 2);
          if (ok && method == 0) return chainSocksConnect();
          // Method 2 counts only if it was offered; any other choice falls through to the refusal.
          if (ok && method == 2 && outbound_->hasAuth) return chainSocksAuth();
          refuse(kGeneralFailure, 502,
                 "upstream " + outbound_->tag + " accepts none of the offered SOCKS methods");
        });
      });
}

void Session::chainSocksAuth() {
  const OutboundSpec& out = *outbound_;
  // Each length travels in a single byte, so 300 would be sent as 44 and garble the message. User
  // "ab" with password "c" goes out as 01 02 61 62 01 63.
  if (out.user.size() > 255 || out.pass.size() > 255)
    return refuse(kGeneralFailure, 502, "upstream " + out.tag + ": user or password longer than 255 bytes");
  toRemote_ = std::string(1, '\x01');
  toRemote_.push_back(static_cast<char>(out.user.size()));
  toRemote_ += out.user;
  toRemote_.push_back(static_cast<char>(out.pass.size()));
  toRemote_ += out.pass;
  auto self = shared_from_this();
  asio::async_write(
      remote_, asio::buffer(toRemote_), [this, self](boost::system::error_code ec, std::size_t) {
        if (ec) return refuse(kGeneralFailure, 502, "upstream " + outbound_->tag + ": " + ec.message());
        readRemote(2, [this] {
          bool ok = rbuf_[1] == 0;
          rbuf_.erase(0, 2);
          if (!ok)
            return refuse(kGeneralFailure, 502, "upstream " + outbound_->tag + ": authentication failed");
          chainSocksConnect();
        });
      });
}

// Sends an IP literal in binary form and a domain as its name, which leaves the lookup to the
// upstream. It runs either straight after the method choice or after authentication.
void Session::chainSocksConnect() {
  toRemote_ = std::string("\x05\x01\x00", 3);
  if (ip_ && ip_->is_v4()) {
    toRemote_.push_back(1);
    auto b = ip_->to_v4().to_bytes();
    toRemote_.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (ip_) {
    toRemote_.push_back(4);
    auto b = ip_->to_v6().to_bytes();
    toRemote_.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    if (host_.size() > 255) return refuse(kGeneralFailure, 502, "destination name too long");
    toRemote_.push_back(3);
    toRemote_.push_back(static_cast<char>(host_.size()));
    toRemote_ += host_;
  }
  // The port goes high byte first: 443 becomes 01 BB.
  toRemote_.push_back(static_cast<char>(port_ >> 8));
  toRemote_.push_back(static_cast<char>(port_ & 0xFF));
  auto self = shared_from_this();
  asio::async_write(
      remote_, asio::buffer(toRemote_), [this, self](boost::system::error_code ec, std::size_t) {
        if (ec) return refuse(kGeneralFailure, 502, "upstream " + outbound_->tag + ": " + ec.message());
        // Five bytes are the least that reveal the reply's size, since for a domain address the
        // fifth holds the name's length.
        readRemote(5, [this] {
          uint8_t rep = static_cast<uint8_t>(rbuf_[1]);
          uint8_t atyp = static_cast<uint8_t>(rbuf_[3]);
          // Full reply size: 4 fixed bytes, the address and 2 port bytes. IPv4 gives 4+4+2 = 10,
          // IPv6 4+16+2 = 22, and a domain adds its length byte, so an 11-character name gives 18.
          // An unknown address type yields 0 and is treated as malformed.
          std::size_t len = atyp == 1   ? 10
                            : atyp == 4 ? 22
                            : atyp == 3 ? 7 + static_cast<uint8_t>(rbuf_[4])
                                        : 0;
          if (rbuf_[0] != 5 || len == 0)
            return refuse(kGeneralFailure, 502, "upstream " + outbound_->tag + ": malformed reply");
          readRemote(len, [this, rep, len] {
            // Exactly the reply is removed; anything behind it is already data from the
            // destination and stays in rbuf_.
            rbuf_.erase(0, len);
            // The upstream's own code is passed on, so a SOCKS client learns the same reason.
            if (rep != 0)
              return refuse(rep, 502,
                            "upstream " + outbound_->tag + " refused " + destinationText() +
                                " (SOCKS reply " + std::to_string(rep) + ")");
            succeed();
          });
        });
      });
}

// Asks for a CONNECT tunnel whatever the client's own mode is, so after success the upstream
// connection is a plain byte stream, as with the other kinds.
void Session::chainHttp() {
  const OutboundSpec& out = *outbound_;
  std::string target = destinationText();
  toRemote_ = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (out.hasAuth)
    toRemote_ += "Proxy-Authorization: Basic " + base64Encode(out.user + ":" + out.pass) + "\r\n";
  toRemote_ += "\r\n";
  auto self = shared_from_this();
  asio::async_write(
      remote_, asio::buffer(toRemote_), [this, self](boost::system::error_code ec, std::size_t) {
        if (ec) return refuse(kGeneralFailure, 502, "upstream " + outbound_->tag + ": " + ec.message());
        readRemoteHead([this] {
          // Greater than zero here, because readRemoteHead() calls back only once a complete head
          // is buffered.
          std::size_t n = headLength(rbuf_);
          auto head = parseResponseHead(std::string_view(rbuf_).substr(0, n));
          rbuf_.erase(0, n);
          if (!head)
            return refuse(kGeneralFailure, 502, "upstream " + outbound_->tag + ": malformed response");
          // Any 2xx status opens the tunnel. A 407, for example, ends here, with connection
          // refused as the SOCKS code.
          if (head->status < 200 || head->status > 299)
            return refuse(kConnectionRefused, 502,
                          "upstream " + outbound_->tag + " answered " + std::to_string(head->status));
          succeed();
        });
      });
}

}  // namespace nodeharbor::testcore
