#pragma once
// Private to src/traffic: the statistics client and the two documents it
// reads (Xray's expvar document and sing-box's clash API /connections).
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace nodeharbor {

// One HTTP client for every statistics request: no proxy, 0.7 s per request,
// connections kept open between requests. Its own mutex serialises callers.
class MetricsClient {
 public:
  static constexpr std::chrono::milliseconds kTimeout{700};
  static constexpr std::size_t kBodyLimit = 8u << 20;  // 8 MiB

  MetricsClient();
  ~MetricsClient();
  MetricsClient(const MetricsClient&) = delete;
  MetricsClient& operator=(const MetricsClient&) = delete;

  // GETs url (with "Authorization: Bearer <secret>" when secret is not
  // empty) and reads one JSON value from the first 8 MiB of a 200 answer.
  // Errors: the transport's text, "metrics HTTP %d" for another status, the
  // parser's text.
  Result<Json> get(const std::string& url, const std::string& secret);

  // How many connections may stay open (one per core is enough, since
  // requests are made one at a time; at least 2).
  void keepConnections(std::size_t n);

 private:
  struct Impl;
  std::mutex mu_;
  std::unique_ptr<Impl> impl_;
};

namespace traffic_detail {

struct LinkCounters {
  uint64_t uplink = 0;
  uint64_t downlink = 0;
};

// Xray's /debug/vars: stats.inbound.<tag>.{uplink, downlink}.
struct XrayVars {
  std::map<std::string, LinkCounters> inbound;
};

// sing-box's /connections: the cumulative totals.
struct SingBoxTotals {
  uint64_t uploadTotal = 0;
  uint64_t downloadTotal = 0;
};

// The first JSON value of an answer's body; what follows it is not read.
// Error: the parser's text.
Result<Json> parseOneValue(const std::string& text);

// Fill the record from the document as far as it can be read; the error is
// the first value of the wrong type.
Status decodeMetrics(const Json& doc, XrayVars& out);
Status decodeMetrics(const Json& doc, SingBoxTotals& out);

}  // namespace traffic_detail

// GET url and decode the answer into target. A transport, status or syntax
// error leaves target as it was; a type error leaves it partly filled.
template <class Target>
Status metricsJSON(MetricsClient& client, const std::string& url, const std::string& secret, Target& target) {
  auto doc = client.get(url, secret);
  if (!doc) return fail(doc.error());
  return traffic_detail::decodeMetrics(*doc, target);
}

}  // namespace nodeharbor
