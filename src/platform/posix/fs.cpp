// File primitives over POSIX descriptors.
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix/fd.h"

namespace nodeharbor::platform {

namespace {

constexpr int kAppendFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;

int openFlags(OpenMode mode) {
  switch (mode) {
    case OpenMode::Read:
      // A pipe opened for reading would wait for a writer.
      return O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    case OpenMode::WriteTruncate:
      return O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    case OpenMode::WriteExclusive:
      return O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    case OpenMode::Append:
      return kAppendFlags;
  }
  return O_RDONLY | O_CLOEXEC;
}

int fdOf(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

namespace posix {

Result<UniqueFd> openAppend(const std::string& path) {
  // Without O_NONBLOCK a pipe planted under the name would hold the open
  // until a reader came.
  UniqueFd fd(::open(path.c_str(), kAppendFlags | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.valid()) return fail(osError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(osError("open", path, errno));
  if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace posix

Result<File> File::open(const std::string& path, OpenMode mode) {
  if (mode == OpenMode::Append) {
    auto fd = posix::openAppend(path);
    if (!fd) return fail(fd.error());
    return File(fd->release(), path);
  }
  const int fd = ::open(path.c_str(), openFlags(mode), 0600);
  if (fd < 0) return fail(osError("open", path, errno));
  File file(fd, path);
  if (mode == OpenMode::Read) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(osError("open", path, errno));
    if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return file;
}

Status File::sync() {
  if (::fsync(fdOf(handle_)) != 0) return fail(osError("sync", path_, errno));
  return {};
}

Status File::write(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fdOf(handle_), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", path_, errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::size_t> File::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fdOf(handle_), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(osError("read", path_, errno));
  }
}

std::optional<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fdOf(handle_), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

Status File::seek(std::uint64_t offset) {
  if (::lseek(fdOf(handle_), static_cast<off_t>(offset), SEEK_SET) < 0)
    return fail(osError("seek", path_, errno));
  return {};
}

Status File::close() {
  if (handle_ < 0) return {};
  const int fd = fdOf(std::exchange(handle_, -1));
  if (::close(fd) != 0) return fail(osError("close", path_, errno));
  return {};
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(osError("rename", from + " " + to, errno));
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(osError("remove", path, errno));
  return {};
}

void syncDir(const std::string& path) {
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

Status createDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(osError("mkdir", path, errno));
  return {};
}

PathKind pathKind(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathKind::Missing;
  return S_ISDIR(st.st_mode) ? PathKind::Directory : PathKind::Other;
}

void writeStandardError(std::string_view text) { (void)!::write(STDERR_FILENO, text.data(), text.size()); }

bool isPathSeparator(char c) { return c == '/'; }

}  // namespace nodeharbor::platform
