// Traffic records: folding raw counters in, their JSON form, the file and
// the traffic document.
#include "traffic/traffic.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/fs.h"
#include "platform/local_time.h"
#include "ports.h"
#include "program_state.h"
#include "temp_dir.h"

namespace nodeharbor {
namespace {

// The traffic meter with what it reads: plain settings, a supervisor with no
// core, and the health monitor whose summary the document embeds.
struct Meter : test::ProgramState {
  using ProgramState::ProgramState;

  // Members are built in this order and destroyed in reverse. Each takes references to objects
  // made before it, in the base or above, so moving one up would hand out a reference to an object
  // not yet built.
  CoreUpdater updater{mu, settings, host, cores, shutdown, {}};
  HealthMonitor health{mu, settings, cores, updater, host, shutdown};
  TrafficMeter traffic{mu, settings, cores, health, host.dataDir(), shutdown};
};

using namespace std::chrono_literals;

// A fixed instant plus an offset, so results do not depend on when the test runs. It lies far from
// the default TimePoint{}, which marks a time not set, and fractions are cut to the clock's tick.
TimePoint at(double seconds) {
  return TimePoint{} + std::chrono::hours(24 * 365 * 55) +
         std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

TEST(TrafficRecord, FoldsRawCountersIntoTotalsAndRates) {
  struct Case {
    const char* name;
    // The reading already in the record: the number of the core it came from and that core's raw
    // counters. A core of 0 means there has been no reading.
    uint64_t storedCore, rawUp, rawDown;
    uint64_t uploaded;  // before
    double since;       // seconds since the stored reading
    uint64_t core, up, down;
    uint64_t wantUploaded, wantDownloaded;
    double wantUpRate, wantDownRate;
  };
  const uint64_t max = UINT64_MAX;
  // A raw value from another core, or one below the stored value, counts whole; otherwise the
  // difference counts. Each direction is judged alone: with 1000 and 500 stored, a reading of 300
  // and 700 adds 300 up and 200 down. Rates divide by the gap, 2000 bytes over 2 seconds giving
  // 1000, but are 0 after a change of core or a gap of 10 seconds. In the wrap case, max - 5 + 10
  // passes 2 to the 64 and leaves 4.
  const Case cases[] = {
      {"first_reading_ever_counts_whole", 0, 0, 0, 0, 1, 7, 1000, 500, 1000, 500, 0, 0},
      {"first_reading_of_a_new_instance_counts_whole", 7, 5000, 4000, 9000, 1, 8, 100, 50, 9100, 50, 0, 0},
      {"same_instance_adds_the_difference", 7, 1000, 500, 1000, 2, 7, 3000, 1500, 3000, 1000, 1000, 500},
      {"lower_raw_value_counts_whole", 7, 1000, 500, 1000, 1, 7, 300, 700, 1300, 200, 300, 200},
      {"gap_of_ten_seconds_gives_no_rate", 7, 1000, 500, 1000, 10, 7, 2000, 600, 2000, 100, 0, 0},
      {"gap_just_below_ten_seconds_has_a_rate", 7, 1000, 500, 1000, 8, 7, 2000, 500, 2000, 0, 125, 0},
      {"unchanged_counters_give_zero", 7, 1000, 500, 1000, 1, 7, 1000, 500, 1000, 0, 0, 0},
      {"totals_wrap_at_two_to_the_64", 7, 10, 0, max - 5, 1, 7, 20, 0, 4, 0, 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Traffic t;
    t.core = c.storedCore;
    t.rawUp = c.rawUp;
    t.rawDown = c.rawDown;
    t.uploaded = c.uploaded;
    // Starting from zero makes the expected download total equal to what this one reading adds.
    t.downloaded = 0;
    t.updatedAt = c.storedCore ? at(100) : TimePoint{};
    // Values no case expects, so a rate that record leaves untouched shows up, above all where 0
    // is wanted.
    t.uploadRate = 99;
    t.downloadRate = 99;
    const TimePoint now = at(100 + c.since);
    t.record(c.core, c.up, c.down, now);
    EXPECT_EQ(t.uploaded, c.wantUploaded);
    EXPECT_EQ(t.downloaded, c.wantDownloaded);
    EXPECT_DOUBLE_EQ(t.uploadRate, c.wantUpRate);
    EXPECT_DOUBLE_EQ(t.downloadRate, c.wantDownRate);
    // The new reading replaces the stored one, whatever was counted, so that the next difference
    // starts from it.
    EXPECT_EQ(t.rawUp, c.up);
    EXPECT_EQ(t.rawDown, c.down);
    EXPECT_EQ(t.core, c.core);
    EXPECT_EQ(t.updatedAt, now);
    EXPECT_TRUE(t.available);
  }
}

TEST(TrafficRecord, JsonKeepsFieldOrderExactTotalsAndShortRates) {
  Traffic t;
  t.uploaded = UINT64_MAX;
  t.downloaded = 9007199254740993u;  // not representable as a double
  t.uploadRate = 2048;
  t.downloadRate = 1.5;
  t.connections = 3;
  t.available = true;
  t.since = at(0.25);
  t.rawUp = 1;  // not written
  // Totals must be written as integers, since passing through a double would round both. A whole
  // rate has no decimal point, and updatedAt, which was not set, appears as year 1.
  EXPECT_EQ(dumpJSON(toJson(t)),
            R"({"uploadedBytes":18446744073709551615,"downloadedBytes":9007199254740993,)"
            R"("uploadBytesPerSecond":2048,"downloadBytesPerSecond":1.5,"connections":3,"available":true,)"
            R"("connectionCountAvailable":false,"updatedAt":"0001-01-01T00:00:00Z","since":")" +
                rfc3339(at(0.25)) + R"("})");

  struct Rate {
    double value;
    const char* text;
  };
  // Rates take the form JavaScript gives numbers: full digits up to 1e20, an exponent from 1e21 on
  // and at 1e-7, and otherwise the shortest digits that read back as the same double.
  for (const Rate& r : {Rate{0, "0"}, Rate{1e21, "1e+21"}, Rate{1e-7, "1e-7"}, Rate{123456.789, "123456.789"},
                        Rate{1.0 / 3, "0.3333333333333333"}, Rate{1e20, "100000000000000000000"}}) {
    SCOPED_TRACE(r.text);
    t.uploadRate = r.value;
    EXPECT_EQ(dumpJSON(toJson(t)["uploadBytesPerSecond"]), r.text);
  }
}

TEST(TrafficRecord, ReadsStoredRecordsLeniently) {
  struct Case {
    const char* name;
    const char* json;
    bool ok;
    uint64_t uploaded;
  };
  // Leniency covers key names, unknown keys and null. A value of the wrong type, sign or format
  // fails the whole record and is not skipped.
  const Case cases[] = {
      {"exact_keys", R"({"uploadedBytes":5,"since":"2024-01-02T03:04:05Z"})", true, 5},
      {"keys_in_any_case", R"({"UPLOADEDBYTES":6,"Since":"2024-01-02T03:04:05Z"})", true, 6},
      {"unknown_keys_ignored", R"({"uploadedBytes":7,"other":[1,2]})", true, 7},
      {"null_leaves_the_field", R"({"uploadedBytes":null})", true, 0},
      {"largest_total", R"({"uploadedBytes":18446744073709551615})", true, UINT64_MAX},
      {"negative_total", R"({"uploadedBytes":-1})", false, 0},
      {"fractional_total", R"({"uploadedBytes":1.5})", false, 0},
      {"text_total", R"({"uploadedBytes":"5"})", false, 0},
      {"time_not_text", R"({"since":5})", false, 0},
      {"time_not_rfc3339", R"({"since":"yesterday"})", false, 0},
      {"rate_text", R"({"uploadBytesPerSecond":"fast"})", false, 0},
      {"record_not_object", R"([1])", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Traffic t;
    auto r = fromJson(Json::parse(c.json), t);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << (r ? "" : r.error().message);
    // What a refused record leaves in t is not checked, so callers should not count on it.
    if (c.ok) {
      EXPECT_EQ(t.uploaded, c.uploaded);
    }
  }
}

class TrafficStore : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = std::make_unique<Meter>(root_.path());
    // Opening a file for writing does not create its directory, so writeFile depends on this.
    ASSERT_TRUE(makeDirs(m_->host.dataDir()));
  }
  TrafficMeter& traffic() { return m_->traffic; }
  std::string file() { return joinPath(m_->host.dataDir(), kTrafficFile); }
  // Replaces the whole file, and closes it before returning because the stream is a temporary.
  void writeFile(const std::string& text) { std::ofstream(file()) << text; }
  // The reference points into the node vector, so the next call may invalidate it. Ports count up
  // from 5060 to keep them distinct.
  Node& addNode(const std::string& id) {
    Node n;
    n.id = id;
    n.name = id;
    n.engine = "xray";
    n.port = 5060 + static_cast<int64_t>(m_->settings.cfg.nodes.size());
    m_->settings.cfg.nodes.push_back(n);
    return m_->settings.cfg.nodes.back();
  }

