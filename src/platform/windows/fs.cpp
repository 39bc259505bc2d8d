// File primitives over Windows handles. Paths are converted from UTF-8;
// files get the directory's inherited permissions (there is no mode 0600).
#include "platform/fs.h"

#include <algorithm>
#include <limits>

#include "platform/windows/win_util.h"

namespace nodeharbor::platform {

namespace {

HANDLE handleOf(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Call this straight after the failed call: it reports the thread's last error, which another
// system call may overwrite.
std::string failure(std::string_view op, std::string_view path) {
  return std::string(op) + " " + std::string(path) + ": " + win::lastErrorText();
}

}  // namespace

Result<File> File::open(const std::string& path, OpenMode mode) {
  if (mode == OpenMode::Append) {
    auto h = win::openAppend(path, false);
    if (!h) return fail(h.error());
    return File(reinterpret_cast<std::intptr_t>(h->release()), path);
  }
  DWORD access = GENERIC_WRITE;
  DWORD disposition = OPEN_ALWAYS;
  switch (mode) {
    case OpenMode::Read:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      break;
    case OpenMode::WriteTruncate:
      disposition = CREATE_ALWAYS;
      break;
    case OpenMode::WriteExclusive:
      // CREATE_NEW fails on any existing entry, a link included.
      disposition = CREATE_NEW;
      break;
    case OpenMode::Append:  // opened above
      break;
  }
  // Handles are not inheritable unless asked for: children never get them.
  HANDLE h =
      ::CreateFileW(win::widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(failure("open", path));
  File file(reinterpret_cast<std::intptr_t>(h), path);
  if (mode == OpenMode::Read && ::GetFileType(h) != FILE_TYPE_DISK)
    return fail("open " + path + ": not a regular file");
  return file;
}

Status File::sync() {
  if (!::FlushFileBuffers(handleOf(handle_))) return fail(failure("sync", path_));
  return {};
}

// Loops until all the text is written, because WriteFile takes a 32-bit length. Chunks are at most
// 1 GiB: 2.5 GiB goes out as 1, 1 and 0.5. Empty text makes no call and succeeds. After a failure,
// earlier chunks remain in the file.
Status File::write(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(handleOf(handle_), text.data() + done, chunk, &n, nullptr))
      return fail(failure("write", path_));
    done += n;
  }
  return {};
}

// Makes a single ReadFile call, so the result may be shorter than size; 0 for a non-empty buffer
// means the end of the file. Sizes beyond 32 bits are clamped, not refused.
Result<std::size_t> File::read(char* buffer, std::size_t size) {
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
  DWORD n = 0;
  if (!::ReadFile(handleOf(handle_), buffer, want, &n, nullptr)) return fail(failure("read", path_));
  return static_cast<std::size_t>(n);
}

// An empty file gives 0; nullopt means that the size could not be read.
std::optional<std::uint64_t> File::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handleOf(handle_), &size)) return std::nullopt;
  return static_cast<std::uint64_t>(size.QuadPart);
}

// The offset counts from the start of the file. Going past the end is allowed and does not grow
// the file until something is written there.
Status File::seek(std::uint64_t offset) {
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(handleOf(handle_), to, nullptr, FILE_BEGIN)) return fail(failure("seek", path_));
  return {};
}

Status File::close() {
  // Closing again is a successful no-op.
  if (handle_ == -1) return {};
  // handle_ becomes -1 before the result is known, so a failed close is never repeated on a number
  // the system may have given to another object.
  if (!::CloseHandle(handleOf(std::exchange(handle_, -1)))) return fail(failure("close", path_));
  return {};
}

// Replaces an existing target file. Copying is not permitted by the flags, so a move to another
// volume fails instead of turning into a slow copy.
Status renameFile(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(failure("rename", from + " " + to));
  return {};
}

Status removeFile(const std::string& path) {
  // DeleteFileW removes a link itself, never its target.
  if (!::DeleteFileW(win::widen(path).c_str())) return fail(failure("remove", path));
  return {};
}

// Windows offers no flush of a directory's entries; MoveFileExW is asked to
// write through instead.
void syncDir(const std::string&) {}

// Returns bare names in the order the file system gives them, unsorted. A directory that cannot be
// read gives the same empty list as one without entries.
std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  HANDLE h = ::FindFirstFileW(win::widen(path + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = win::narrow(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (::FindNextFileW(h, &found));
  ::FindClose(h);
  return names;
}

Status createDir(const std::string& path) {
  // An existing entry is accepted, so the call can be repeated. Parents are not created: "a\b"
  // fails while "a" is missing.
  if (!::CreateDirectoryW(win::widen(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return fail(failure("mkdir", path));
  return {};
}

// Missing covers every failed query, denied access included, not just absent paths.
PathKind pathKind(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(win::widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::Missing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::Directory : PathKind::Other;
}

void writeStandardError(std::string_view text) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  // A program without a console may have no error stream; the text is then dropped.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD n = 0;
  (void)::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

bool isPathSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace nodeharbor::platform
