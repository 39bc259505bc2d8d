#pragma once
// Files: the primitives each platform layer implements (posix/fs.cpp,
// windows/fs.cpp) and the whole-file helpers the program uses, built on them
// once for both (fs.cpp). Paths are UTF-8; "/" separates on every platform.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/fs.h"
#include "util/json.h"
#include "util/result.h"

namespace nodeharbor::platform {

// How File::open opens a file. Files the program creates are owner-only
// (mode 0600 on POSIX), and no open file is inherited by a child.
enum class OpenMode {
  Read,            // an existing regular file, for reading; anything else
                   // (a pipe, a device, a directory) is refused without waiting
  WriteTruncate,   // created or emptied, for writing
  WriteExclusive,  // created, for writing; any existing entry, a link
                   // included, is an error (a link is never followed)
  Append,          // created or kept, every write goes to the end
};

// An open file, closed when destroyed. Error texts read like
// "open <path>: No such file or directory" (the system's reason).
class File {
 public:
  static Result<File> open(const std::string& path, OpenMode mode);

  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool isOpen() const;
  // Writes all of text, one system call when the system takes it whole (so
  // that lines appended by several threads stay whole).
  Status write(std::string_view text);
  // Reads up to size bytes; 0 at the end of the file.
  Result<std::size_t> read(char* buffer, std::size_t size);
  // The file's size; nothing when the system cannot tell.
  std::optional<std::uint64_t> size() const;
  // Moves the read position to offset from the start. Error: the system's text.
  Status seek(std::uint64_t offset);
  // Flushes what was written to the disk.
  Status sync();
  // Closes, reporting what the system says on close ("close <path>: ...").
  Status close();

 private:
  File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  // A descriptor on POSIX, a HANDLE on Windows; -1 (INVALID_HANDLE_VALUE) when closed.
  std::intptr_t handle_ = -1;
  std::string path_;
};

// Renames from over to, replacing an existing to.
// Error: "rename <from> <to>: <reason>".
Status renameFile(const std::string& from, const std::string& to);

// Removes a directory entry that is not a directory; a link is removed, not
// what it points to. Error: "remove <path>: <reason>".
Status removeFile(const std::string& path);

// Flushes a directory's entries (a rename in it) to the disk, where the
// system allows it. Failures are ignored.
void syncDir(const std::string& path);

// The names in a directory, without "." and ".."; empty when it cannot be read.
std::vector<std::string> listDir(const std::string& path);

// Creates one directory (owner-only); an existing entry of that name is not
// an error. Error: "mkdir <path>: <reason>".
Status createDir(const std::string& path);

enum class PathKind { Missing, Directory, Other };
// What path names; Missing also when the system cannot look (no permission).
PathKind pathKind(const std::string& path);

// Writes text to the program's standard error, one system call where possible.
// Failures are ignored.
void writeStandardError(std::string_view text);

// Whether c separates path pieces ("/", and "\" on Windows).
bool isPathSeparator(char c);

}  // namespace nodeharbor::platform

namespace nodeharbor {

// Writes text to a new temporary sibling "<path>.<random>.tmp" and renames
// it over path, after creating missing parent directories with mode 0700.
// The temporary file is created exclusively (mode 0600, never through a
// link, never an existing entry) and flushed before the rename, the
// directory after it. On any failure the temporary file is removed and the
// old file is intact.
Status writeFileAtomic(const std::string& path, std::string_view text);

// Indented JSON (two spaces, escapes of <, > and &) written atomically.
Status writeJSON(const std::string& path, const OrderedJson& value);
Status writeJSON(const std::string& path, const Json& value);

// Creates dir and missing ancestors with mode 0700.
Status makeDirs(const std::string& dir);

// Reads a whole regular file; the error text is the operating system's, or
// "open <path>: not a regular file".
Result<std::string> readFile(const std::string& path);

// The last `limit` bytes of a file (all of it when shorter).
Result<std::string> readFileTail(const std::string& path, size_t limit);

bool fileExists(const std::string& path);

}  // namespace nodeharbor
