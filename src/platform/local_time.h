#pragma once
// Calendar time in the local zone and in UTC: the zone rules come from the
// operating system (posix/local_time.cpp, windows/local_time.cpp); the texts
// built from them are the same on every platform (local_time.cpp).
#include <ctime>
#include <string>

#include "util/timefmt.h"

namespace nodeharbor::platform {

// The calendar fields of t in the local zone and that zone's offset east of
// UTC in seconds at that instant.
struct LocalTime {
  std::tm fields{};
  long utcOffset = 0;
};
LocalTime localTime(std::time_t t);

// The calendar fields of t in UTC.
std::tm utcTime(std::time_t t);

}  // namespace nodeharbor::platform

namespace nodeharbor {

// RFC 3339 in local time with the zone offset ("Z" only for UTC), up to nine
// fraction digits with trailing zeros dropped.
std::string rfc3339(TimePoint t);
// Appends rfc3339(t) as a JSON string (the text needs no escapes).
void appendRFC3339JSON(std::string& out, TimePoint t);
// The same text written at p, which has room for kRFC3339JSONRoom bytes;
// returns its end.
inline constexpr size_t kRFC3339JSONRoom = 64;
char* writeRFC3339JSON(char* p, TimePoint t);

// While one is alive on a thread, the times written there take the zone
// TZ named when the first was made: a document writes thousands of times,
// and looking the variable up for each was a large part of their cost.
class ZoneHeld {
 public:
  ZoneHeld();
  ~ZoneHeld();
  ZoneHeld(const ZoneHeld&) = delete;
  ZoneHeld& operator=(const ZoneHeld&) = delete;
};

// strftime-style text of t in local time.
std::string localTimeText(TimePoint t, const char* format);

}  // namespace nodeharbor
