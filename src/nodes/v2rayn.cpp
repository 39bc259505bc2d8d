// Nodes out of a v2rayN profile database, read strictly read-only.
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "nodes/bounds.h"
#include "nodes/import.h"
#include "nodes/links.h"
#include "nodes/profile_rows.h"
#include "nodes/text.h"
#include "platform/platform.h"

namespace nodeharbor {
namespace {

constexpr const char* kNotFound = "找不到 guiConfigs/guiNDB.db，请填写 v2rayN 的安装目录";
constexpr const char* kReadFailed = "读取 v2rayN 节点失败: ";
constexpr const char* kUnsupportedType = "：暂不支持这种配置类型";

constexpr bool kWindowsPaths = platform::kOS == "windows";

bool isSeparator(char c, bool windowsPaths) { return c == '/' || (windowsPaths && c == '\\'); }

size_t lastSeparator(std::string_view path, bool windowsPaths) {
  for (size_t i = path.size(); i > 0; --i) {
    if (isSeparator(path[i - 1], windowsPaths)) return i - 1;
  }
  return std::string_view::npos;
}

// From the last "." of the last element, or empty when it has none.
std::string_view extension(std::string_view path, bool windowsPaths) {
  const size_t sep = lastSeparator(path, windowsPaths);
  const size_t start = sep == std::string_view::npos ? 0 : sep + 1;
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < start) return {};
  return path.substr(dot);
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The directory part: everything before the last separator ("." when there
// is none, the root itself when the separator is the first character).
std::string directoryOf(std::string_view path, bool windowsPaths) {
  size_t sep = lastSeparator(path, windowsPaths);
  if (sep == std::string_view::npos) return ".";
  // Runs of separators before the last element go with it.
  while (sep > 0 && isSeparator(path[sep - 1], windowsPaths)) --sep;
  if (sep == 0) return std::string(1, path[0]);
  return std::string(path.substr(0, sep));
}

std::string joinElement(std::string base, std::string_view element, bool windowsPaths) {
  if (base.empty() || !isSeparator(base.back(), windowsPaths)) base += windowsPaths ? '\\' : '/';
  base += element;
  return base;
}

// Letters, digits, "-._~" and the path punctuation that SQLite's URI reader
// leaves alone; everything else (space, "%", "?", "#", non-ASCII bytes, ...)
// is percent-encoded.
constexpr links::ByteSet kURIPathSet = links::makeByteSet("-._~/:");

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, SqliteCloser>;

std::string errorText(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

std::string_view protocolOf(int64_t configType) {
  switch (configType) {
    case 1:
      return "vmess";
    case 3:
      return "shadowsocks";
    case 4:
      return "socks";
    case 5:
      return "vless";
    case 6:
      return "trojan";
    case 7:
      return "hysteria2";
    case 8:
      return "tuic";
    case 10:
      return "http";
    case 11:
      return "anytls";
    default:
      return {};
  }
}

std::string firstNonEmpty(std::string a, std::string b) { return a.empty() ? std::move(b) : std::move(a); }

// ProtoExtra holds a JSON object; anything else reads as an empty one.
Json protoExtra(const Json& row) {
  auto decoded = decodeJSONObject(stringVal(member(row, "ProtoExtra")));
  return decoded ? std::move(*decoded) : Json::object();
}

}  // namespace

std::string v2rayNDatabasePath(std::string_view path, bool windowsPaths) {
  std::string resolved(path);
  if (equalsIgnoringCase(extension(resolved, windowsPaths), ".exe"))
    resolved = directoryOf(resolved, windowsPaths);
  if (!equalsIgnoringCase(extension(resolved, windowsPaths), ".db")) {
    resolved =
        joinElement(joinElement(std::move(resolved), "guiConfigs", windowsPaths), "guiNDB.db", windowsPaths);
  }
  return resolved;
}

std::string sqliteReadOnlyURI(std::string_view absolutePath, bool windowsPaths) {
  std::string path(absolutePath);
  if (windowsPaths) {
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
  }
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  std::string uri = "file://";
  links::appendEscaped(uri, path, kURIPathSet);
  uri += "?mode=ro";
  return uri;
}

Result<V2rayNNodes> importV2rayN(const std::string& path) {
  const std::string file = v2rayNDatabasePath(path, kWindowsPaths);
  std::error_code ec;
  // A NUL byte would cut the name short at the system call: such a path
  // designates nothing.
  if (file.find('\0') != std::string::npos || !std::filesystem::exists(file, ec)) return fail(kNotFound);
  // The URI needs an absolute path; a relative one is taken from the working
  // directory, the same place the existence test above looked.
  auto absolute = std::filesystem::absolute(file, ec);
  if (ec) return fail(kNotFound);
  // A pipe or a device would hold the reader (and the import) for good.
  if (!std::filesystem::is_regular_file(file, ec))
    return fail(std::string(kReadFailed) + "not a regular file");

  const std::string uri = sqliteReadOnlyURI(absolute.string(), kWindowsPaths);
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  Database db(raw);
  if (opened != SQLITE_OK) return fail(kReadFailed + errorText(db.get()));

  // Texts are cut one byte past the field bound: what is longer is
  // refused or cut by makeNode all the same.
  auto rows = v2rayn::ProfileRows::open(db.get(), links::kFieldLimit + 1);
  if (!rows) return fail(kReadFailed + rows.error().message);

  V2rayNNodes out;
  while (true) {
    auto next = (*rows)->next();
    if (!next) return fail(next.error());
    if (!*next) break;
    const Json& row = **next;

    // Warnings quote the name as the node would carry it.
    const std::string remarks = stringVal(member(row, "Remarks"));
    const std::string_view protocol = protocolOf(intVal(member(row, "ConfigType")));
    if (protocol.empty()) {
      links::keepWarning(out.warnings, out.droppedWarnings,
                         std::string(links::firstCharacters(remarks, links::kNameLimit)) + kUnsupportedType);
      continue;
    }
    auto rowWarning = [&out, &remarks](const std::string& why) {
      links::keepWarning(out.warnings, out.droppedWarnings,
                         std::string(links::firstCharacters(remarks, links::kNameLimit)) + "：" + why);
    };
    if (stringVal(member(row, "ProtoExtra")).size() > links::kFieldLimit) {
      // Cut, it would read as no object at all and change the node.
      rowWarning("节点字段 ProtoExtra 过长（最多 " + std::to_string(links::kFieldLimit) + " 字节）");
      continue;
    }
    const Json extra = protoExtra(row);

    nodeSpec spec;
    spec.name = remarks;
    spec.protocol = std::string(protocol);
    spec.server = stringVal(member(row, "Address"));
    spec.port = intVal(member(row, "Port"));
    spec.credential = stringVal(member(row, "Password"));
    spec.user = stringVal(member(row, "Username"));
    if (protocol == "tuic")
      spec.user = firstNonEmpty(stringVal(member(extra, "TuicUuid")), std::move(spec.user));
    spec.method = firstNonEmpty(
        stringVal(member(extra, "SsMethod")),
        firstNonEmpty(stringVal(member(extra, "VmessSecurity")), stringVal(member(row, "Security"))));
    spec.flow = firstNonEmpty(stringVal(member(extra, "Flow")), stringVal(member(row, "Flow")));
    spec.encryption = stringVal(member(extra, "VlessEncryption"));
    spec.alterID = intVal(member(extra, "AlterId"));
    spec.network = stringVal(member(row, "Network"));
    spec.security = stringVal(member(row, "StreamSecurity"));
    spec.sni = stringVal(member(row, "Sni"));
    spec.clientFingerprint = stringVal(member(row, "Fingerprint"));
    spec.publicKey = stringVal(member(row, "PublicKey"));
    spec.shortID = stringVal(member(row, "ShortId"));
    spec.path = stringVal(member(row, "Path"));
    spec.host = stringVal(member(row, "RequestHost"));
    spec.alpn = stringVal(member(row, "Alpn"));
    spec.insecure = equalsIgnoringCase(stringVal(member(row, "AllowInsecure")), "true");

    auto node = makeNode(std::move(spec));
    if (node) {
      out.nodes.push_back(std::move(*node));
    } else {
      rowWarning(node.error().message);
    }
  }
  return out;
}

}  // namespace nodeharbor
