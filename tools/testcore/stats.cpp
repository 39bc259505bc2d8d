/*
 * Keeps byte counts of relayed traffic and reports them as JSON over a small HTTP server. A
 * relayed connection enters through open(), which hands back a handle; addUp() and addDown() then
 * credit bytes through it until close() erases the entry. On the reporting side the server accepts
 * sockets and gives each to a StatsSession, which reads one request head at a time, has
 * statsReply() build the answer and writes it before reading again. Sessions read the live
 * counters without locks, so relaying and reporting have to run on the same io_context thread.
 */
#include "stats.h"

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>

#include "httphead.h"
#include "platform/local_time.h"
#include "util/crypto.h"

namespace nodeharbor::testcore {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Stats::Stats(const CoreConfig& cfg) : cfg_(cfg) {
  // Xray registers a counter for every tagged inbound at start, so the
  // statistics list each inbound from the beginning, at zero.
  for (const auto& in : cfg.inbounds)
    if (!in.tag.empty()) inbound_[in.tag];
  // Indexing the map is enough to create a zeroed counter. Outbounds that share a tag also share
  // one counter, and untagged ones get none.
  for (const auto& out : cfg.outbounds)
    if (!out.tag.empty()) outbound_[out.tag];
}

// Binds the connection to its tag counters once, so that later byte updates need no map lookup.
// The pointers stay valid because std::map does not move its nodes when other tags are inserted.
// An empty tag leaves a null pointer, which addUp() and addDown() test for.
Stats::Handle Stats::open(Connection c, const std::string& outboundTag) {
  c.id = newID();
  c.outboundTag = outboundTag;
  c.start = Clock::now();
  c.inbound = c.inboundTag.empty() ? nullptr : &inbound_[c.inboundTag];
  c.outbound = outboundTag.empty() ? nullptr : &outbound_[outboundTag];
  // A std::list keeps its iterators valid while other connections come and go, so the returned
  // handle is good until close() erases this very entry.
  live_.push_back(std::move(c));
  return std::prev(live_.end());
}

// Credits the same bytes to up to four tallies: 100 bytes on a connection with both tags raise the
// connection, the total, the inbound and the outbound by 100 each. Closing the connection discards
// only its own tally.
void Stats::addUp(Handle h, uint64_t n) {
  h->bytes.up += n;
  total_.up += n;
  if (h->inbound) h->inbound->up += n;
  if (h->outbound) h->outbound->up += n;
}

void Stats::addDown(Handle h, uint64_t n) {
  h->bytes.down += n;
  total_.down += n;
  if (h->inbound) h->inbound->down += n;
  if (h->outbound) h->outbound->down += n;
}

Json Stats::xrayVars(const std::vector<std::string>& cmdline) const {
  Json inbound = Json::object();
  Json outbound = Json::object();
  const auto& s = cfg_.stats;
  // Writes only the directions that are switched on: with uplink alone, a tag holding up 10 and
  // down 20 becomes {"uplink": 10}. With both off, the group stays an empty object.
  auto group = [](const std::map<std::string, ByteCount>& counters, bool up, bool down, Json& out) {
    if (!up && !down) return;
    for (const auto& [tag, c] : counters) {
      Json entry = Json::object();
      if (up) entry["uplink"] = c.up;
      if (down) entry["downlink"] = c.down;
      out[tag] = std::move(entry);
    }
  };
  // Without a "stats" object Xray keeps no counters at all.
  if (s.statsObject) {
    group(inbound_, s.inboundUplink, s.inboundDownlink, inbound);
    group(outbound_, s.outboundUplink, s.outboundDownlink, outbound);
  }
  Json doc = Json::object();
  doc["cmdline"] = cmdline;
  // Both groups appear even when nothing was counted, so a reader finds the same keys whatever the
  // configuration.
  doc["stats"] = {
      {"inbound", std::move(inbound)}, {"outbound", std::move(outbound)}, {"user", Json::object()}};
  return doc;
}

// Lists only the connections still open, while the two totals also include those already closed;
// the sum over the list can therefore be lower than the totals.
Json Stats::clashConnections() const {
  Json list = Json::array();
  for (const auto& c : live_) {
    Json meta = {{"network", "tcp"},
                 {"type", "mixed/" + c.inboundTag},
                 {"sourceIP", c.sourceIP},
                 {"sourcePort", std::to_string(c.sourcePort)},
                 {"destinationIP", c.destinationIP},
                 {"destinationPort", std::to_string(c.destinationPort)},
                 {"host", c.host},
                 {"dnsMode", "normal"},
                 {"processPath", ""}};
    list.push_back({{"id", c.id},
                    {"metadata", std::move(meta)},
                    {"upload", c.bytes.up},
                    {"download", c.bytes.down},
                    {"start", rfc3339(c.start)},
                    {"chains", Json::array({c.outboundTag})},
                    {"rule", c.rule},
                    {"rulePayload", ""}});
  }
  return {{"downloadTotal", total_.down},
          {"uploadTotal", total_.up},
          {"connections", std::move(list)},
          {"memory", 0}};
}

// The order of the checks decides which error wins. In the Xray dialect the path comes first, so
// POST /foo gives 404; in the other the secret comes first, then the method, so POST /foo with a
// valid secret gives 405.
StatsReply statsReply(const CoreConfig& cfg, const Stats& stats, const std::vector<std::string>& cmdline,
                      const std::string& method, const std::string& target,
                      const std::string* authorization) {
  // Without a question mark find() returns npos and substr() keeps the whole target;
  // "/connections?x=1" is cut to "/connections".
  std::string path = target.substr(0, target.find('?'));
  if (cfg.dialect == Dialect::Xray) {
    if (path != "/debug/vars") return {404, "404 page not found\n"};
    if (method != "GET" && method != "HEAD") return {405, "Method Not Allowed\n"};
    return {200, dumpJSON(stats.xrayVars(cmdline)) + "\n"};
  }
  if (!cfg.stats.secret.empty()) {
    std::string expected = "Bearer " + cfg.stats.secret;
    // The null test has to come first, because a request without the header arrives here as a null
    // pointer.
    if (!authorization || !constantTimeEquals(*authorization, expected))
      return {401, R"({"message":"Unauthorized"})"};
  }
  if (method != "GET") return {405, R"({"message":"Method Not Allowed"})"};
  if (path == "/connections") return {200, dumpJSON(stats.clashConnections())};
  if (path == "/version") return {200, R"({"meta":true,"premium":true,"version":"sing-box"})"};
  if (path == "/") return {200, R"({"hello":"clash"})"};
  return {404, R"({"message":"Resource not found"})"};
}

namespace {

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Error";
  }
}

