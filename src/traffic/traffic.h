#pragma once
// Per-node traffic: byte totals that survive core restarts and program
// restarts (data/traffic.json), per-second rates, connection counts, and the
// traffic document the APIs serve. Counters come from each core's statistics
// endpoint once a second; connection counts from the system's TCP table.
//
// Every operation here expects the caller to hold App::mu, except
// trafficLoop, which takes it itself.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "util/json.h"
#include "util/result.h"
#include "util/timefmt.h"

namespace nodeharbor {

class App;

struct Traffic {
  uint64_t uploaded = 0;                  // "uploadedBytes": sent by clients, over all core runs
  uint64_t downloaded = 0;                // "downloadedBytes": returned to them
  double uploadRate = 0;                  // "uploadBytesPerSecond" over the last interval
  double downloadRate = 0;                // "downloadBytesPerSecond"
  int64_t connections = 0;                // established TCP connections on the node's port
  bool available = false;                 // the last sample read this node from a running core
  bool connectionCountAvailable = false;  // the TCP table was read (or the node is stopped)
  TimePoint updatedAt{};                  // when counters were last folded in; zero when never
  TimePoint since{};                      // start of the totals

  // Not written: the raw counters last read and the serial of the core
  // instance that gave them (0: none yet).
  uint64_t rawUp = 0;
  uint64_t rawDown = 0;
  uint64_t core = 0;

  // Folds one reading of a core's raw counters in. A first reading from a
  // core instance, or a counter below the previous one, counts whole; rates
  // are given only for a second reading of the same instance less than 10 s
  // after the previous one.
  void record(uint64_t coreSerial, uint64_t up, uint64_t down, TimePoint now);
};

// The record in field order, rates in the shortest round-trip form.
OrderedJson toJson(const Traffic& t);
// Reads a stored record; keys are matched without regard to letter case,
// unknown keys are ignored and null leaves a field as it is. Error: the
// first value of the wrong type.
Status fromJson(const Json& j, Traffic& t);

class MetricsClient;

// The traffic state App holds (App::traffic), guarded by App::mu.
class TrafficMeter {
 public:
  TrafficMeter();
  ~TrafficMeter();
  TrafficMeter(const TrafficMeter&) = delete;
  TrafficMeter& operator=(const TrafficMeter&) = delete;

  // Node id -> counters. Records of deleted nodes stay (and are saved).
  std::map<std::string, Traffic, std::less<>> records;
  // When data/traffic.json was last written; zero at start.
  TimePoint saved{};
  // The one client of every statistics request.
  MetricsClient& metrics() { return *metrics_; }

 private:
  std::unique_ptr<MetricsClient> metrics_;
};

inline constexpr const char* kTrafficFile = "traffic.json";

// Replaces the counters by those in data/traffic.json (none when the file is
// missing). Null entries are dropped; rates, connection counts and flags
// start at zero. Error: the read error, or "流量记录无法读取，已保留原文件：" and
// the decoder's text (the file is left as it is). Start-up only.
Status loadTraffic(App& app);
// Writes every record to data/traffic.json. Error: the write error.
Status saveTraffic(App& app);

// The node's record, created (since = now) when missing.
Traffic& trafficFor(App& app, const std::string& id);

// Reads the counters of one running core and folds them into its nodes'
// records, with the connection counts of its process. Nothing when the key
// has no live core or no statistics port. Also called right before a core
// is stopped, so that its last reading counts.
void sampleTrafficKey(App& app, const std::string& key);
// sampleTrafficKey for every core, then zero rates and connections for every
// node that is not running.
void sampleTraffic(App& app);
// Samples once a second and saves at most every 10 s ("流量保存失败：" event on
// a failed write) until App::shutdown closes. Takes App::mu for each sample.
void trafficLoop(App& app);

class JsonOut;

// The record written straight into text (the same text as toJson).
void writeTraffic(JsonOut& w, const Traffic& t);

// The traffic document: every node of the settings with its record, the
// totals, the health summary and the fixed scope texts; keys ascending.
// Written straight into text, since it is served every few seconds and
// holds a record per node.
void writeTrafficState(App& app, JsonOut& w);
// Its compact text, and the same as a tree.
std::string trafficText(App& app);
OrderedJson trafficState(App& app);

}  // namespace nodeharbor
