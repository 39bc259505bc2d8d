// Release records, version texts and package extraction: everything of the
// core installation that needs no App.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "cores/install.h"
#include "platform/environment.h"
#include "util/archive.h"
#include "util/json.h"
#include "util/text.h"
#include "util/version.h"

namespace nodeharbor {

namespace {

constexpr std::string_view kSizeError = "核心文件大小异常";
constexpr std::string_view kBadRelease = "官方版本信息无效";

// Reads a string field; absent or null leaves it empty, another type fails.
bool readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Missing or null fields keep their defaults, while a field of the wrong type fails the record. A
// null record succeeds as an empty release, which parseRelease then drops for its empty tag.
bool readRelease(const Json& j, Release& r) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  if (!readString(j, "tag_name", r.tagName)) return false;
  if (auto d = j.find("draft"); d != j.end() && !d->is_null()) {
    if (!d->is_boolean()) return false;
    r.draft = d->get<bool>();
  }
  auto assets = j.find("assets");
  if (assets == j.end() || assets->is_null()) return true;
  if (!assets->is_array()) return false;
  for (const auto& a : *assets) {
    ReleaseAsset asset;
    if (!a.is_null()) {
      if (!a.is_object() || !readString(a, "name", asset.name) ||
          !readString(a, "browser_download_url", asset.browserDownloadURL) ||
          !readString(a, "digest", asset.digest))
        return false;
      if (auto s = a.find("size"); s != a.end() && !s->is_null()) {
        if (!s->is_number_integer()) return false;
        asset.size = s->get<int64_t>();
      }
    }
    // A null entry is kept as an asset with an empty name.
    r.assets.push_back(std::move(asset));
  }
  return true;
}

// The last path element, trailing slashes ignored.
std::string_view baseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A path such as "sing-box-1.12.0-linux-amd64/sing-box" matches "sing-box". Hard links are left
// out because such an entry names another member instead of being the file itself.
bool matches(archive_entry* e, std::string_view name) {
  const char* path = archive_entry_pathname(e);
  return path && archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
         baseName(path) == name;
}

Result<std::string> extractZip(std::string_view package, std::string_view name) {
  ArchivePtr a(archive_read_new());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK)
    return fail(archiveError(a.get()));
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // Codes below ARCHIVE_WARN are failures; after a mere warning the entry can still be used.
    if (rc < ARCHIVE_WARN) return fail(archiveError(a.get()));
    if (!matches(e, name)) continue;
    // The declared size is checked before a byte of the member is inflated.
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > kCoreSizeLimit)
      return fail(std::string(kSizeError));
    // A zip member need not declare its size up front, so readCorePayload counts the bytes again
    // as they arrive.
    return readCorePayload(entrySource(a.get()));
  }
  return fail(kNoCoreInPackage);
}

}  // namespace

