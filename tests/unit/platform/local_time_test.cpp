#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>

#include "env.h"

namespace nodeharbor {
namespace {

class TimeZone : public ::testing::Test {
 protected:
  void set(const char* tz) {
    tz_.emplace("TZ", tz);  // the former one puts the zone from before the test back first
    ::tzset();
  }
  void TearDown() override {
    // The variable must be restored before tzset, which reads it.
    tz_.reset();
    ::tzset();
  }
  std::optional<test::ScopedEnv> tz_;
};

TEST_F(TimeZone, Rfc3339Texts) {
  using namespace std::chrono;
  const TimePoint t = TimePoint(seconds(1700000000));  // 2023-11-14T22:13:20Z
  set("UTC");
  EXPECT_EQ(rfc3339(t), "2023-11-14T22:13:20Z");
  // Trailing zeros of the fraction are dropped: 120000000 ns becomes .12, while a single
  // nanosecond needs all nine digits.
  EXPECT_EQ(rfc3339(t + nanoseconds(120000000)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(rfc3339(t + nanoseconds(1)), "2023-11-14T22:13:20.000000001Z");
  set("CST-8");
  EXPECT_EQ(rfc3339(t), "2023-11-15T06:13:20+08:00");
  set("EST+5");
  EXPECT_EQ(rfc3339(t), "2023-11-14T17:13:20-05:00");
  // A default TimePoint is written as the start of year 1 in UTC, although EST+5 is in force.
  EXPECT_EQ(rfc3339(TimePoint{}), "0001-01-01T00:00:00Z");
}

TEST_F(TimeZone, LongTextsAndJSONForm) {
  using namespace std::chrono;
  set("UTC-14");                                                                // the widest offset in use
  const TimePoint t = TimePoint(seconds(7258118399)) + nanoseconds(123456789);  // 2199-12-31T23:59:59Z
  // Fourteen hours after 23:59:59 is 13:59:59 on the next day, which here also turns the year.
  EXPECT_EQ(rfc3339(t), "2200-01-01T13:59:59.123456789+14:00");
  // The leading x shows that the text is appended and not assigned.
  std::string out = "x";
  appendRFC3339JSON(out, t);
  EXPECT_EQ(out, "x\"2200-01-01T13:59:59.123456789+14:00\"");
  set("UTC");
  // This lies 999999999 ns before the epoch: the second has to be rounded down to -1, so that the
  // fraction is a positive 1 ns.
  EXPECT_EQ(rfc3339(TimePoint(seconds(-1)) + nanoseconds(1)), "1969-12-31T23:59:59.000000001Z");
}

// A document's times take the zone of its start; outside one, a change of
// TZ shows at once.
TEST_F(TimeZone, ZoneHeldForItsLife) {
  using namespace std::chrono;
  const TimePoint t = TimePoint(seconds(1700000000));
  set("UTC");
  {
    const ZoneHeld zone;
    EXPECT_EQ(rfc3339(t), "2023-11-14T22:13:20Z");
    set("CST-8");
    EXPECT_EQ(rfc3339(t), "2023-11-14T22:13:20Z");
    {
      const ZoneHeld inner;  // nested: still the outer one's zone
      EXPECT_EQ(rfc3339(t), "2023-11-14T22:13:20Z");
    }
    // The end of the nested holder must not release the zone of the outer one.
    EXPECT_EQ(rfc3339(t), "2023-11-14T22:13:20Z");
  }
  EXPECT_EQ(rfc3339(t), "2023-11-15T06:13:20+08:00");
  const ZoneHeld zone;  // made after the change: the new zone
  EXPECT_EQ(rfc3339(t + seconds(1)), "2023-11-15T06:13:21+08:00");
}

TEST_F(TimeZone, ParseReadsWhatIsWritten) {
  using namespace std::chrono;
  set("CST-8");
  const TimePoint t = TimePoint(seconds(1700000000)) + nanoseconds(123456789);
  EXPECT_EQ(parseRFC3339(rfc3339(t)), t);
  EXPECT_EQ(parseRFC3339("2023-11-14T22:13:20Z"), TimePoint(seconds(1700000000)));
  // 17:13:20.5 at five hours behind UTC is 22:13:20.5 in UTC.
  EXPECT_EQ(parseRFC3339("2023-11-14T17:13:20.5-05:00"), TimePoint(seconds(1700000000)) + milliseconds(500));
  EXPECT_EQ(parseRFC3339("0001-01-01T00:00:00Z"), TimePoint{});
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z",
                          "2023-11-14T22:13:20Zx", "2023-11-14T22:13:20.Z"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

TEST(ParseRFC3339, TimesBeyondTheClockAreUnreadable) {
  using namespace std::chrono;
  const TimePoint last{Clock::duration::max()}, first{Clock::duration::min()};
  struct Case {
    const char* name;
    const char* text;
    std::optional<TimePoint> want;
  };
  const Case cases[] = {
      {"last_tick", "2262-04-11T23:47:16.854775807Z", last},
      {"after_last_tick", "2262-04-11T23:47:16.854775808Z", std::nullopt},
      {"last_tick_by_offset", "2262-04-12T00:47:16.854775807+01:00", last},
      {"past_by_offset", "2262-04-11T23:47:16.854775807-00:01", std::nullopt},
      {"year_2263", "2263-01-01T00:00:00Z", std::nullopt},
      {"year_9999", "9999-12-31T23:59:59Z", std::nullopt},
      {"first_whole_second", "1677-09-21T00:12:44Z", first + nanoseconds(854775808)},
      {"before_first_tick", "1677-09-21T00:12:43Z", std::nullopt},
      {"year_1677", "1677-01-01T00:00:00Z", std::nullopt},
      {"year_1000", "1000-01-01T00:00:00Z", std::nullopt},
      {"zero_time_stays_zero", "0001-01-01T00:00:00Z", TimePoint{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseRFC3339(c.text), c.want);
  }
}

}  // namespace
}  // namespace nodeharbor
