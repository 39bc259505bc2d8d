// Calendar time through the C library's reentrant conversions.
#include "platform/local_time.h"

namespace nodeharbor::platform {

LocalTime localTime(std::time_t t) {
  LocalTime out;
  localtime_r(&t, &out.fields);
  out.utcOffset = out.fields.tm_gmtoff;
  return out;
}

std::tm utcTime(std::time_t t) {
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

}  // namespace nodeharbor::platform
