// Local time texts over the platform's zone rules.
#include "platform/local_time.h"

#include <cstdio>

namespace nodeharbor {

std::string localTimeText(TimePoint t, const char* format) {
  const platform::LocalTime local = platform::localTime(Clock::to_time_t(t));
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, format, &local.fields);
  return std::string(buf, n);
}

std::string rfc3339(TimePoint t) {
  if (isZeroTime(t)) return "0001-01-01T00:00:00Z";
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000;
  long long frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const platform::LocalTime local = platform::localTime(static_cast<std::time_t>(secs));
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local.fields);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  const long off = local.utcOffset;
  if (off == 0) {
    out += 'Z';
  } else {
    char z[32];
    long a = off < 0 ? -off : off;
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += z;
  }
  return out;
}

}  // namespace nodeharbor
