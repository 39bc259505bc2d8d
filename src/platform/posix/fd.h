#pragma once
// Owning file descriptor, and the opening of files appended to.
#include <unistd.h>

#include <string>
#include <utility>

#include "util/result.h"

namespace nodeharbor::platform::posix {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Opens path for appending (created owner-only, not inherited): a link is
// never followed and anything but a regular file is refused, as for every
// file the program writes. Error: "open <path>: <reason>".
Result<UniqueFd> openAppend(const std::string& path);

}  // namespace nodeharbor::platform::posix
