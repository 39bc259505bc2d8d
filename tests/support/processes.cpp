#include "processes.h"

#include <filesystem>
#include <utility>

#include "temp_dir.h"

namespace nodeharbor::test {

namespace {

namespace fs = std::filesystem;

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or 0 when the
// process is gone.
char processState(const std::string& pid) {
  const std::string stat = readText("/proc/" + pid + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

// pid and raw command line of each live process mentioning text.
std::vector<std::pair<int, std::string>> scan(const std::string& text) {
  std::vector<std::pair<int, std::string>> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readText(entry.path().string() + "/cmdline");
    if (cmdline.find(text) == std::string::npos) continue;
    // A zombie or a process about to vanish has no usable command line any more.
    const char state = processState(pid);
    if (state == 0 || state == 'Z') continue;
    out.emplace_back(std::stoi(pid), std::move(cmdline));
  }
  return out;
}

}  // namespace

bool processGone(int pid) {
  const char state = processState(std::to_string(pid));
  return state == 0 || state == 'Z' || state == 'X';
}

std::vector<std::string> processesMentioning(const std::string& text) {
  std::vector<std::string> out;
  for (auto& [pid, cmdline] : scan(text)) {
    for (auto& c : cmdline) {
      if (c == '\0') c = ' ';
    }
    out.push_back(std::move(cmdline));
  }
  return out;
}

int processMentioning(const std::string& text) {
  const auto found = scan(text);
  return found.empty() ? -1 : found.front().first;
}

}  // namespace nodeharbor::test
