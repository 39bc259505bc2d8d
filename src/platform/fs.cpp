// The whole-file helpers, on top of the primitives of the platform layer.
#include "platform/fs.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "util/crypto.h"

namespace nodeharbor {

namespace platform {

// The handle is closed through the layer's own close().
File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)close(); }

bool File::isOpen() const { return handle_ != -1; }

}  // namespace platform

namespace {

// The directory part of path ("" when it has none or is at the root).
std::string parentDir(const std::string& path) {
  for (std::size_t i = path.size(); i > 1; --i) {
    if (platform::isPathSeparator(path[i - 1])) return path.substr(0, i - 1);
  }
  return {};
}

}  // namespace

Status makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  switch (platform::pathKind(dir)) {
    case platform::PathKind::Directory:
      return {};
    case platform::PathKind::Other:
      return fail(osError("mkdir", dir, ENOTDIR));
    case platform::PathKind::Missing:
      break;
  }
  if (auto r = makeDirs(parentDir(dir)); !r) return r;
  return platform::createDir(dir);
}

namespace {

// Creates a fresh temporary sibling of path: "<path>.<random>.tmp", made
// exclusively, so that a link or any other entry planted at a name is never
// followed and two writers never share a file.
Result<std::pair<platform::File, std::string>> createTemporary(const std::string& path) {
  constexpr int kAttempts = 8;
  Error last;
  for (int i = 0; i < kAttempts; ++i) {
    std::string tmp = path + "." + hexEncode(randomBytes(6)) + ".tmp";
    auto file = platform::File::open(tmp, platform::OpenMode::WriteExclusive);
    if (file) return std::make_pair(std::move(*file), std::move(tmp));
    last = file.error();
    // Only a name already taken is worth another draw.
    if (platform::pathKind(tmp) == platform::PathKind::Missing) break;
  }
  return fail(std::move(last));
}

}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view text) {
  const std::string dir = parentDir(path);
  if (auto r = makeDirs(dir); !r) return r;
  auto created = createTemporary(path);
  if (!created) return fail(created.error());
  auto& [file, tmp] = *created;
  Status written = file.write(text);
  if (written) written = file.sync();
  if (Status closed = file.close(); written && !closed) written = closed;
  if (written) written = platform::renameFile(tmp, path);
  if (!written) {
    // Nobody would ever pick the unique name up again.
    (void)platform::removeFile(tmp);
    return written;
  }
  platform::syncDir(dir);
  return {};
}

Status writeJSON(const std::string& path, const OrderedJson& value) {
  return writeFileAtomic(path, dumpJSON(value, 2));
}

Status writeJSON(const std::string& path, const Json& value) {
  return writeFileAtomic(path, dumpJSON(value, 2));
}

Result<std::string> readFile(const std::string& path) {
  auto file = platform::File::open(path, platform::OpenMode::Read);
  if (!file) return fail(file.error());
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = file->read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

Result<std::string> readFileTail(const std::string& path, size_t limit) {
  auto file = platform::File::open(path, platform::OpenMode::Read);
  if (!file) return fail(file.error());
  if (auto size = file->size(); size && *size > limit) (void)file->seek(*size - limit);
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    auto n = file->read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

bool fileExists(const std::string& path) { return platform::pathKind(path) != platform::PathKind::Missing; }

}  // namespace nodeharbor