  // Declared before m_, so the meter is destroyed while its directory object still exists.
  test::TempDir root_{"nh-traffic"};
  std::unique_ptr<Meter> m_;
};

TEST_F(TrafficStore, MissingFileLoadsNothing) {
  // A record made beforehand shows that loading replaces what is in memory even when there is no
  // file, and that this counts as success.
  traffic().trafficFor("stale");
  ASSERT_TRUE(traffic().loadTraffic());
  EXPECT_TRUE(traffic().records().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(TrafficStore, LoadKeepsTotalsAndTimesDropsNullsAndResetsTheSample) {
  writeFile(R"({
    "a": {"uploadedBytes": 18446744073709551615, "downloadedBytes": 20, "uploadBytesPerSecond": 5.5,
          "downloadBytesPerSecond": 6, "connections": 4, "available": true, "connectionCountAvailable": true,
          "updatedAt": "2024-05-06T07:08:09.5+02:00", "since": "2024-01-02T03:04:05Z"},
    "gone": null
  })");
  ASSERT_TRUE(traffic().loadTraffic());
  ASSERT_EQ(traffic().records().size(), 1u);
  const Traffic& a = traffic().records().at("a");
  // The largest total must come back exactly; a detour through a double would lose it.
  EXPECT_EQ(a.uploaded, UINT64_MAX);
  EXPECT_EQ(a.downloaded, 20u);
  // Rates, connections and the availability flags describe a moment of the earlier run, so they
  // are dropped although the file holds them.
  EXPECT_EQ(a.uploadRate, 0);
  EXPECT_EQ(a.downloadRate, 0);
  EXPECT_EQ(a.connections, 0);
  EXPECT_FALSE(a.available);
  EXPECT_FALSE(a.connectionCountAvailable);
  EXPECT_EQ(a.updatedAt, *parseRFC3339("2024-05-06T07:08:09.5+02:00"));
  EXPECT_EQ(a.since, *parseRFC3339("2024-01-02T03:04:05Z"));
  // Core 0 means no reading yet, so the first counters after a load count whole.
  EXPECT_EQ(a.core, 0u);
}

TEST_F(TrafficStore, UnreadableFileIsReportedAndLeftAlone) {
  struct Case {
    const char* name;
    const char* text;
  };
  // The last two times are well-formed but outside the accepted range, and they are refused
  // instead of being wrapped or clamped.
  const Case cases[] = {
      {"not_json", "{\"a\": {\"uploadedBytes\": 1"},
      {"not_an_object", "[1, 2]"},
      {"record_of_wrong_type", R"({"a": 5})"},
      {"field_of_wrong_type", R"({"a": {"uploadedBytes": "many"}})"},
      {"time_after_2262", R"({"a": {"since": "2263-01-01T00:00:00Z"}})"},
      {"time_before_1678", R"({"a": {"updatedAt": "1677-01-01T00:00:00Z"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(c.text);
    auto r = traffic().loadTraffic();
    ASSERT_FALSE(r);
    const std::string prefix = "流量记录无法读取，已保留原文件：";
    EXPECT_EQ(r.error().message.rfind(prefix, 0), 0u) << r.error().message;
    // Something must follow the fixed prefix, namely the reason.
    EXPECT_GT(r.error().message.size(), prefix.size());
    EXPECT_EQ(test::readText(file()), c.text);
  }
}

TEST_F(TrafficStore, SavedTotalsSurviveARestartWhileTheSampleResets) {
  Traffic& a = traffic().trafficFor("a");
  a.record(3, 1000, 2000, Clock::now());
  // Adds 500 up and 600 down to the first reading, for totals of 1500 and 2600. The half-second
  // gap yields a rate above zero, without which the later check for a reset rate would prove
  // nothing.
  a.record(3, 1500, 2600, Clock::now() + 500ms);
  a.connections = 2;
  a.connectionCountAvailable = true;
  // A copy, not a reference, to compare with after the restart.
  const Traffic before = a;
  ASSERT_GT(before.uploadRate, 0);
  ASSERT_TRUE(traffic().saveTraffic());
  // The file: ids ascending, records in field order, indented.
  traffic().trafficFor("0-first");
  ASSERT_TRUE(traffic().saveTraffic());
  const std::string text = test::readText(file());
  // The record added last comes first, because order follows the id and not the time of creation.
  EXPECT_LT(text.find("\"0-first\""), text.find("\"a\""));
  EXPECT_NE(text.find("{\n  \"0-first\": {\n    \"uploadedBytes\": 0,\n"), std::string::npos) << text;
  // Byte for byte what the tree of the records writes, rates and times included.
  OrderedJson tree = OrderedJson::object();
  for (const auto& [id, t] : traffic().records()) tree[id] = toJson(t);
  // The saved text includes the live rates and flags, so it is loading, not saving, that resets
  // them.
  EXPECT_EQ(text, dumpJSON(tree, 2));

  // A second meter on the same directory stands for the next run; the file is all it has from the
  // first.
  Meter restarted(root_.path());
  ASSERT_TRUE(restarted.traffic.loadTraffic());
  const Traffic& after = restarted.traffic.records().at("a");
  EXPECT_EQ(after.uploaded, 1500u);
  EXPECT_EQ(after.downloaded, 2600u);
  EXPECT_EQ(after.since, before.since);
  EXPECT_EQ(after.updatedAt, before.updatedAt);
  EXPECT_EQ(after.uploadRate, 0);
  EXPECT_EQ(after.connections, 0);
  EXPECT_FALSE(after.available);
  EXPECT_FALSE(after.connectionCountAvailable);
  // The next reading, from a core of the new run, counts whole.
  Traffic next = after;
  // 1500 + 40 = 1540: the reading is far below the old raw 1500 but still adds in full.
  next.record(1, 40, 50, Clock::now());
  EXPECT_EQ(next.uploaded, 1540u);
}

TEST_F(TrafficStore, TrafficForCreatesARecordStartingNow) {
  const TimePoint before = Clock::now();
  Traffic& t = traffic().trafficFor("x");
  EXPECT_GE(t.since, before);
  EXPECT_LE(t.since, Clock::now());
  t.uploaded = 5;
  EXPECT_EQ(traffic().trafficFor("x").uploaded, 5u);
  // The same address shows that a second call finds the record and does not make another.
  EXPECT_EQ(&traffic().trafficFor("x"), &t);
}

TEST_F(TrafficStore, StoppedNodesAreClearedWhateverTheListDid) {
  // The sample keeps its place in the records from second to second; a list
  // that changed in between, or records read again, must not mislead it.
  addNode("a");
  addNode("b");
  auto busy = [&](const std::string& id) {
    Traffic& t = traffic().trafficFor(id);
    t.connections = 5;
    t.uploadRate = 1;
    t.available = true;
  };
  // A stopped node's zero connections are a known count, so the flag must be true. A newly created
  // record has it false and would not pass for a cleared one.
  auto cleared = [&](const std::string& id) {
    const Traffic& t = traffic().trafficFor(id);
    return t.connections == 0 && t.uploadRate == 0 && !t.available && t.connectionCountAvailable;
  };
  // Lets the meter remember where each node's record is before the list changes.
  traffic().sampleTraffic();
  m_->settings.cfg.nodes[0].id = "c";  // another node in a's place
  // The list is now b, c and then d: b has moved, c has taken over a's entry and d is new, so no
  // remembered position still fits.
  std::swap(m_->settings.cfg.nodes[0], m_->settings.cfg.nodes[1]);
  addNode("d");
  for (const char* id : {"a", "b", "c", "d"}) busy(id);
  traffic().sampleTraffic();
  for (const char* id : {"b", "c", "d"}) EXPECT_TRUE(cleared(id)) << id;
  EXPECT_EQ(traffic().trafficFor("a").connections, 5);  // no longer a node: left as it was

  ASSERT_TRUE(traffic().saveTraffic());
  // Loading replaces the records, so a place remembered from the sample before would now be stale.
  ASSERT_TRUE(traffic().loadTraffic());
  busy("b");
  traffic().sampleTraffic();
  EXPECT_TRUE(cleared("b"));
}

TEST_F(TrafficStore, DocumentListsTheNodesOfTheSettingsWithTotals) {
  addNode("b");
  addNode("a");
  Traffic& a = traffic().trafficFor("a");
  // Chosen so that a wrongly included record shows: adding the 7 bytes of "deleted" would wrap the
  // total round to 5.
  a.uploaded = UINT64_MAX - 1;
  a.downloaded = 10;
  a.uploadRate = 1.5;
  a.downloadRate = 2;
  a.connections = 3;
  // The reference a is used again further down, so records must keep their addresses when others
  // are added.
  Traffic& deleted = traffic().trafficFor("deleted");
  deleted.uploaded = 7;
  deleted.connections = 9;
  const TimePoint before = Clock::now();

  const OrderedJson doc = traffic().trafficState();
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // The ordered document keeps the order in which keys were added, so this checks their order as
  // well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"connectionScope", "connections", "downloadBytesPerSecond",
                                            "downloadedBytes", "health", "nodes", "sampleIntervalSeconds",
                                            "trafficScope", "uploadBytesPerSecond", "uploadedBytes"}));
  EXPECT_EQ(doc["uploadedBytes"].get<uint64_t>(), UINT64_MAX - 1);
  EXPECT_EQ(doc["downloadedBytes"].get<uint64_t>(), 10u);
  EXPECT_EQ(dumpJSON(doc["uploadBytesPerSecond"]), "1.5");
  EXPECT_EQ(dumpJSON(doc["downloadBytesPerSecond"]), "2");
  EXPECT_EQ(doc["connections"].get<int64_t>(), 3);
  EXPECT_EQ(doc["sampleIntervalSeconds"], 1);
  EXPECT_EQ(
      doc["connectionScope"],
      "established inbound TCP connections (including SOCKS UDP control TCP); UDP flows are not counted");
  EXPECT_EQ(doc["trafficScope"],
            "per local inbound; upload/download include bypassed traffic, exclude outer tunnel overhead");
  // Only nodes of the settings, ids ascending; a node never sampled starts now.
  const OrderedJson& nodes = doc["nodes"];
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes.begin().key(), "a");
  EXPECT_EQ(dumpJSON(nodes["a"]), dumpJSON(toJson(a)));
  EXPECT_EQ(nodes["b"]["uploadedBytes"], 0);
  auto since = parseRFC3339(nodes["b"]["since"].get<std::string>());
  ASSERT_TRUE(since);
  // The millisecond allows for digits the time may lose when written as text.
  EXPECT_GE(*since + 1ms, before);
  EXPECT_EQ(traffic().records().count("b"), 1u);  // reading the state starts the period
  EXPECT_EQ(doc["health"]["nodes"].size(), 2u);
}

}  // namespace
}  // namespace nodeharbor
