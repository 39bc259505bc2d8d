#include "util/timefmt.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace nodeharbor {

std::optional<TimePoint> parseRFC3339(const std::string& text) {
  int y, mo, d, h, mi, se;
  int used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &se, &used) != 6 ||
      used != 19)
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t pos = 19;
  long long frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      if (digits < 9) {
        frac = frac * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) frac *= 10;
  }
  long offset = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == text.size() && (text[pos] == '+' || text[pos] == '-') && text[pos + 3] == ':') {
    int oh = std::atoi(text.substr(pos + 1, 2).c_str()), om = std::atoi(text.substr(pos + 4, 2).c_str());
    offset = (oh * 3600L + om * 60L) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  if (y == 1 && mo == 1 && d == 1 && h == 0 && mi == 0 && se == 0 && frac == 0 && offset == 0)
    return TimePoint{};
  // Days from the civil date (proleptic Gregorian), as in Howard Hinnant's algorithm.
  const int yy = y - (mo <= 2);
  const int era = (yy >= 0 ? yy : yy - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(yy - era * 400);
  const unsigned doy = static_cast<unsigned>((153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1);
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = static_cast<long long>(era) * 146097 + static_cast<long long>(doe) - 719468;
  const long long secs = days * 86400 + h * 3600LL + mi * 60LL + se - offset;
  // The clock counts nanoseconds in 64 bits (about 1677-09-21 to 2262-04-11):
  // a time outside that is unreadable, never wrapped into another one.
  using Ticks = Clock::duration;
  constexpr long long kTicksPerSecond = Ticks::period::den / Ticks::period::num;
  constexpr long long kMaxSeconds = Ticks::max().count() / kTicksPerSecond;
  constexpr long long kMinSeconds = Ticks::min().count() / kTicksPerSecond;
  if (secs > kMaxSeconds || secs < kMinSeconds) return std::nullopt;
  long long ticks = 0;
  if (__builtin_mul_overflow(secs, kTicksPerSecond, &ticks) ||
      __builtin_add_overflow(ticks, frac / (1000000000LL / kTicksPerSecond), &ticks))
    return std::nullopt;
  return TimePoint(Ticks(ticks));
}

}  // namespace nodeharbor
