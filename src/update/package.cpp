// The update package: which entries it may hold, its manifest of digests,
// and the staging of its files; and the rule sets it brings along.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <system_error>

#include "platform/fs.h"
#include "update/internal.h"
#include "update/update.h"
#include "util/archive.h"

namespace nodeharbor {
namespace {

namespace fs = std::filesystem;
using update_detail::memberIgnoringCase;

// Turns the bytes of a zip archive into a staged program, and brings its rule files into the
// installation. extractAppUpdate first reads all entries into memory, filtering each by path, name
// and size, then has checkManifest match them against the manifest, and only after that writes to
// the staging directory. copyMissingRules is a separate, later step that works from the staged
// files. memberIgnoringCase is also used by the hand-over code to read the plan and the status
// document.
constexpr const char* kBadPath = "更新包包含不允许的路径";
constexpr const char* kBadSize = "更新包解压大小异常";
constexpr const char* kDamaged = "更新包损坏";
constexpr const char* kMismatch = "更新包版本或平台不匹配";

// Windows reserves these names whatever the extension or letter case, so only the part before the
// first dot counts: "nul .srs" is cut to "nul ", trimmed and raised to "NUL". "COM1.srs" is
// reserved too, while "COM10.srs" is not, its stem having five characters.
bool reservedDeviceName(std::string_view element) {
  std::string stem(element.substr(0, element.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) { return std::toupper(c); });
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
      stem == "CONOUT$")
    return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
         stem[3] <= '9';
}

// A relative path that stays inside its directory and is already clean:
// no empty, "." or ".." element, no colon, no device name.
bool localCleanPath(std::string_view name) {
  // On Windows a backslash separates directories and a colon marks a drive or a stream, so either
  // could lead outside the directory although the split below looks only at "/".
  if (name.empty() || name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos)
    return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    std::string_view element = name.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // A leading, doubled or trailing slash shows up here as an empty element: "licenses/" splits
    // into "licenses" and "", and is refused.
    if (element.empty() || element == "." || element == ".." || reservedDeviceName(element)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The member's bytes, at most 64 MiB. Error: "更新包损坏".
Result<std::string> readMember(const ByteSource& source) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = source(buf, sizeof buf);
    if (!n) return fail(kDamaged);
    if (*n == 0) return out;
    out.append(buf, *n);
    // Counts the bytes really unpacked, not the size the archive declares, so a member that
    // understates its size is stopped soon after passing the limit.
    if (static_cast<int64_t>(out.size()) > kAppPackageLimit) return fail(kDamaged);
  }
}

bool textIs(const Json* v, std::string_view want) {
  return v && v->is_string() && v->get<std::string>() == want;
}

// Checks the manifest against the entries read. Errors as extractAppUpdate's.
Status checkManifest(const std::map<std::string, std::string>& entries, std::string_view version) {
  auto found = entries.find("manifest.json");
  if (found == entries.end()) return fail(kMismatch);
  auto manifest = parseJSON(found->second);
  if (!manifest || !manifest->is_object()) return fail(kMismatch);
  const Json* files = memberIgnoringCase(*manifest, "files");
  if (!textIs(memberIgnoringCase(*manifest, "application"), "nodeharbor") ||
      !textIs(memberIgnoringCase(*manifest, "kind"), "app-update") ||
      !textIs(memberIgnoringCase(*manifest, "version"), version) ||
      !textIs(memberIgnoringCase(*manifest, "platform"), platform::editionNames().platform) || !files ||
      !files->is_object())
    return fail(kMismatch);
  // The manifest does not list itself, hence the one extra: three listed files need four entries.
  // With equal counts, and each listed name found below, no entry can go without a digest.
  if (files->size() + 1 != entries.size()) return fail(kMismatch);
  for (auto it = files->begin(); it != files->end(); ++it) {
    // File names are matched exactly here, unlike the manifest's own keys, whose letter case is
    // ignored.
    auto entry = entries.find(it.key());
    if (entry == entries.end() || !it->is_string() || digestBytes(entry->second) != it->get<std::string>())
      return fail("更新文件校验失败");
  }
  return {};
}

std::string nativeJoin(const std::string& dir, std::string_view relative) {
  return (fs::path(dir) / fs::path(std::string(relative)).make_preferred()).string();
}

Status setPermissions(const std::string& path, fs::perms perms) {
  std::error_code ec;
  fs::permissions(path, perms, fs::perm_options::replace, ec);
  if (ec) return fail("chmod " + path + ": " + ec.message());
  return {};
}

}  // namespace

