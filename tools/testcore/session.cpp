/*
 * Carries one proxy client from its first byte to the close. The first byte selects SOCKS5 or
 * HTTP, the hand-shake ends in setDestination() and decide(), useOutbound() acts on the chosen
 * route, and succeed() answers the client and starts two relay() loops. Client bytes collect in
 * cbuf_; a step waits until it holds enough, then erases what it used, so surplus bytes reach the
 * next step. Asynchronous handlers hold a shared_ptr to the session and so keep it alive, which
 * means it must be owned by a shared_ptr before start().
 */
#include "session.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include "httphead.h"
#include "routing.h"
#include "util/base64.h"

namespace nodeharbor::testcore {

namespace asio = boost::asio;
namespace ip = asio::ip;

namespace {

// Tested before a further read while the head is still incomplete, so cbuf_ can exceed it by up to
// one read.
constexpr std::size_t kMaxHead = 64 * 1024;

// SOCKS5 reply codes.
constexpr uint8_t kGeneralFailure = 1;
constexpr uint8_t kHostUnreachable = 4;
constexpr uint8_t kCommandNotSupported = 7;
constexpr uint8_t kAddressNotSupported = 8;

// Layout: version 5, reply code, a zero byte, address type (1 for IPv4, 4 for IPv6), address and
// port. Without a bound endpoint, as in refusals, address and port are sent as zeros, which gives
// 10 bytes.
std::string socksReply(uint8_t code, const ip::tcp::endpoint* bound) {
  std::string r = {5, static_cast<char>(code), 0};
  if (bound && bound->address().is_v6()) {
    r.push_back(4);
    auto b = bound->address().to_v6().to_bytes();
    r.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else {
    r.push_back(1);
    std::array<unsigned char, 4> b{};
    if (bound) b = bound->address().to_v4().to_bytes();
    r.append(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // The port goes out high byte first: 1080 is 0x0438, sent as 0x04 0x38.
  uint16_t port = bound ? bound->port() : 0;
  r.push_back(static_cast<char>(port >> 8));
  r.push_back(static_cast<char>(port & 0xFF));
  return r;
}

const char* statusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

}  // namespace

// The client may be gone before its address is read. The error code overload then leaves peer_
// empty instead of throwing, and succeed() copes with a peer_ that has no port.
Session::Session(tcp::socket client, const ProxyContext& ctx, const InboundSpec& inbound)
    : client_(std::move(client)), remote_(ctx.io), resolver_(ctx.io), ctx_(ctx), inbound_(inbound) {
  boost::system::error_code ec;
  auto ep = client_.remote_endpoint(ec);
  if (!ec) peer_ = ep.address().to_string() + ":" + std::to_string(ep.port());
}

Session::~Session() {
  // handle_ is set in succeed(), so sessions that end before relaying have nothing to close in the
  // statistics.
  if (handle_) ctx_.stats.close(*handle_);
}

// Looks at the first byte without erasing it, because the hand-shake parsers index their messages
// from the start of cbuf_.
void Session::start() {
  readClient(1, [this] {
    if (static_cast<uint8_t>(cbuf_[0]) == 5) return socksGreeting();
    if (static_cast<uint8_t>(cbuf_[0]) == 4) return drop("SOCKS4 is not supported");
    httpRequest();
  });
}

// need is the total size cbuf_ must reach, not the number of further bytes. With enough buffered,
// the step runs at once, without a read; otherwise it reads and checks again. End of stream or an
// error before that closes the session. upBuf_ serves as scratch space here, which works because
// relay() does not use it until the hand-shake is over.
void Session::readClient(std::size_t need, Step then) {
  if (cbuf_.size() >= need) return then();
  auto self = shared_from_this();
  client_.async_read_some(asio::buffer(upBuf_), [this, self, need, then = std::move(then)](
                                                    boost::system::error_code ec, std::size_t n) {
    if (ec) return closeAll();
    cbuf_.append(upBuf_.data(), n);
    readClient(need, then);
  });
}

// Like readClient(), but waits for the blank line instead of a byte count. A complete head is
// accepted before the size limit is looked at.
void Session::readClientHead(Step then) {
  if (headLength(cbuf_) > 0) return then();
  if (cbuf_.size() > kMaxHead) return refuse(kGeneralFailure, 400, "request head too large");
  auto self = shared_from_this();
  client_.async_read_some(asio::buffer(upBuf_),
                          [this, self, then = std::move(then)](boost::system::error_code ec, std::size_t n) {
                            if (ec) return closeAll();
                            cbuf_.append(upBuf_.data(), n);
                            readClientHead(then);
                          });
}

void Session::socksGreeting() {
  // Set before anything can fail, since refuse() picks the reply format from mode_.
  mode_ = Mode::Socks;
  readClient(2, [this] {
    // The second byte counts the offered methods, so the whole greeting is 2 + methods bytes long.
    std::size_t methods = static_cast<uint8_t>(cbuf_[1]);
    readClient(2 + methods, [this, methods] {
      // With accounts only user/password (method 2) is acceptable.
      char wanted = inbound_.accounts.empty() ? '\0' : '\2';
      // A match at or past 2 + methods belongs to the next message and does not count. With two
      // methods, positions 2 and 3 are valid. A miss gives npos, which fails the comparison too.
      bool ok = cbuf_.find(wanted, 2) < 2 + methods;
      cbuf_.erase(0, 2 + methods);
      // 0xFF tells the client that no method was acceptable. The reply is kept in a member because
      // async_write reads it after this function has returned.
      toClient_ = {'\x05', ok ? wanted : '\xFF'};
      auto self = shared_from_this();
      asio::async_write(
          client_, asio::buffer(toClient_), [this, self, ok](boost::system::error_code ec, std::size_t) {
            if (ec || !ok) {
              if (!ok) ctx_.log.info("from " + peer_ + " rejected: client offers no acceptable SOCKS method");
              return closeAll();
            }
            if (inbound_.accounts.empty()) return socksRequest();
            socksAuth();
          });
    });
  });
}

// The message is a version byte, user length, user, password length and password, so its size
// emerges step by step. For user "bob" and password "pw", the second length sits at index 5 and
// the message ends after 8 bytes.
void Session::socksAuth() {
  readClient(2, [this] {
    std::size_t ulen = static_cast<uint8_t>(cbuf_[1]);
    readClient(2 + ulen + 1, [this, ulen] {
      std::size_t plen = static_cast<uint8_t>(cbuf_[2 + ulen]);
      readClient(3 + ulen + plen, [this, ulen, plen] {
        std::pair<std::string, std::string> given(cbuf_.substr(2, ulen), cbuf_.substr(3 + ulen, plen));
        bool ok = cbuf_[0] == 1 && std::find(inbound_.accounts.begin(), inbound_.accounts.end(), given) !=
                                       inbound_.accounts.end();
        // Erased before replying, so that a request sent without waiting for the answer is at the
        // front of cbuf_ for socksRequest().
        cbuf_.erase(0, 3 + ulen + plen);
        toClient_ = {'\x01', ok ? '\0' : '\x01'};
        auto self = shared_from_this();
        asio::async_write(client_, asio::buffer(toClient_),
                          [this, self, ok](boost::system::error_code ec, std::size_t) {
                            if (ec || !ok) {
                              if (!ok)
                                ctx_.log.info("from " + peer_ + " rejected: wrong SOCKS user or password");
                              return closeAll();
                            }
                            socksRequest();
                          });
      });
    });
  });
}

// Without configured accounts everyone passes, whatever the header says. Otherwise the decoded
// text is compared with the accounts as an exact user and password pair.
bool Session::httpAuthorized(const std::string* header) const {
  if (inbound_.accounts.empty()) return true;
  if (!header || header->size() < 6 || !equalsNoCase(std::string_view(*header).substr(0, 6), "Basic "))
    return false;
  auto decoded = base64Decode(std::string_view(*header).substr(6), B64Alphabet::Std, true);
  if (!decoded) return false;
  // Splitting at the first colon lets a password contain colons: "bob:a:b" is user "bob" with
  // password "a:b".
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  std::pair<std::string, std::string> given(decoded->substr(0, colon), decoded->substr(colon + 1));
  return std::find(inbound_.accounts.begin(), inbound_.accounts.end(), given) != inbound_.accounts.end();
}

void Session::socksRequest() {
  // Five bytes are needed because, for a domain name, the fifth holds its length.
  readClient(5, [this] {
    uint8_t cmd = static_cast<uint8_t>(cbuf_[1]);
    uint8_t atyp = static_cast<uint8_t>(cbuf_[3]);
    // For a domain the length byte is counted as well: "example.com" gives addrLen 12 and a
    // message of 4 + 12 + 2 = 18 bytes. Zero marks an unknown address type and is refused below.
    std::size_t addrLen = atyp == 1 ? 4 : atyp == 4 ? 16 : atyp == 3 ? 1 + static_cast<uint8_t>(cbuf_[4]) : 0;
    if (static_cast<uint8_t>(cbuf_[0]) != 5 || addrLen == 0) {
      return refuse(kAddressNotSupported, 400, "malformed SOCKS request");
    }
    readClient(4 + addrLen + 2, [this, cmd, atyp, addrLen] {
      std::string host;
      // Taken inside this step because cbuf_ may have moved its storage while growing.
      const auto* p = reinterpret_cast<const unsigned char*>(cbuf_.data()) + 4;
      if (atyp == 1) {
        ip::address_v4::bytes_type b;
        std::copy(p, p + 4, b.begin());
        host = ip::address_v4(b).to_string();
      } else if (atyp == 4) {
        ip::address_v6::bytes_type b;
        std::copy(p, p + 16, b.begin());
        host = ip::address_v6(b).to_string();
      } else {
        host.assign(reinterpret_cast<const char*>(p) + 1, addrLen - 1);
      }
      // High byte first, so 0x01 0xBB is 443. It must be read before the erase below, as p points
      // into cbuf_.
      uint16_t port = static_cast<uint16_t>((p[addrLen] << 8) | p[addrLen + 1]);
      cbuf_.erase(0, 4 + addrLen + 2);
      // Checked once the whole message is consumed; command 1 (CONNECT) is the one served.
      if (cmd != 1)
        return refuse(kCommandNotSupported, 400, "SOCKS command " + std::to_string(cmd) + " not supported");
      if (host.empty() || port == 0) return refuse(kAddressNotSupported, 400, "invalid SOCKS destination");
      setDestination(host, port);
      decide();
    });
  });
}

void Session::httpRequest() {
  // Set before reading, so that an oversized or malformed head is answered in HTTP.
  mode_ = Mode::HttpForward;
  readClientHead([this] {
    std::size_t n = headLength(cbuf_);
    auto head = parseRequestHead(std::string_view(cbuf_).substr(0, n));
    if (!head) return refuse(kGeneralFailure, 400, "malformed HTTP request");
    // The parsed head holds copies, so erasing is harmless to it. What remains in cbuf_ is the
    // start of the body or tunnel data, which succeed() forwards.
    cbuf_.erase(0, n);
    if (!httpAuthorized(head->header("Proxy-Authorization"))) {
      ctx_.log.info("from " + peer_ + " rejected: missing or wrong proxy credentials");
      toClient_ =
          "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n"
          "Connection: close\r\nContent-Length: 0\r\n\r\n";
      auto self = shared_from_this();
      asio::async_write(client_, asio::buffer(toClient_),
                        [this, self](boost::system::error_code, std::size_t) { closeAll(); });
      return;
    }
    if (head->method == "CONNECT") {
      mode_ = Mode::HttpConnect;
      // No default port is given, so a CONNECT target without one is refused.
      auto hp = splitHostPort(head->target);
      if (!hp) return refuse(kGeneralFailure, 400, "invalid CONNECT target " + head->target);
      setDestination(hp->first, hp->second);
      return decide();
    }
    mode_ = Mode::HttpForward;
    const std::string& t = head->target;
    if (t.size() < 8 || !equalsNoCase(std::string_view(t).substr(0, 7), "http://"))
      return refuse(kGeneralFailure, 400, "not a proxy request: " + t);
    std::string rest = t.substr(7);
    auto cut = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, cut);
    std::string path = cut == std::string::npos ? "/" : rest.substr(cut);
    if (!path.empty() && path[0] != '/') path = "/" + path;
    if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    auto hp = splitHostPort(authority, 80);
    if (!hp) return refuse(kGeneralFailure, 400, "invalid request target " + t);
    // One request per connection: the origin is asked to close afterwards,
    // so a later request on the client connection cannot go astray.
    forwardHead_ = head->method + " " + path + " " + head->version + "\r\n";
    bool hasHost = false;
    for (const auto& [k, v] : head->headers) {
      // Proxy-Authorization is meant for this proxy and would hand its credentials to the origin.
      // The connection fields are replaced by the single "Connection: close" added below.
      if (equalsNoCase(k, "Proxy-Connection") || equalsNoCase(k, "Proxy-Authorization") ||
          equalsNoCase(k, "Connection") || equalsNoCase(k, "Keep-Alive"))
        continue;
      if (equalsNoCase(k, "Host")) hasHost = true;
      forwardHead_ += k + ": " + v + "\r\n";
    }
    if (!hasHost) forwardHead_ += "Host: " + authority + "\r\n";
    forwardHead_ += "Connection: close\r\n\r\n";
    setDestination(hp->first, hp->second);
    decide();
  });
}

// Normalises the name because domain rules compare it exactly: "Example.COM." becomes
// "example.com". ip_ is set when the host is an IP literal, and later steps use it to tell
// addresses from names.
void Session::setDestination(const std::string& host, uint16_t port) {
  host_ = detail::lower(host);
  if (!host_.empty() && host_.back() == '.') host_.pop_back();
  port_ = port;
  boost::system::error_code ec;
  auto a = ip::make_address(host_, ec);
  if (!ec) ip_ = a;
}

std::string Session::destinationText() const {
  if (ip_ && ip_->is_v6()) return "[" + host_ + "]:" + std::to_string(port_);
  return host_ + ":" + std::to_string(port_);
}

// May run twice for one connection: first without addresses, then from the resolver's handler if a
// rule needs them.
void Session::decide() {
  RouteQuery q;
  q.inboundTag = inbound_.tag;
  if (ip_)
    q.ip = ip_;
  else
    q.domain = host_;
  if (resolved_) q.resolved = &*resolved_;
  RouteDecision d = route(ctx_.cfg, q);
  switch (d.kind) {
    case RouteDecision::Kind::NeedResolve: {
      auto self = shared_from_this();
      resolver_.async_resolve(
          host_, "", [this, self](boost::system::error_code ec, tcp::resolver::results_type results) {
            // Filled in before looking at ec: a failed lookup must leave an empty list, not an
            // unset one, or route() would ask for the same lookup again without end.
            resolved_.emplace();
            if (!ec)
              for (const auto& r : results) resolved_->push_back(r.endpoint().address());
            decide();
          });
      return;
    }
    case RouteDecision::Kind::Reject:
      return drop("rejected by " + d.rule);
    case RouteDecision::Kind::NoOutbound:
      return drop("no outbound configured");
    case RouteDecision::Kind::Outbound:
      return useOutbound(ctx_.cfg.outbounds[d.outbound], d.rule);
  }
}

void Session::useOutbound(const OutboundSpec& out, const std::string& rule) {
  // Points into the configuration's outbounds, which must therefore stay unchanged while the
  // session lives.
  outbound_ = &out;
  rule_ = rule;
  ctx_.log.info("from " + peer_ + " accepted tcp:" + destinationText() + " [" + inbound_.tag + " -> " +
                out.tag + "]");
  switch (out.kind) {
    case OutboundKind::Block:
      return drop("blocked by outbound " + out.tag);
    case OutboundKind::Unsupported:
      ctx_.log.warning("failed to reach " + destinationText() + " through " + out.tag + ": " +
                       out.unsupportedReason);
      return closeAll();
    case OutboundKind::Direct: {
      // Reuse the addresses routing already looked up.
      if (resolved_ && !ip_) {
        if (resolved_->empty()) return refuse(kHostUnreachable, 502, "cannot resolve " + host_);
        std::vector<tcp::endpoint> eps;
        for (const auto& a : *resolved_) eps.emplace_back(a, port_);
        auto self = shared_from_this();
        // async_connect goes through this list while it tries the addresses in turn; the handler
        // shares ownership to keep it alive until then.
        auto list = std::make_shared<std::vector<tcp::endpoint>>(std::move(eps));
        asio::async_connect(
            remote_, *list,
            [this, self, list](boost::system::error_code ec, const tcp::endpoint&) { connected(ec); });
        return;
      }
      auto self = shared_from_this();
      return dial(host_, port_, [this, self](boost::system::error_code ec) { connected(ec); });
    }
    case OutboundKind::Socks:
    case OutboundKind::Http: {
      auto self = shared_from_this();
      // Connects to the upstream proxy, not to the client's destination.
      return dial(out.server, out.port, [this, self](boost::system::error_code ec) { connected(ec); });
    }
  }
}

// Ends a failed hand-shake with a reply in the client's protocol, using whichever of the two codes
// fits mode_, and closes once the write has finished. Not for use after succeed(), where the reply
// would land in the relayed stream.
void Session::refuse(uint8_t socksCode, int httpStatus, const std::string& why) {
  ctx_.log.warning("from " + peer_ + " failed " +
                   (host_.empty() ? std::string("request") : destinationText()) + ": " + why);
  if (mode_ == Mode::Socks) {
    toClient_ = socksReply(socksCode, nullptr);
  } else {
    toClient_ = "HTTP/1.1 " + std::to_string(httpStatus) + " " + statusText(httpStatus) +
                "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  }
  auto self = shared_from_this();
  asio::async_write(client_, asio::buffer(toClient_),
                    [this, self](boost::system::error_code, std::size_t) { closeAll(); });
}

// Closes without sending a reply, in contrast to refuse().
void Session::drop(const std::string& why) {
  ctx_.log.info("from " + peer_ + " closed " +
                (host_.empty() ? std::string("connection") : destinationText()) + ": " + why);
  closeAll();
}

// Runs once remote_ is ready for the client's data. The statistics entry is opened first because
// the byte counts below need handle_.
void Session::succeed() {
  Stats::Connection c;
  c.inboundTag = inbound_.tag;
  c.rule = rule_;
  // The last colon is the one before the port, even for IPv6: "::1:50000" splits into "::1" and
  // 50000.
  auto dot = peer_.rfind(':');
  c.sourceIP = peer_.substr(0, dot);
  if (dot != std::string::npos) c.sourcePort = static_cast<uint16_t>(std::stoi(peer_.substr(dot + 1)));
  if (ip_)
    c.destinationIP = host_;
  else
    c.host = host_;
  c.destinationPort = port_;
  handle_ = ctx_.stats.open(std::move(c), outbound_ ? outbound_->tag : std::string());

  toClient_.clear();
  if (mode_ == Mode::Socks) {
    boost::system::error_code ec;
    auto bound = remote_.local_endpoint(ec);
    toClient_ = socksReply(0, ec ? nullptr : &bound);
  } else if (mode_ == Mode::HttpConnect) {
    toClient_ = "HTTP/1.1 200 Connection established\r\n\r\n";
  }
  // Bytes that arrived with the hand-shakes belong to the relayed stream.
  toRemote_ = (mode_ == Mode::HttpForward ? forwardHead_ : std::string()) + cbuf_;
  cbuf_.clear();
  if (!toRemote_.empty()) ctx_.stats.addUp(*handle_, toRemote_.size());
  // Counted before it joins toClient_, so the proxy's own hand-shake reply stays out of the
  // traffic totals.
  if (!rbuf_.empty()) ctx_.stats.addDown(*handle_, rbuf_.size());
  toClient_ += rbuf_;
  rbuf_.clear();

  auto self = shared_from_this();
  // A direction starts relaying after its first write completes, because two overlapping
  // async_write calls on one socket could mix their bytes.
  auto startUp = [this, self](boost::system::error_code ec, std::size_t) {
    if (ec) return closeAll();
    relay(true);
  };
  auto startDown = [this, self](boost::system::error_code ec, std::size_t) {
    if (ec) return closeAll();
    relay(false);
  };
  if (toRemote_.empty())
    relay(true);
  else
    asio::async_write(remote_, asio::buffer(toRemote_), startUp);
  if (toClient_.empty())
    relay(false);
  else
    asio::async_write(client_, asio::buffer(toClient_), startDown);
}

// Moves data one way, client to remote when up is true. The next read waits for the write to
// finish, so the buffer is not overwritten while in use and a slow receiver slows the sender down.
void Session::relay(bool up) {
  if (closed_) return;
  tcp::socket& from = up ? client_ : remote_;
  auto& buf = up ? upBuf_ : downBuf_;
  auto self = shared_from_this();
  from.async_read_some(asio::buffer(buf), [this, self, up](boost::system::error_code ec, std::size_t n) {
    tcp::socket& to = up ? remote_ : client_;
    if (ec) {
      if (ec != asio::error::eof) return closeAll();
      // Pass the half-close on and keep the other direction going.
      boost::system::error_code ignored;
      to.shutdown(tcp::socket::shutdown_send, ignored);
      // The direction that ends last closes both sockets.
      if (--openDirections_ == 0) closeAll();
      return;
    }
    if (up)
      ctx_.stats.addUp(*handle_, n);
    else
      ctx_.stats.addDown(*handle_, n);
    auto& buf = up ? upBuf_ : downBuf_;
    asio::async_write(to, asio::buffer(buf.data(), n),
                      [this, self, up](boost::system::error_code ec, std::size_t) {
                        if (ec) return closeAll();
                        relay(up);
                      });
  });
}

// May be called repeatedly. Closing the sockets makes pending operations finish with an error, and
// their handlers call this again; closed_ turns those calls into no-ops. The object itself goes
// when the last handler releases it.
void Session::closeAll() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  resolver_.cancel();
  client_.close(ignored);
  remote_.close(ignored);
}

}  // namespace nodeharbor::testcore
