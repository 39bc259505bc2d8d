// Local time texts over the platform's zone rules.
#include "platform/local_time.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace nodeharbor {

std::string localTimeText(TimePoint t, const char* format) {
  const platform::LocalTime local = platform::localTime(Clock::to_time_t(t));
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, format, &local.fields);
  return std::string(buf, n);
}

namespace {

// "YYYY-MM-DDTHH:MM:SS" and the zone suffix of one second, kept per thread:
// the documents write thousands of times that mostly fall in a few seconds,
// and the zone lookup is the costly part. A change of TZ (all that the C
// library itself watches) starts over.
struct SecondText {
  long long secs = 0;
  bool valid = false;
  int held = 0;  // ZoneHeld scopes alive on the thread
  std::string tz;
  char date[32] = {};
  size_t dateLen = 0;
  char zone[16] = {};
  size_t zoneLen = 0;
};

SecondText& threadSecondText() {
  thread_local SecondText cached;
  return cached;
}

// Forgets the kept text when TZ is no longer the zone it was made in.
void checkZone(SecondText& cached) {
  const char* tz = std::getenv("TZ");
  const std::string_view zoneName = tz ? tz : "\n";  // "\n": not set
  if (cached.tz == zoneName) return;
  cached.tz = zoneName;
  cached.valid = false;
}

const SecondText& secondText(long long secs) {
  SecondText& cached = threadSecondText();
  if (cached.held == 0) checkZone(cached);
  if (cached.valid && cached.secs == secs) return cached;
  const platform::LocalTime local = platform::localTime(static_cast<std::time_t>(secs));
  cached.dateLen = std::strftime(cached.date, sizeof cached.date, "%Y-%m-%dT%H:%M:%S", &local.fields);
  const long off = local.utcOffset;
  if (off == 0) {
    cached.zone[0] = 'Z';
    cached.zoneLen = 1;
  } else {
    const long a = off < 0 ? -off : off;
    const int n = std::snprintf(cached.zone, sizeof cached.zone, "%c%02ld:%02ld", off < 0 ? '-' : '+',
                                a / 3600, (a % 3600) / 60);
    cached.zoneLen = n > 0 ? static_cast<size_t>(n) : 0;
  }
  cached.secs = secs;
  cached.valid = true;
  return cached;
}

// Room for what writeRFC3339 copies: the date's array (its text is 19
// characters, up to 31 past the year 9999), a fraction of 10 and the
// zone's array.
constexpr size_t kMaxRFC3339 = 32 + 10 + 16;
static_assert(kRFC3339JSONRoom >= kMaxRFC3339 + 2);

char* writeRFC3339(char* p, TimePoint t) {
  if (isZeroTime(t)) {
    static constexpr char kZero[] = "0001-01-01T00:00:00Z";
    std::memcpy(p, kZero, sizeof kZero - 1);
    return p + sizeof kZero - 1;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const SecondText& second = secondText(secs);
  // Whole arrays: copies of a known size, with no call.
  std::memcpy(p, second.date, sizeof second.date);
  p += second.dateLen;
  if (frac != 0) {
    p[0] = '.';
    for (int i = 9; i >= 1; --i, frac /= 10) p[i] = static_cast<char>('0' + frac % 10);
    int n = 10;
    while (p[n - 1] == '0') --n;
    p += n;
  }
  std::memcpy(p, second.zone, sizeof second.zone);
  return p + second.zoneLen;
}

}  // namespace

ZoneHeld::ZoneHeld() {
  SecondText& cached = threadSecondText();
  if (cached.held++ == 0) checkZone(cached);
}

ZoneHeld::~ZoneHeld() { --threadSecondText().held; }

std::string rfc3339(TimePoint t) {
  char buf[kMaxRFC3339];
  return std::string(buf, static_cast<size_t>(writeRFC3339(buf, t) - buf));
}

char* writeRFC3339JSON(char* p, TimePoint t) {
  *p = '"';
  p = writeRFC3339(p + 1, t);
  *p = '"';
  return p + 1;
}

void appendRFC3339JSON(std::string& out, TimePoint t) {
  char buf[kRFC3339JSONRoom];
  out.append(buf, static_cast<size_t>(writeRFC3339JSON(buf, t) - buf));
}

}  // namespace nodeharbor
