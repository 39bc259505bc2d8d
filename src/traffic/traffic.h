#pragma once
// Per-node traffic: byte totals that survive core restarts and program
// restarts (data/traffic.json), per-second rates, connection counts, and the
// traffic document the APIs serve. Counters come from each core's statistics
// endpoint once a second; connection counts from the system's TCP table.
//
// Every operation here expects the caller to hold the application's state
// lock mu, except trafficLoop, which takes it itself, and loadTraffic, which
// runs at start-up.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cores/cores.h"
#include "health/health.h"
#include "platform/tcp_table.h"
#include "settings/store.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/mutex.h"
#include "util/result.h"
#include "util/sync.h"
#include "util/timefmt.h"

namespace nodeharbor {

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
class JsonOut;

inline constexpr const char* kTrafficFile = "traffic.json";

// The record written straight into text (the same text as toJson).
void writeTraffic(JsonOut& w, const Traffic& t);

// What the traffic document shows, copied out under mu so that its text is
// written without it: every node of the settings in their order with its
// id and health, and the rows' order by id (health), and each row's record
// (traffic, in the same order).
struct TrafficSnapshot {
  HealthSnapshot health;
  std::vector<Traffic> traffic;
};

// Where writeTrafficState put each row's records. A repeated id is written
// once: its traffic with its first row, its health with its last.
struct TrafficPlaces {
  std::vector<TextSpan> traffic;
  std::vector<TextSpan> health;
};

// The traffic document of a snapshot (TrafficMeter::writeTrafficState),
// and with places where each row's records are in the text. Needs no lock.
void writeTrafficState(JsonOut& w, const TrafficSnapshot& s, TrafficPlaces* places = nullptr);
std::string trafficText(const TrafficSnapshot& s);

// The traffic records, their file and the sampling of the cores' counters.
class TrafficMeter {
 public:
  // mu guards the records and what is read of settings, cores and health;
  // settings gives the nodes and takes the events; cores are sampled;
  // health gives the summary the document embeds; traffic.json lives in
  // dataDir; shutdown ends the loop; time schedules it and dates the
  // readings.
  TrafficMeter(StateMutex& mu, SettingsStore& settings, const CoreSupervisor& cores,
               const HealthMonitor& health, std::string dataDir, const Signal& shutdown,
               TimeSource& time = realTime());
  ~TrafficMeter();
  TrafficMeter(const TrafficMeter&) = delete;
  TrafficMeter& operator=(const TrafficMeter&) = delete;

  using Records = std::map<std::string, Traffic, std::less<>>;

  // Node id -> counters. Records of deleted nodes stay (and are saved).
  // Only added to, and replaced whole by loadTraffic: the loop keeps each
  // node's place in it from second to second.
  const Records& records() const REQUIRES(stateLock) { return records_; }
  // When the loop last wrote data/traffic.json; zero at start.
  TimePoint saved GUARDED_BY(stateLock){};
  // The one client of every statistics request (its own lock; not mu).
  MetricsClient& metrics() { return *metrics_; }

  // Replaces the counters by those in data/traffic.json (none when the file
  // is missing). Null entries are dropped; rates, connection counts and
  // flags start at zero. Error: the read error, or "流量记录无法读取，已保留原文件："
  // and the decoder's text (the file is left as it is). Start-up only.
  Status loadTraffic() REQUIRES(stateLock);
  // Writes every record to data/traffic.json. Error: the write error.
  Status saveTraffic() REQUIRES(stateLock);

  // The node's record, created (since = now) when missing.
  Traffic& trafficFor(const std::string& id) REQUIRES(stateLock);

  // Reads the counters of one running core and folds them into its nodes'
  // records, with the connection counts of its process. Nothing when the
  // key has no live core or no statistics port. Also called right before a
  // core is stopped, so that its last reading counts.
  void sampleTrafficKey(const std::string& key) REQUIRES(stateLock);
  // sampleTrafficKey for every core, then zero rates and connections for
  // every node that is not running.
  void sampleTraffic() REQUIRES(stateLock);
  // Samples once a second and saves at most every 10 s ("流量保存失败：" event
  // on a failed write) until shutdown closes. Takes mu only to copy what a
  // sample needs and to fold the readings in: the statistics requests, the
  // TCP table and the file are read and written without it.
  void trafficLoop() EXCLUDES(stateLock);
  // The loop's finished samples so far (tests wait for one to have ended).
  const TickCount& samples() const { return samples_; }
  // The last sample and save at shutdown.
  void finalTrafficSample() REQUIRES(stateLock);

