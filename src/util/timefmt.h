#pragma once
// Time texts. Times are std::chrono::system_clock points; the zero time is the
// default-constructed (epoch) value, written as 0001-01-01T00:00:00Z. Texts in
// local time need the zone rules: platform/local_time.h.
#include <chrono>
#include <optional>
#include <string>

namespace nodeharbor {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

inline bool isZeroTime(TimePoint t) { return t == TimePoint{}; }

// Reads an RFC 3339 text (as rfc3339 in platform/local_time.h writes it, any
// offset, any fraction digits); 0001-01-01T00:00:00Z reads as the zero time.
// Empty on error.
std::optional<TimePoint> parseRFC3339(const std::string& text);

}  // namespace nodeharbor