// One keep-alive connection to the statistics endpoint.
class StatsSession : public std::enable_shared_from_this<StatsSession> {
 public:
  // Holds references to the configuration, the counters and the server's own command line, so all
  // three must outlive every session.
  StatsSession(tcp::socket socket, const CoreConfig& cfg, const Stats& stats,
               const std::vector<std::string>& cmdline)
      : socket_(std::move(socket)), cfg_(cfg), stats_(stats), cmdline_(cmdline) {}

  // Looks in the buffer before touching the socket, so a request that arrived together with the
  // previous one is answered without waiting for more data.
  void read() {
    if (std::size_t n = headLength(buf_); n > 0) return handle(n);
    if (buf_.size() > 64 * 1024) return;  // oversized head: drop the connection
    // The captured pointer keeps the session, and with it chunk_, alive during the read. A handler
    // that returns without starting new work releases it, and the socket closes with the session.
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(chunk_), [this, self](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      buf_.append(chunk_.data(), n);
      read();
    });
  }

 private:
  void handle(std::size_t n) {
    auto head = parseRequestHead(std::string_view(buf_).substr(0, n));
    // Removes just this head; bytes after it remain for the next read().
    buf_.erase(0, n);
    StatsReply reply{400, "bad request\n"};
    bool keepAlive = false;
    if (head) {
      reply = statsReply(cfg_, stats_, cmdline_, head->method, head->target, head->header("Authorization"));
      const std::string* conn = head->header("Connection");
      // HTTP/1.1 stays open unless the client sends "close"; any other version closes unless it
      // sends "keep-alive".
      keepAlive = head->version == "HTTP/1.1" ? !(conn && equalsNoCase(*conn, "close"))
                                              : (conn && equalsNoCase(*conn, "keep-alive"));
    }
    bool json = !reply.body.empty() && (reply.body.front() == '{');
    out_ = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    out_ += json ? "Content-Type: application/json\r\n" : "Content-Type: text/plain; charset=utf-8\r\n";
    out_ += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (!keepAlive) out_ += "Connection: close\r\n";
    out_ += "\r\n";
    // A HEAD answer still carries the Content-Length of the body it leaves out.
    if (!head || head->method != "HEAD") out_ += reply.body;
    auto self = shared_from_this();
    // out_ is a member because the buffer must stay unchanged until the write completes; the next
    // request is handled only after that.
    asio::async_write(socket_, asio::buffer(out_),
                      [this, self, keepAlive](boost::system::error_code ec, std::size_t) {
                        if (ec) return;
                        if (keepAlive) return read();
                        boost::system::error_code ignored;
                        socket_.shutdown(tcp::socket::shutdown_both, ignored);
                      });
  }

  tcp::socket socket_;
  const CoreConfig& cfg_;
  const Stats& stats_;
  const std::vector<std::string>& cmdline_;
  std::array<char, 4096> chunk_{};
  std::string buf_;
  std::string out_;
};

}  // namespace

StatsServer::StatsServer(asio::io_context& io, const CoreConfig& cfg, const Stats& stats, const Logger& log,
                         std::vector<std::string> cmdline)
    : cfg_(cfg), stats_(stats), log_(log), cmdline_(std::move(cmdline)), acceptor_(io) {}

// Each step runs only if the one before succeeded, so ec still holds the first failure at the end.
// The reuse option has to be set before bind() to have an effect.
Status StatsServer::open() {
  tcp::endpoint ep(cfg_.stats.address, cfg_.stats.port);
  std::string where = "statistics endpoint " + ep.address().to_string() + ":" + std::to_string(ep.port());
  boost::system::error_code ec;
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("failed to listen on " + where + ": " + ec.message());
  log_.info("listening on " + where);
  accept();
  return {};
}

void StatsServer::accept() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
    // An aborted accept means the acceptor was closed, possibly along with the server, so the
    // handler returns without touching a member. Other errors skip one client and keep the loop
    // going.
    if (ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<StatsSession>(std::move(socket), cfg_, stats_, cmdline_)->read();
    accept();
  });
}

}  // namespace nodeharbor::testcore
