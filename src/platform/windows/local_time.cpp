// Calendar time through the C runtime's secure conversions, which take their
// arguments the other way round and know no tm_gmtoff.
#include "platform/local_time.h"

namespace nodeharbor::platform {

LocalTime localTime(std::time_t t) {
  LocalTime out;
  localtime_s(&out.fields, &t);
  // The local fields read as if they were UTC, less the instant itself.
  std::tm fields = out.fields;
  out.utcOffset = static_cast<long>(_mkgmtime(&fields) - t);
  return out;
}

std::tm utcTime(std::time_t t) {
  std::tm out{};
  gmtime_s(&out, &t);
  return out;
}

}  // namespace nodeharbor::platform
