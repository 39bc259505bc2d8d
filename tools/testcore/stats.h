#pragma once
// Byte counts of relayed traffic and the statistics endpoints that report
// them: Xray's GET /debug/vars and sing-box's clash API GET /connections.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config.h"
#include "log.h"
#include "util/json.h"
#include "util/result.h"
#include "util/timefmt.h"

namespace nodeharbor::testcore {

struct ByteCount {
  uint64_t up = 0;    // client to destination
  uint64_t down = 0;  // destination to client
};

// All counters of one core process. Single-threaded: only touched from the
// io_context's thread.
class Stats {
 public:
  struct Connection {
    std::string id;
    std::string inboundTag;
    std::string outboundTag;
    std::string rule;
    std::string sourceIP;
    uint16_t sourcePort = 0;
    std::string host;           // destination domain, empty for an IP destination
    std::string destinationIP;  // destination IP literal, if any
    uint16_t destinationPort = 0;
    TimePoint start;
    ByteCount bytes;
    ByteCount* inbound = nullptr;
    ByteCount* outbound = nullptr;
  };
  using Handle = std::list<Connection>::iterator;

  explicit Stats(const CoreConfig& cfg);

  // A connection that starts relaying; close it when the relay ends.
  Handle open(Connection c, const std::string& outboundTag);
  void close(Handle h) { live_.erase(h); }
  void addUp(Handle h, uint64_t n);
  void addDown(Handle h, uint64_t n);

  // Xray's expvar document, with the counters the document switched on.
  Json xrayVars(const std::vector<std::string>& cmdline) const;
  // The clash API's /connections answer.
  Json clashConnections() const;

 private:
  const CoreConfig& cfg_;
  std::map<std::string, ByteCount> inbound_;
  std::map<std::string, ByteCount> outbound_;
  ByteCount total_;
  std::list<Connection> live_;
};

// Plain HTTP server for the statistics endpoint of the document's dialect.
class StatsServer {
 public:
  StatsServer(boost::asio::io_context& io, const CoreConfig& cfg, const Stats& stats, const Logger& log,
              std::vector<std::string> cmdline);
  // Binds the endpoint and starts accepting; the error names the address.
  Status open();

 private:
  void accept();

  const CoreConfig& cfg_;
  const Stats& stats_;
  const Logger& log_;
  std::vector<std::string> cmdline_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// Answer to one request head on the statistics endpoint: status and body.
struct StatsReply {
  int status = 200;
  std::string body;
};
StatsReply statsReply(const CoreConfig& cfg, const Stats& stats, const std::vector<std::string>& cmdline,
                      const std::string& method, const std::string& target, const std::string* authorization);

}  // namespace nodeharbor::testcore
