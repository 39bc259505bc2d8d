#include "settings/event_log.h"

#include "platform/local_time.h"

namespace nodeharbor {

void EventLog::add(std::string_view text) {
  std::string line = localTimeText(Clock::now(), "%H:%M:%S");
  line += "  ";
  line += text;
  lines_.push_back(std::move(line));
  while (lines_.size() > kLimit) lines_.pop_front();
}

}  // namespace nodeharbor
