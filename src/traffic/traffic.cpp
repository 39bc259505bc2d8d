// Traffic records, their file and the traffic document.
#include "traffic/traffic.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <vector>

#include "health/health.h"
#include "platform/fs.h"
#include "platform/local_time.h"
#include "traffic/decode.h"
#include "traffic/metrics.h"
#include "util/json_out.h"

namespace nodeharbor {

using namespace std::literals;

using traffic_detail::Decoder;
using traffic_detail::sameMember;

namespace {

constexpr const char* kConnectionScope =
    "established inbound TCP connections (including SOCKS UDP control TCP); UDP flows are not counted";
constexpr const char* kTrafficScope =
    "per local inbound; upload/download include bypassed traffic, exclude outer tunnel overhead";

}  // namespace

void Traffic::record(uint64_t coreSerial, uint64_t up, uint64_t down, TimePoint now) {
  const double elapsed = std::chrono::duration<double>(now - updatedAt).count();
  const bool same = coreSerial == core;
  uint64_t upDelta = up;
  uint64_t downDelta = down;
  if (same) {
    // A counter below the last reading restarted; what it holds is new.
    if (up >= rawUp) upDelta = up - rawUp;
    if (down >= rawDown) downDelta = down - rawDown;
  }
  uploaded += upDelta;  // unsigned: wraps at 2^64
  downloaded += downDelta;
  uploadRate = 0;
  downloadRate = 0;
  if (same && elapsed > 0 && elapsed < 10) {
    uploadRate = static_cast<double>(upDelta) / elapsed;
    downloadRate = static_cast<double>(downDelta) / elapsed;
  }
  rawUp = up;
  rawDown = down;
  core = coreSerial;
  updatedAt = now;
  available = true;
}

OrderedJson toJson(const Traffic& t) {
  OrderedJson j = OrderedJson::object();
  auto& m = static_cast<OrderedJson::object_t::Container&>(j.get_ref<OrderedJson::object_t&>());
  m.reserve(9);
  m.emplace_back("uploadedBytes", t.uploaded);
  m.emplace_back("downloadedBytes", t.downloaded);
  m.emplace_back("uploadBytesPerSecond", t.uploadRate);
  m.emplace_back("downloadBytesPerSecond", t.downloadRate);
  m.emplace_back("connections", t.connections);
  m.emplace_back("available", t.available);
  m.emplace_back("connectionCountAvailable", t.connectionCountAvailable);
  m.emplace_back("updatedAt", rfc3339(t.updatedAt));
  m.emplace_back("since", rfc3339(t.since));
  return j;
}

Status fromJson(const Json& j, Traffic& t) {
  Decoder d;
  if (!d.expectObject(j, "Traffic")) return d.status();
  for (const auto& [key, v] : j.items()) {
    if (sameMember(key, "uploadedBytes")) {
      d.readUnsigned(v, t.uploaded, "uploadedBytes");
    } else if (sameMember(key, "downloadedBytes")) {
      d.readUnsigned(v, t.downloaded, "downloadedBytes");
    } else if (sameMember(key, "uploadBytesPerSecond")) {
      d.readFloat(v, t.uploadRate, "uploadBytesPerSecond");
    } else if (sameMember(key, "downloadBytesPerSecond")) {
      d.readFloat(v, t.downloadRate, "downloadBytesPerSecond");
    } else if (sameMember(key, "connections")) {
      d.readInteger(v, t.connections, "connections");
    } else if (sameMember(key, "available")) {
      d.readBool(v, t.available, "available");
    } else if (sameMember(key, "connectionCountAvailable")) {
      d.readBool(v, t.connectionCountAvailable, "connectionCountAvailable");
    } else if (sameMember(key, "updatedAt")) {
      d.readTime(v, t.updatedAt, "updatedAt");
    } else if (sameMember(key, "since")) {
      d.readTime(v, t.since, "since");
    }
  }
  return d.status();
}

TrafficMeter::TrafficMeter(StateMutex& mu, SettingsStore& settings, const CoreSupervisor& cores,
                           const HealthMonitor& health, std::string dataDir, const Signal& shutdown,
                           TimeSource& time)
    : mu_(mu),
      settings_(settings),
      cores_(cores),
      health_(health),
      dataDir_(std::move(dataDir)),
      shutdown_(shutdown),
      time_(time),
      metrics_(std::make_unique<MetricsClient>()) {}

TrafficMeter::~TrafficMeter() = default;

Status TrafficMeter::loadTraffic() {
  records_.clear();
  nodeRecordPlaces_.clear();  // they pointed into the records just dropped
  const std::string path = joinPath(dataDir_, kTrafficFile);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return {};
  auto text = readFile(path);
  if (!text) return fail(text.error());
  const std::string prefix = "流量记录无法读取，已保留原文件：";
  auto parsed = parseJSON(*text);
  if (!parsed) return fail(prefix + parsed.error().message);
  if (parsed->is_null()) return {};
  if (!parsed->is_object())
    return fail(prefix + "json: cannot unmarshal " + std::string(parsed->type_name()) +
                " into a map of traffic records");
  for (const auto& [id, value] : parsed->items()) {
    if (value.is_null()) continue;
    Traffic t;
    if (auto r = fromJson(value, t); !r) return fail(prefix + r.error().message);
    // Only the totals and their times carry over; the rest describes a
    // sample of the previous run.
    t.uploadRate = 0;
    t.downloadRate = 0;
    t.connections = 0;
    t.available = false;
    t.connectionCountAvailable = false;
    records_.insert_or_assign(id, t);
  }
  return {};
}

TrafficMeter::FileText TrafficMeter::fileText() {
  // Written as text and then indented: the same bytes as a tree of every
  // record would give, at a fraction of the work under mu.
  const ZoneHeld zone;
  std::string compact;
  compact.reserve(2 + records_.size() * 340);
  JsonOut w(compact);
  w.beginObject();
  // The map iterates in ascending byte order of the ids, as the file wants.
  for (const auto& [id, t] : records_) {
    w.key(id);
    writeTraffic(w, t);
  }
  w.endObject();
  FileText file{++textSerial_, {}};
  file.text.reserve(compact.size() + records_.size() * 120);
  appendIndentedJSON(file.text, compact, 2, 0);
  return file;
}

Status TrafficMeter::writeFile(const FileText& file) {
  MutexLock l(fileMu_);
  // A text made earlier than the one on disk would bring older totals back
  // (the loop writes without mu, so the final save may have come first).
  if (file.serial <= writtenSerial_) return {};
  writtenSerial_ = file.serial;
  return writeFileAtomic(joinPath(dataDir_, kTrafficFile), file.text);
}

Status TrafficMeter::saveTraffic() { return writeFile(fileText()); }

Traffic& TrafficMeter::trafficFor(const std::string& id) {
  auto it = records_.find(id);
  if (it == records_.end()) {
    Traffic t;
    t.since = time_.wallNow();
    it = records_.emplace(id, t).first;
  }
  return it->second;
}

void writeTraffic(JsonOut& w, const Traffic& t) {
  // Written as one piece: it is repeated for every node of the documents.
  ShortText<512> r;
  r.literal("{\"uploadedBytes\":").integer(t.uploaded);
  r.literal(",\"downloadedBytes\":").integer(t.downloaded);
  r.literal(",\"uploadBytesPerSecond\":").number(t.uploadRate);
  r.literal(",\"downloadBytesPerSecond\":").number(t.downloadRate);
  r.literal(",\"connections\":").integer(t.connections);
  if (t.available) {
    r.literal(",\"available\":true");
  } else {
    r.literal(",\"available\":false");
  }
  if (t.connectionCountAvailable) {
    r.literal(",\"connectionCountAvailable\":true,\"updatedAt\":");
  } else {
    r.literal(",\"connectionCountAvailable\":false,\"updatedAt\":");
  }
  r.advance(writeRFC3339JSON(r.at(), t.updatedAt));
  r.literal(",\"since\":");
  r.advance(writeRFC3339JSON(r.at(), t.since));
  r.literal("}");
  r.appendTo(w.rawValue());
}

void TrafficMeter::copyTraffic(TrafficSnapshot& s) {
  const std::vector<Node>& nodes = settings_.cfg.nodes;
  health_.copyHealth(s.health);
  orderById(nodes, byId_, repeated_);
  s.health.byId = byId_;
  s.health.repeated = repeated_;
  // The places the loop keeps from second to second: no lookup per node.
  const std::vector<Traffic*>& places = nodeRecords();
  s.traffic.clear();
  s.traffic.reserve(nodes.size());
  for (const Traffic* t : places) s.traffic.push_back(*t);
}

void writeTrafficState(JsonOut& w, const TrafficSnapshot& s, TrafficPlaces* places) {
  uint64_t uploaded = 0, downloaded = 0;
  double uploadRate = 0, downloadRate = 0;
  int64_t connections = 0;
  // Summed in the settings' order, as the totals always were.
  for (const Traffic& t : s.traffic) {
    uploaded += t.uploaded;
    downloaded += t.downloaded;
    uploadRate += t.uploadRate;
    downloadRate += t.downloadRate;
    connections += t.connections;
  }
  const ZoneHeld zone;
  w.beginObject();
  w.member("connectionScope", kConnectionScope);
  w.member("connections", connections);
  w.member("downloadBytesPerSecond", downloadRate);
  w.member("downloadedBytes", downloaded);
  w.key("health");
  writeHealthState(w, s.health, places ? &places->health : nullptr);
  if (places) places->traffic.assign(s.health.rows.size(), TextSpan{});
  w.key("nodes").beginObject();
  const std::vector<uint32_t>& byId = s.health.byId;
  for (size_t k = 0; k < byId.size(); ++k) {
    const uint32_t i = byId[k];
    if (s.health.repeated[k]) continue;  // one entry per id
    const size_t begin = w.key(s.health.id(i)).size();
    writeTraffic(w, s.traffic[i]);
    if (places) places->traffic[i] = {begin, w.size()};
  }
  w.endObject();
  w.member("sampleIntervalSeconds", 1);
  w.member("trafficScope", kTrafficScope);
  w.member("uploadBytesPerSecond", uploadRate);
  w.member("uploadedBytes", uploaded);
  w.endObject();
}

std::string trafficText(const TrafficSnapshot& s) {
  std::string out;
  out.reserve(512 + s.traffic.size() * 400);
  JsonOut w(out);
  writeTrafficState(w, s);
  return out;
}

void TrafficMeter::writeTrafficState(JsonOut& w) {
  TrafficSnapshot s;
  copyTraffic(s);
  nodeharbor::writeTrafficState(w, s);
}

std::string TrafficMeter::trafficText() {
  TrafficSnapshot s;
  copyTraffic(s);
  return nodeharbor::trafficText(s);
}

OrderedJson TrafficMeter::trafficState() {
  auto tree = parseOrderedJSON(trafficText());
  return tree ? std::move(*tree) : OrderedJson::object();
}

}  // namespace nodeharbor