namespace {

// Hands the tar reader the decompressed stream, cut at kTarStreamLimit.
struct GzipStream {
  // Borrowed from extractTarGz, which owns the reader and keeps it alive longer than this struct.
  archive* outer = nullptr;
  int64_t left = kTarStreamLimit;
  char buf[65536];
  bool failed = false;
};

// The read callback of the inner reader. It hands out a pointer to s->buf, whose content holds
// until the next call, and returning 0 tells libarchive that the stream has ended.
la_ssize_t readGzip(archive* inner, void* user, const void** out) {
  auto* s = static_cast<GzipStream*>(user);
  *out = s->buf;
  // At the limit the stream simply ends, so the tar reader sees a package cut off there and no
  // more is decompressed.
  if (s->left <= 0) return 0;
  la_ssize_t n =
      archive_read_data(s->outer, s->buf, static_cast<size_t>(std::min<int64_t>(sizeof s->buf, s->left)));
  if (n < 0) {
    s->failed = true;
    // Copies the gzip error to the inner archive, the one extractTarGz asks for its error text.
    archive_set_error(inner, EIO, "%s", archiveError(s->outer).c_str());
    return -1;
  }
  s->left -= n;
  return n;
}

// Works with two readers: the outer one undoes gzip and shows the result as a single raw member,
// the inner one parses that as tar. The split lets readGzip count decompressed bytes, including
// those of members that are skipped.
Result<std::string> extractTarGz(std::string_view package, std::string_view name) {
  ArchivePtr outer(archive_read_new());
  archive_read_support_filter_gzip(outer.get());
  archive_read_support_format_raw(outer.get());
  archive_entry* e = nullptr;
  if (archive_read_open_memory(outer.get(), package.data(), package.size()) != ARCHIVE_OK ||
      archive_read_next_header(outer.get(), &e) != ARCHIVE_OK)
    return fail(archiveError(outer.get()));
  // Without this check raw bytes that are not gzip at all would pass through.
  if (archive_filter_code(outer.get(), 0) != ARCHIVE_FILTER_GZIP) return fail("gzip: invalid header");

  // On the heap because of its 64 KiB buffer. The order of declaration matters: inner is destroyed
  // first, then the stream it reads from, then the outer reader behind that stream.
  auto stream = std::make_unique<GzipStream>();
  stream->outer = outer.get();
  ArchivePtr inner(archive_read_new());
  archive_read_support_format_tar(inner.get());
  if (archive_read_open(inner.get(), stream.get(), nullptr, readGzip, nullptr) != ARCHIVE_OK)
    return fail(archiveError(inner.get()));
  for (;;) {
    int rc = archive_read_next_header(inner.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(archiveError(inner.get()));
    if (!matches(e, name)) continue;
    if (archive_entry_size(e) > kCoreSizeLimit) return fail(std::string(kSizeError));
    return readCorePayload(entrySource(inner.get()));
  }
  return fail(kNoCoreInPackage);
}

}  // namespace

// A set but empty variable counts as not set. All trailing slashes go, so callers can append a
// path that starts with one.
std::string githubAPIBase() {
  std::string base = "https://api.github.com";
  if (auto v = platform::environmentVariable("NODEHARBOR_GITHUB_API"); v && !v->empty()) base = std::move(*v);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

// The tag plays no part in Xray names: darwin and arm64 give "Xray-macos-arm64-v8a.zip". For
// sing-box, "v1.12.0" with linux and amd64 gives "sing-box-1.12.0-linux-amd64-musl.tar.gz".
// Architecture is checked first, then platform, then engine, which decides the error when several
// are unsupported.
Result<std::string> coreAssetName(std::string_view engine, std::string_view tag, std::string_view os,
                                  std::string_view arch) {
  if (arch != "amd64" && arch != "arm64") return fail("暂不支持 CPU 架构 " + std::string(arch));
  if (os != "windows" && os != "linux" && os != "darwin") return fail("暂不支持平台 " + std::string(os));
  if (engine == "xray") {
    std::string name = "Xray-";
    name += os == "darwin" ? "macos" : os;
    name += arch == "amd64" ? "-64" : "-arm64-v8a";
    return name + ".zip";
  }
  if (engine == "sing-box") {
    if (!tag.empty() && tag.front() == 'v') tag.remove_prefix(1);
    std::string name = "sing-box-";
    name.append(tag).append("-").append(os).append("-").append(arch);
    name += os == "windows" ? ".zip" : os == "darwin" ? ".tar.gz" : "-musl.tar.gz";
    return name;
  }
  return fail(kUnknownEngine);
}

Result<Release> parseRelease(std::string_view engine, std::string_view body) {
  auto parsed = parseJSON(body);
  if (!parsed) return fail(std::string(kBadRelease));
  Release picked;
  if (engine == "xray") {
    if (!parsed->is_array() && !parsed->is_null()) return fail(std::string(kBadRelease));
    if (parsed->is_array()) {
      // The list may come in any order, since each tag is compared with the best so far. One
      // malformed record fails the whole answer, even if it is a draft.
      for (const auto& item : *parsed) {
        Release r;
        if (!readRelease(item, r)) return fail(std::string(kBadRelease));
        if (r.draft || r.tagName.empty()) continue;
        // On equal versions the earlier record stays. A first pick with an unreadable tag gives
        // way to the first readable one.
        if (picked.tagName.empty() || newerVersion(r.tagName, picked.tagName)) picked = std::move(r);
      }
    }
  } else if (!readRelease(*parsed, picked)) {
    return fail(std::string(kBadRelease));
  }
  // Also catches a null answer, an empty list and a list of drafts only.
  if (picked.tagName.empty()) return fail(std::string(kBadRelease));
  return picked;
}

std::string coreVersion(platform::Launcher& launcher, const std::string& path, std::string_view engine) {
  platform::StartOptions o;
  o.path = path;
  o.args = {"version"};
  o.output = platform::Output::CaptureStdout;
  o.captureLimit = 64 * 1024;
  auto run = launcher.run(o, std::chrono::seconds(4));
  if (!run || !run->ok()) return std::string(kVersionUnknown);
  std::string_view out = run->output;
  out = out.substr(0, out.find('\n'));
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < out.size()) {
    while (i < out.size() && isAsciiSpace(out[i])) ++i;
    size_t start = i;
    while (i < out.size() && !isAsciiSpace(out[i])) ++i;
    if (i > start) words.push_back(out.substr(start, i - start));
  }
  if (engine == "sing-box" && words.size() > 2) return std::string(words[2]);
  if (words.size() < 2) return "未知";
  return std::string(words[1]);
}

Result<std::string> readCorePayload(const ByteSource& source) {
  // One byte beyond the limit tells a file of exactly 167772160 bytes, whose next read returns 0,
  // from a larger one, which fills kKeep and ends in the error.
  constexpr size_t kKeep = static_cast<size_t>(kCoreSizeLimit) + 1;
  std::string out;
  char buf[65536];
  while (out.size() < kKeep) {
    auto n = source(buf, std::min(sizeof buf, kKeep - out.size()));
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
  return fail(std::string(kSizeError));
}

// The content decides, not a file name. Whatever lacks the zip mark is tried as gzip, where the
// filter check refuses other data.
Result<std::string> extractCorePayload(std::string_view package, std::string_view name) {
  if (package.starts_with("PK")) return extractZip(package, name);
  return extractTarGz(package, name);
}

}  // namespace nodeharbor
