#include "app/process_log.h"

#include "platform/local_time.h"

namespace nodeharbor {

ProcessLog::~ProcessLog() { close(); }

Status ProcessLog::open(const std::string& path) {
  MutexLock l(m_);
  path_ = path;
  return openFile();
}

Status ProcessLog::openFile() {
  auto file = platform::File::open(path_, platform::OpenMode::Append);
  if (!file) return fail(file.error());
  size_ = file->size().value_or(0);
  if (size_ > kRotateSize) {
    (void)file->close();
    if (auto r = platform::renameFile(path_, path_ + ".previous"); !r) return r;
    file = platform::File::open(path_, platform::OpenMode::Append);
    if (!file) return fail(file.error());
    size_ = 0;
  }
  file_ = std::move(*file);
  return {};
}

void ProcessLog::close() {
  MutexLock l(m_);
  flushRepeats();
  (void)file_.close();
}

namespace {

std::string stamped(std::string_view text) {
  std::string line = localTimeText(Clock::now(), "%Y/%m/%d %H:%M:%S ");
  line += text;
  if (line.back() != '\n') line += '\n';
  return line;
}

std::string repeatedText(int count) { return "(repeated " + std::to_string(count) + " more times)"; }

}  // namespace

void ProcessLog::log(std::string_view message) {
  const auto now = now_();
  MutexLock l(m_);
  if (message == last_ && now - lastAt_ < kRepeatWindow) {
    ++repeats_;
    return;
  }
  std::string text(message);
  if (message == last_ && repeats_ > 0) {
    text += " " + repeatedText(repeats_);
    repeats_ = 0;
  } else {
    flushRepeats();
  }
  last_ = std::string(message);
  lastAt_ = now;
  write(stamped(text));
}

void ProcessLog::flushRepeats() {
  if (repeats_ == 0) return;
  write(stamped("previous message " + repeatedText(repeats_)));
  repeats_ = 0;
}

void ProcessLog::write(const std::string& line) {
  if (!file_.isOpen()) return platform::writeStandardError(line);
  // One write per line keeps lines whole when several threads log.
  (void)file_.write(line);
  size_ += line.size();
  if (size_ > kRotateSize) {
    (void)file_.close();
    if (!openFile()) file_ = platform::File();
  }
}

}  // namespace nodeharbor
