#pragma once
// The event log shown in the panel: the last 100 lines, each the local time
// as "HH:MM:SS", two spaces and the text. Not locked: its owner's lock
// guards it.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace nodeharbor {

class EventLog {
 public:
  static constexpr std::size_t kLimit = 100;

  // Appends a line stamped with the local time, dropping the oldest beyond
  // the limit.
  void add(std::string_view text);

  const std::deque<std::string>& lines() const { return lines_; }
  std::size_t size() const { return lines_.size(); }
  bool empty() const { return lines_.empty(); }
  const std::string& front() const { return lines_.front(); }
  const std::string& back() const { return lines_.back(); }
  auto begin() const { return lines_.begin(); }
  auto end() const { return lines_.end(); }

 private:
  std::deque<std::string> lines_;
};

}  // namespace nodeharbor
