#pragma once
// Time texts. Times are std::chrono::system_clock points; the zero time is the
// default-constructed (epoch) value, written as 0001-01-01T00:00:00Z.
#include <chrono>
#include <optional>
#include <string>

namespace nodeharbor {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

inline bool isZeroTime(TimePoint t) { return t == TimePoint{}; }

// RFC 3339 in local time with the zone offset ("Z" only for UTC), up to nine
// fraction digits with trailing zeros dropped.
std::string rfc3339(TimePoint t);

// Reads an RFC 3339 text (as rfc3339 writes it, any offset, any fraction
// digits); 0001-01-01T00:00:00Z reads as the zero time. Empty on error.
std::optional<TimePoint> parseRFC3339(const std::string& text);

// strftime-style text of t in local time.
std::string localTimeText(TimePoint t, const char* format);

}  // namespace nodeharbor
