// The streamed records of the state document must read exactly as their
// JSON form elsewhere (traffic.json, /api/traffic).
#include <gtest/gtest.h>

#include "health/health.h"
#include "http/state.h"
#include "traffic/traffic.h"
#include "util/json_out.h"

namespace nodeharbor {
namespace {

TEST(StateRecords, StreamedTextEqualsTreeText) {
  Traffic t;
  // The largest unsigned value does not fit a signed integer, and a double could not hold it
  // exactly, so it shows whether the digits survive.
  t.uploaded = UINT64_MAX;
  t.downloaded = 5;
  t.uploadRate = 2048;
  t.downloadRate = 1.5e-7;
  t.connections = 3;
  t.available = true;
  // Five nanoseconds make a fraction with leading zeros, which both writers must format alike.
  t.since = TimePoint(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(5);
  std::string a;
  JsonOut w(a);
  writeTraffic(w, t);
  EXPECT_EQ(a, dumpJSON(toJson(t)));

  // Every field at its longest text, which the record's buffer must hold.
  Traffic longest;
  longest.uploaded = UINT64_MAX;
  longest.downloaded = UINT64_MAX;
  // A sign, 17 significant digits and a three-digit exponent make these rates as long as a
  // double's shortest exact text gets.
  longest.uploadRate = -1.2345678901234567e-300;
  longest.downloadRate = -2.2250738585072014e-308;
  longest.connections = INT64_MIN;
  longest.connectionCountAvailable = true;
  longest.updatedAt = TimePoint(std::chrono::seconds(7258118399)) + std::chrono::nanoseconds(123456789);
  // One nanosecond after the last whole second before 1970, so the time is negative and its
  // fraction still needs all nine digits.
  longest.since = TimePoint(std::chrono::seconds(-1)) + std::chrono::nanoseconds(1);
  std::string b;
  JsonOut lw(b);
  writeTraffic(lw, longest);
  EXPECT_EQ(b, dumpJSON(toJson(longest)));
  // Comparing the two writers would miss an error they share, so one value is checked literally.
  EXPECT_NE(b.find("-2.2250738585072014e-308"), std::string::npos) << b;

  // An empty error and one with non-ASCII text and HTML characters must both match the tree form.
  for (const char* error : {"", "节点核心未运行 <&>"}) {
    Health h;
    h.status = "offline";
    h.checkedAt = TimePoint(std::chrono::seconds(1700000001));
    h.latencyMs = 12;
    h.error = error;
    std::string text;
    JsonOut hw(text);
    writeHealth(hw, h);
    EXPECT_EQ(text, dumpJSON(toJson(h)));
  }
}

TEST(JsonOutText, CommasAndNesting) {
  std::string s;
  JsonOut w(s);
  // A comma belongs between siblings but not after a key or an opening bracket, including after an
  // empty object has closed.
  w.beginObject().key("a").beginArray().value(1).value("x").beginObject().endObject().endArray().member("b",
                                                                                                        true);
  w.key("c").beginArray().endArray().endObject();
  EXPECT_EQ(s, R"({"a":[1,"x",{}],"b":true,"c":[]})");
}

}  // namespace
}  // namespace nodeharbor