namespace update_detail {

// Returns the first match in the object's iteration order. The pointer leads into the object, so
// it is valid only while that document lives and is not changed.
const Json* memberIgnoringCase(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          // std::tolower is undefined for negative values, which a plain char can hold for
          // non-ASCII keys, hence the casts.
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return &it.value();
  }
  return nullptr;
}

}  // namespace update_detail

// Counting slashes pins the depth: "bin/srss/a.srs" has two and passes, "bin/srss/x/a.srs" has
// three and does not. It does not look for ".." or empty elements; extractAppUpdate calls
// localCleanPath first for that.
bool allowedUpdateFile(std::string_view name) {
  const auto slashes = std::count(name.begin(), name.end(), '/');
  if (name == platform::editionNames().executable || name == "manifest.json") return true;
  if (name.starts_with("bin/srss/") && name.ends_with(".srs") && slashes == 2) return true;
  return name.starts_with("licenses/") && slashes == 1;
}

Result<std::string> extractAppUpdate(std::string_view archive, const std::string& staging,
                                     std::string_view version) {
  std::map<std::string, std::string> entries;
  int64_t declared = 0;
  auto walked = walkZip(archive, [&](const ZipMember& m, const ByteSource& source) -> Status {
    // A repeated name is refused because emplace would silently keep the first copy and drop the
    // second.
    if (!m.regular || !localCleanPath(m.name) || !allowedUpdateFile(m.name) || entries.count(m.name))
      return fail(kBadPath);
    if (m.size > kAppPackageLimit) return fail(kBadSize);
    // Each size is bounded before it is added, so the running total is checked long before it
    // could overflow.
    declared += m.size;
    if (declared > kAppExtractLimit) return fail(kBadSize);
    auto bytes = readMember(source);
    if (!bytes) return fail(bytes.error());
    entries.emplace(m.name, std::move(*bytes));
    return {};
  });
  if (!walked) return fail(walked.error());
  if (auto checked = checkManifest(entries, version); !checked) return fail(checked.error());
  const std::string exeName(platform::editionNames().executable);
  // The manifest check only proves that list and entries agree; a package that consistently leaves
  // out the program would pass it.
  if (!entries.count(exeName)) return fail("更新包缺少主程序");

  for (const auto& [name, bytes] : entries) {
    const std::string path = nativeJoin(staging, name);
    if (auto r = writeFileAtomic(path, bytes); !r) return fail(r.error());
    if (name == exeName) {
      if (auto r = setPermissions(path, fs::perms::owner_all); !r) return fail(r.error());
    }
  }
  return nativeJoin(staging, exeName);
}

namespace {

// Copies one rule set unless the installation has that name already.
Status copyMissingRule(const fs::directory_entry& item, const std::string& to) {
  std::error_code ec;
  if (item.is_directory(ec)) return fail("无效规则目录");
  const std::string target = nativeJoin(to, item.path().filename().string());
  // symlink_status looks at the link itself, so a dangling link counts as present and is refused
  // as not regular, instead of being written through.
  auto status = fs::symlink_status(target, ec);
  if (fs::exists(status)) {
    if (!fs::is_regular_file(status)) return fail("规则目标不是普通文件");
    return {};  // rule files the installation has are never overwritten
  }
  auto bytes = readFile(item.path().string());
  if (!bytes) return fail(bytes.error());
  // The exclusive open also covers a file that appears after the check above: it fails rather than
  // overwriting.
  auto file = platform::File::open(target, platform::OpenMode::WriteExclusive);
  if (!file) return fail(file.error());
  if (auto w = file->write(*bytes); !w) return w;
  return file->close();
}

}  // namespace

// Stops at the first failure and leaves the rules copied so far in place; a later run finds them
// and skips them. A package without rule sets is valid and changes nothing.
Status copyMissingRules(const std::string& staging, const std::string& root) {
  const fs::path from = fs::path(nativeJoin(staging, "bin/srss"));
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  if (ec) return fail("open " + from.string() + ": " + ec.message());
  const std::string to = nativeJoin(root, "bin/srss");
  if (auto r = makeDirs(to); !r) return r;
  while (it != fs::directory_iterator()) {
    if (auto r = copyMissingRule(*it, to); !r) return r;
    // The increment with an error code reports a failed read instead of throwing, and must be
    // checked before the iterator is used again.
    it.increment(ec);
    if (ec) return fail("readdir " + from.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace nodeharbor
