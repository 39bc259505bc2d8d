#pragma once
// Private to src/traffic: reading loosely matched JSON into records the way
// the cores' documents and our own file need it. Member names are matched
// without regard to letter case; a value of the wrong type is noted and the
// rest is still read, so that a record is filled as far as it can be.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"
#include "util/timefmt.h"

namespace nodeharbor::traffic_detail {

// True when key names field (an ASCII name) ignoring letter case, with the
// two non-ASCII letters that fold to ASCII ones: U+017F (s) and U+212A (k).
bool sameMember(std::string_view key, std::string_view field);

// Keeps the first error while reading goes on.
class Decoder {
 public:
  // null leaves the target as it is.
  void readUnsigned(const Json& v, uint64_t& out, std::string_view field);
  void readInteger(const Json& v, int64_t& out, std::string_view field);
  void readFloat(const Json& v, double& out, std::string_view field);
  void readBool(const Json& v, bool& out, std::string_view field);
  void readTime(const Json& v, TimePoint& out, std::string_view field);
  // Notes a value that is neither an object nor null where one is wanted;
  // true when v is an object to read.
  bool expectObject(const Json& v, std::string_view field);

  void note(std::string error) {
    if (error_.empty()) error_ = std::move(error);
  }
  Status status() const {
    if (error_.empty()) return {};
    return fail(error_);
  }

 private:
  void wrongType(const Json& v, std::string_view field, std::string_view type);
  std::string error_;
};

}  // namespace nodeharbor::traffic_detail