  // The traffic document: every node of the settings with its record, the
  // totals, the health summary and the fixed scope texts; keys ascending.
  // Written straight into text, since it is served every few seconds and
  // holds a record per node.
  void writeTrafficState(JsonOut& w) REQUIRES(stateLock);
  // Its compact text, and the same as a tree.
  std::string trafficText() REQUIRES(stateLock);
  OrderedJson trafficState() REQUIRES(stateLock);
  // What the document shows, into s (its storage reused); creates the
  // missing records as trafficFor does.
  void copyTraffic(TrafficSnapshot& s) REQUIRES(stateLock);

 private:
  struct CoreReading;
  struct FileText {
    uint64_t serial = 0;
    std::string text;
  };

  // What a reading of the key's core needs, when it has a live core and a
  // statistics port. Caller holds mu.
  std::optional<CoreReading> readingFor(const std::string& key) const REQUIRES(stateLock);
  // readingFor every registered core. Caller holds mu.
  std::vector<CoreReading> readings() const REQUIRES(stateLock);

  // The ports of the nodes served by the shared Xray core, into its
  // reading. Caller holds mu.
  void addXrayPorts(std::vector<CoreReading>& readings) const REQUIRES(stateLock);
  // Asks the core's statistics endpoint. Needs no lock.
  void readCounters(CoreReading& r);
  // Reads every core and then the TCP table once for all of them. Needs
  // no lock.
  void readAll(std::vector<CoreReading>& readings);
  // Folds a reading in unless its core is no longer the one registered
  // under the key. Caller holds mu.
  void fold(const CoreReading& r) REQUIRES(stateLock);
  // Zero rates and connections for every node that is not running. Caller
  // holds mu.
  void clearStopped() REQUIRES(stateLock);
  // The record of every node of the settings, in their order (created as
  // trafficFor does). Looked up again only where the node at a place is
  // not the one of the last call, since the loop asks every second and a
  // lookup per node costs more than the rest of an idle sample. Caller
  // holds mu.
  const std::vector<Traffic*>& nodeRecords() REQUIRES(stateLock);
  // One sample of the loop with its save when due; written is the digest
  // of the records last written. False when shutdown closed meanwhile.
  bool loopSample(uint64_t& written) EXCLUDES(stateLock);
  // A digest of every record's written fields, to tell a file text that
  // would be the same as the last one written. Caller holds mu.
  uint64_t recordsDigest() const REQUIRES(stateLock);
  // The file's text, numbered in the order texts are made. Caller holds mu.
  FileText fileText() REQUIRES(stateLock);
  // Writes a text unless a later one has been written already. Needs no mu.
  Status writeFile(const FileText& file) EXCLUDES(fileMu_);

  Records records_ GUARDED_BY(stateLock);
  StateMutex& mu_;
  SettingsStore& settings_;
  const CoreSupervisor& cores_;
  const HealthMonitor& health_;
  const std::string dataDir_;
  const Signal& shutdown_;
  TimeSource& time_;
  TickCount samples_;
  std::unique_ptr<MetricsClient> metrics_;
  uint64_t textSerial_ GUARDED_BY(stateLock) = 0;
  // nodeRecords: per node, where its record is in records_ (whose elements
  // stay in place, since records are only ever added).
  std::vector<Records::iterator> nodeRecordPlaces_ GUARDED_BY(stateLock);
  std::vector<Traffic*> nodeRecords_ GUARDED_BY(stateLock);
  // The nodes' order by id at the last copyTraffic, mostly still right.
  std::vector<uint32_t> byId_ GUARDED_BY(stateLock);
  std::vector<uint8_t> repeated_ GUARDED_BY(stateLock);
  // Serialises writes of the file; taken after mu when both are held.
  Mutex fileMu_;
  uint64_t writtenSerial_ GUARDED_BY(fileMu_) = 0;
};

}  // namespace nodeharbor
