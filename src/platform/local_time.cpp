// Local time texts over the platform's zone rules.
#include "platform/local_time.h"

#include <cstdio>
#include <cstdlib>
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
  std::string tz;
  char date[32] = {};
  size_t dateLen = 0;
  char zone[16] = {};
  size_t zoneLen = 0;
};

const SecondText& secondText(long long secs) {
  thread_local SecondText cached;
  const char* tz = std::getenv("TZ");
  const std::string_view zoneName = tz ? tz : "\n";  // "\n": not set
  if (cached.valid && cached.secs == secs && cached.tz == zoneName) return cached;
  cached.tz = zoneName;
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

void appendRFC3339(std::string& out, TimePoint t) {
  if (isZeroTime(t)) {
    out += "0001-01-01T00:00:00Z";
    return;
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const SecondText& second = secondText(secs);
  out.append(second.date, second.dateLen);
  if (frac != 0) {
    char f[10];
    f[0] = '.';
    for (int i = 9; i >= 1; --i, frac /= 10) f[i] = static_cast<char>('0' + frac % 10);
    size_t n = sizeof f;
    while (f[n - 1] == '0') --n;
    out.append(f, n);
  }
  out.append(second.zone, second.zoneLen);
}

}  // namespace

std::string rfc3339(TimePoint t) {
  std::string out;
  appendRFC3339(out, t);
  return out;
}

void appendRFC3339JSON(std::string& out, TimePoint t) {
  out += '"';
  appendRFC3339(out, t);
  out += '"';
}

}  // namespace nodeharbor
