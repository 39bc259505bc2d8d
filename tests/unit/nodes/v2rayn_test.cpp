// importV2rayN against SQLite files made here: path resolution, the URI that
// opens them read-only, the row mapping, warnings and errors.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "nodes/import.h"
#include "nodes/links.h"
#include "nodes/profile_rows.h"
#include "status.h"
#include "temp_dir.h"

namespace nodeharbor {
namespace {

namespace fs = std::filesystem;
using Row = std::map<std::string, std::string>;

// Compared whole with the error message, so a change of wording in the importer has to be made
// here too.
constexpr const char* kNotFound = "找不到 guiConfigs/guiNDB.db，请填写 v2rayN 的安装目录";

// The text columns and the two integer ones that writeDatabase creates. Rows name their columns
// themselves, so the order here is free, but a row key absent from this list makes its INSERT fail
// to prepare.
const char* const kColumns[] = {"Remarks",     "ConfigType",  "Address",       "Port",      "Password",
                                "Username",    "Security",    "Flow",          "Network",   "StreamSecurity",
                                "Sni",         "Fingerprint", "PublicKey",     "ShortId",   "Path",
                                "RequestHost", "Alpn",        "AllowInsecure", "ProtoExtra"};

// A failed ASSERT returns from this helper only; the calling test carries on with whatever state
// the database is in.
void exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

// A ProfileItem table like v2rayN's (integer ConfigType and Port, the rest
// text); a column missing from a row stays NULL.
void writeDatabase(const std::string& path, const std::vector<Row>& rows) {
  // SQLite creates a missing database file but not the folders above it.
  fs::create_directories(fs::path(path).parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string create = "CREATE TABLE ProfileItem (IndexId TEXT PRIMARY KEY";
  for (const char* c : kColumns) {
    // The declared type matters because the rows are bound as text: INTEGER affinity turns "443"
    // into the number 443 on insert, while a TEXT column keeps it as text.
    const bool integer = std::string(c) == "ConfigType" || std::string(c) == "Port";
    create += std::string(", ") + c + (integer ? " INTEGER" : " TEXT");
  }
  exec(db, create + ")");
  int index = 0;
  for (const Row& row : rows) {
    // Column names and placeholders grow in step, starting with the key column. A row with Remarks
    // and Port gives "IndexId, Port, Remarks" and "?, ?, ?", as the map iterates in key order.
    std::string names = "IndexId", marks = "?";
    for (const auto& [k, v] : row) {
      names += ", " + k;
      marks += ", ?";
    }
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "INSERT INTO ProfileItem (" + names + ") VALUES (" + marks + ")";
    ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // The counter keeps the primary key unique, so rows may share a name or have none.
    const std::string id = "row" + std::to_string(index++);
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // Placeholders count from 1 and the first is the id, so the row's values start at 2. This
    // second pass over the unchanged map meets the keys in the same order as the first, which is
    // what pairs each value with its column.
    int i = 2;
    for (const auto& [k, v] : row) sqlite3_bind_text(stmt, i++, v.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    // Each statement has to be finalized before the close below; sqlite3_close refuses a
    // connection that still has one open.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

// A row that imports without any warning. ConfigType 6 is read as trojan, and the address, port
// and password are filled in; tests tell the databases apart by the name alone.
Row trojanRow(const std::string& name) {
  return {
      {"Remarks", name}, {"ConfigType", "6"}, {"Address", "t.example"}, {"Port", "443"}, {"Password", "pw"}};
}

// Keeps the order of the nodes, so comparing the result checks the order of import as well as the
// names.
std::vector<std::string> names(const V2rayNNodes& r) {
  std::vector<std::string> out;
  for (const auto& n : r.nodes) out.push_back(n.name);
  return out;
}

void touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "MZ";
}

// Resolution works on the text of the path; none of these files is created. A last component
// ending in ".exe", in any case, is replaced by guiConfigs/guiNDB.db beside it, one ending in
// ".db" is taken as it is, and anything else is a folder to which guiConfigs/guiNDB.db is added,
// even when that folder is guiConfigs itself.
TEST(V2rayNPath, Resolution) {
  struct Case {
    const char* name;
    const char* path;
    // Passed in rather than taken from the platform, so both sets of separator rules are tested on
    // one machine. It decides whether a backslash separates: "/opt/a.db\b" is a folder named
    // "a.db\b" without it, and "C:\a.db\b" a folder "b" inside "a.db" with it.
    bool windows;
    const char* want;
  } cases[] = {
      {"folder", "/opt/v2rayN", false, "/opt/v2rayN/guiConfigs/guiNDB.db"},
      {"folder with slash", "/opt/v2rayN/", false, "/opt/v2rayN/guiConfigs/guiNDB.db"},
      {"executable", "/opt/v2rayN/v2rayN.exe", false, "/opt/v2rayN/guiConfigs/guiNDB.db"},
      {"executable upper case", "/opt/v2rayN/V2RAYN.EXE", false, "/opt/v2rayN/guiConfigs/guiNDB.db"},
      {"database", "/opt/v2rayN/guiConfigs/guiNDB.db", false, "/opt/v2rayN/guiConfigs/guiNDB.db"},
      {"database upper case", "/x/PROFILES.DB", false, "/x/PROFILES.DB"},
      {"guiConfigs folder", "/opt/v2rayN/guiConfigs", false, "/opt/v2rayN/guiConfigs/guiConfigs/guiNDB.db"},
      {"dot in a folder name", "/opt/v2.db/sub", false, "/opt/v2.db/sub/guiConfigs/guiNDB.db"},
      {"bare executable", "v2rayN.exe", false, "./guiConfigs/guiNDB.db"},
      {"executable at the root", "/v2rayN.exe", false, "/guiConfigs/guiNDB.db"},
      {"windows executable", "C:\\Tools\\v2rayN\\v2rayN.Exe", true,
       "C:\\Tools\\v2rayN\\guiConfigs\\guiNDB.db"},
      {"windows folder", "C:\\Tools\\v2rayN", true, "C:\\Tools\\v2rayN\\guiConfigs\\guiNDB.db"},
      {"windows database", "D:/x/guiNDB.DB", true, "D:/x/guiNDB.DB"},
      {"backslash is a name byte off Windows", "/opt/a.db\\b", false, "/opt/a.db\\b/guiConfigs/guiNDB.db"},
      {"backslash separates on Windows", "C:\\a.db\\b", true, "C:\\a.db\\b\\guiConfigs\\guiNDB.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(v2rayNDatabasePath(c.path, c.windows), c.want);
  }
}

// SQLite gives '?', '#' and '%' a meaning in a file URI, so those bytes in a path must be escaped
// or they would cut or change the name. "/x?mode=rw#f%41/c.db" becomes
// "/x%3Fmode%3Drw%23f%2541/c.db", and the only real parameter left is the mode=ro at the end.
TEST(V2rayNPath, ReadOnlyURI) {
  struct Case {
    const char* name;
    const char* path;
    bool windows;
    const char* want;
  } cases[] = {
      {"windows drive", "C:\\Tools\\v2rayN\\guiConfigs\\guiNDB.db", true,
       "file:///C:/Tools/v2rayN/guiConfigs/guiNDB.db?mode=ro"},
      {"posix", "/home/u/v2rayN/guiConfigs/guiNDB.db", false,
       "file:///home/u/v2rayN/guiConfigs/guiNDB.db?mode=ro"},
      {"space", "/a b/c.db", false, "file:///a%20b/c.db?mode=ro"},
      {"query, fragment and percent", "/x?mode=rw#f%41/c.db", false,
       "file:///x%3Fmode%3Drw%23f%2541/c.db?mode=ro"},
      {"non-ASCII", "/节点/c.db", false, "file:///%E8%8A%82%E7%82%B9/c.db?mode=ro"},
      {"backslash off Windows", "/a\\b.db", false, "file:///a%5Cb.db?mode=ro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sqliteReadOnlyURI(c.path, c.windows), c.want);
  }
}

TEST(V2rayNImport, ExecutableFolderAndDatabaseReachTheSameFile) {
  test::TempDir dir("v2rayn");
  const std::string root = dir / "v2rayN";
  writeDatabase(root + "/guiConfigs/guiNDB.db", {trojanRow("A"), trojanRow("B")});
  touch(root + "/v2rayN.exe");
  // A second database with an upper-case extension and another base name, to show that a database
  // path is used as given and not replaced by guiNDB.db.
  fs::copy_file(root + "/guiConfigs/guiNDB.db", root + "/guiConfigs/COPY.DB");

  // Only v2rayN.exe is created. Where file names are case-sensitive, V2RAYN.EXE does not exist and
  // still has to lead to the database, because the importer goes by the name of the executable.
  for (const std::string& path : {root, root + "/", root + "/v2rayN.exe", root + "/V2RAYN.EXE",
                                  root + "/guiConfigs/guiNDB.db", root + "/guiConfigs/COPY.DB"}) {
    SCOPED_TRACE(path);
    auto r = importV2rayN(path);
    ASSERT_OK(r);
    EXPECT_EQ(names(*r), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(r->warnings.empty());
  }
}

TEST(V2rayNImport, RelativePathIsTakenFromTheWorkingDirectory) {
  test::TempDir dir("v2rayn");
  writeDatabase(dir / "rel/guiConfigs/guiNDB.db", {trojanRow("R")});
  // The working directory belongs to the whole process, so it is saved here and put back before
  // the assertion on the result. A failed ASSERT returns at once and would otherwise leave later
  // tests running inside the temporary folder.
  const auto previous = fs::current_path();
  fs::current_path(dir.path());
  auto r = importV2rayN("rel");
  fs::current_path(previous);
  ASSERT_OK(r);
  EXPECT_EQ(names(*r), (std::vector<std::string>{"R"}));
}

TEST(V2rayNImport, Failures) {
  test::TempDir dir("v2rayn");
  writeDatabase(dir / "ok/guiConfigs/guiNDB.db", {trojanRow("A")});
  // A database without the profile table, and a file that is no database.
  {
    fs::create_directories(dir / "empty/guiConfigs");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "empty/guiConfigs/guiNDB.db").c_str(), &db), SQLITE_OK);
    // Creating some table makes SQLite write a real database, so the import gets past opening the
    // file and fails on the missing ProfileItem.
    exec(db, "CREATE TABLE Other (x TEXT)");
    sqlite3_close(db);
  }
  fs::create_directories(dir / "junk/guiConfigs");
  // The file must have content: SQLite takes a file of zero bytes for an empty database, which
  // would give the "no such table" error instead of "not a database".
  std::ofstream(dir / "junk/guiConfigs/guiNDB.db") << std::string(4096, 'x');

  struct Case {
    const char* name;
    // A std::string because one case holds a NUL byte. As a C string that path would end before
    // the NUL and name the good database, so the import would succeed where it has to fail.
    std::string path;
    std::string want;
  } cases[] = {
      {"guiConfigs folder itself", dir / "ok/guiConfigs", kNotFound},
      {"missing folder", dir / "nothing", kNotFound},
      {"missing database file", dir / "ok/other.db", kNotFound},
      {"NUL byte", dir / "ok/guiConfigs/guiNDB.db" + std::string(1, '\0') + "x", kNotFound},
      {"no ProfileItem table", dir / "empty", "读取 v2rayN 节点失败: no such table: ProfileItem"},
      {"not a database", dir / "junk", "读取 v2rayN 节点失败: file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = importV2rayN(c.path);
    ASSERT_FALSE(r);
    // A path that leads to no file gets the fixed message. Once a file is found, the error is a
    // prefix followed by SQLite's own text, so these two cases also depend on SQLite's wording.
    EXPECT_EQ(r.error().message, c.want);
  }
}

TEST(V2rayNImport, QueryAndFragmentCharactersNameTheFile) {
  test::TempDir dir("v2rayn");
  // Decoys where a path cut at "?", "#" or decoded at "%" would land.
  writeDatabase(dir / "p", {trojanRow("decoy p")});
  // "%41" decodes to "A", so an unescaped percent in the URI would open this one and return its
  // name.
  writeDatabase(dir / "A/guiConfigs/guiNDB.db", {trojanRow("decoy A")});
  // Put into a URI unescaped, this path would end at the '?', open the decoy "p" and ask for the
  // writable mode=rwc.
  writeDatabase(dir / "p?mode=rwc&x#y/guiConfigs/guiNDB.db", {trojanRow("inside")});
  writeDatabase(dir / "%41/guiConfigs/guiNDB.db", {trojanRow("percent")});
  writeDatabase(dir / "a b/节点/guiConfigs/guiNDB.db", {trojanRow("spaced")});

  struct Case {
    std::string path;
    const char* want;
  } cases[] = {
      {dir / "p?mode=rwc&x#y", "inside"},
      {dir / "%41", "percent"},
      {dir / "a b/节点/v2rayN.exe", "spaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = importV2rayN(c.path);
    ASSERT_OK(r);
    // Each database holds one node with its own name, so a mismatch shows which file was opened
    // instead.
    EXPECT_EQ(names(*r), (std::vector<std::string>{c.want}));
  }
}

// Compares the bytes, the modification time and the folder listing before and after, since a write
// could show in one of them and not in the others.
TEST(V2rayNImport, DatabaseIsNeverWritten) {
  test::TempDir dir("v2rayn");
  const std::string file = dir / "guiConfigs/guiNDB.db";
  // One row that becomes a node and one of an unsupported type, so both outcomes are run against
  // the file.
  writeDatabase(file, {trojanRow("A"), {{"Remarks", "bad"}, {"ConfigType", "2"}}});
  // An old modification time, so that any write would show.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  // Must come after the last write to the database and before the stat below, which records this
  // time as the one to compare with.
  fs::last_write_time(file, old);
  const std::string before = test::readText(file);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  const auto mtime = st.st_mtim;

  // Once through the folder and once through the file itself, since both ways of naming the
  // database have to leave it untouched.
  ASSERT_TRUE(importV2rayN(dir.path()));
  ASSERT_TRUE(importV2rayN(file));

  EXPECT_EQ(test::readText(file), before);
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, mtime.tv_sec);
  // Seconds alone would miss a change within the same second, so the nanoseconds are compared too.
  EXPECT_EQ(after.st_mtim.tv_nsec, mtime.tv_nsec);
  // No journal or write-ahead file appeared beside it.
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir / "guiConfigs")) entries.push_back(e.path().filename());
  // SQLite puts its journal, write-ahead and shared-memory files beside the database under longer
  // names, so a leftover one would be a second entry. With a single entry expected, the
  // unspecified order of the directory iterator does not matter.
  EXPECT_EQ(entries, (std::vector<std::string>{"guiNDB.db"}));
}

// One database with a row for each rule, so that order and warnings are checked over the mix.
// Types 2 and 9 and a NULL type are refused. In several rows a column and ProtoExtra disagree on
// purpose, to show which of them wins.
TEST(V2rayNImport, RowMapping) {
  test::TempDir dir("v2rayn");
  writeDatabase(
      dir / "guiConfigs/guiNDB.db",
      {
          {{"Remarks", "ws2"}, {"ConfigType", "2"}},
          {{"Remarks", "nine"}, {"ConfigType", "9"}, {"Address", "h"}, {"Port", "1"}},
          {{"Remarks", "no type"}, {"Address", "h"}, {"Port", "1"}},
          {{"Remarks", "tuic extra"},
           {"ConfigType", "8"},
           {"Address", "tu.example"},
           {"Port", "443"},
           {"Password", "pw"},
           {"Username", "user-uuid"},
           {"ProtoExtra", R"({"TuicUuid":"extra-uuid"})"}},
          {{"Remarks", "tuic user"},
           {"ConfigType", "8"},
           {"Address", "tu.example"},
           {"Port", "444"},
           {"Password", "pw"},
           {"Username", "user-uuid"},
           {"ProtoExtra", R"({"TuicUuid":""})"}},
          {{"Remarks", "vmess auto"},
           {"ConfigType", "1"},
           {"Address", "vm.example"},
           {"Port", "8443"},
           {"Password", "vm-id"},
           {"Security", ""},
           {"ProtoExtra", R"({"AlterId":"2"})"}},
          {{"Remarks", "vmess extra"},
           {"ConfigType", "1"},
           {"Address", "vm.example"},
           {"Port", "8444"},
           {"Password", "vm-id"},
           {"Security", "none"},
           {"ProtoExtra", R"({"VmessSecurity":"aes-128-gcm","AlterId":4})"}},
          {{"Remarks", "vmess column"},
           {"ConfigType", "1"},
           {"Address", "vm.example"},
           {"Port", "8445"},
           {"Password", "vm-id"},
           {"Security", "chacha20-poly1305"}},
          {{"Remarks", "grpc"},
           {"ConfigType", "5"},
           {"Address", "g.example"},
           {"Port", "443"},
           {"Password", "vl-id"},
           {"Network", "grpc"},
           {"Path", "svc"},
           {"StreamSecurity", "tls"},
           {"Sni", "sni.example"},
           {"AllowInsecure", "TRUE"},
           {"Alpn", "h2,http/1.1"},
           {"Fingerprint", "firefox"},
           {"Flow", "column-flow"},
           {"ProtoExtra", R"({"Flow":"xtls-rprx-vision","VlessEncryption":"none"})"}},
          {{"Remarks", "flow column"},
           {"ConfigType", "5"},
           {"Address", "g.example"},
           {"Port", "444"},
           {"Password", "vl-id"},
           {"Flow", "column-flow"},
           {"AllowInsecure", "false"},
           {"StreamSecurity", "tls"}},
          {{"Remarks", ""},
           {"ConfigType", "6"},
           {"Address", "anon.example"},
           {"Port", "443"},
           {"Password", "pw"}},
          {{"Remarks", ""}, {"ConfigType", "6"}, {"Address", ""}, {"Port", "443"}, {"Password", "pw"}},
          {{"Remarks", "not json"},
           {"ConfigType", "3"},
           {"Address", "ss.example"},
           {"Port", "8388"},
           {"Password", "pw"},
           {"Security", "aes-256-gcm"},
           {"ProtoExtra", "{not json"}},
          {{"Remarks", "ss extra"},
           {"ConfigType", "3"},
           {"Address", "ss.example"},
           {"Port", "8389"},
           {"Password", "pw"},
           {"Security", "aes-256-gcm"},
           {"ProtoExtra", R"({"SsMethod":"chacha20-ietf-poly1305","VmessSecurity":"x"})"}},
          {{"Remarks", "socks"},
           {"ConfigType", "4"},
           {"Address", "127.0.0.1"},
           {"Port", "1080"},
           {"Username", "u"},
           {"Password", "p"}},
          {{"Remarks", "reality"},
           {"ConfigType", "5"},
           {"Address", "r.example"},
           {"Port", "443"},
           {"Password", "vl-id"},
           {"StreamSecurity", "reality"},
           {"Sni", "www.example"},
           {"PublicKey", "pk"},
           {"ShortId", "ab"},
           {"Fingerprint", "safari"}},
          {{"Remarks", "ws"},
           {"ConfigType", "6"},
           {"Address", "w.example"},
           {"Port", "443"},
           {"Password", "pw"},
           {"Network", "ws"},
           {"Path", "/p"},
           {"RequestHost", "cdn.example"}},
          {{"Remarks", "http"}, {"ConfigType", "10"}, {"Address", "h.example"}, {"Port", "8080"}},
          {{"Remarks", "anytls"},
           {"ConfigType", "11"},
           {"Address", "a.example"},
           {"Port", "443"},
           {"Password", "pw"}},
          {{"Remarks", "hy2"},
           {"ConfigType", "7"},
           {"Address", "hy.example"},
           {"Port", "443"},
           {"Password", "pw"},
           {"ProtoExtra", R"({"obfs":"salamander"})"}},
          {{"Remarks", "no port"}, {"ConfigType", "6"}, {"Address", "t.example"}, {"Password", "pw"}},
      });
  auto r = importV2rayN(dir.path());
  ASSERT_OK(r);
  // Of the 21 rows, five give a warning and 16 a node. Warnings follow the row order and begin
  // with the row's Remarks, so the nameless row without an address begins with the colon. "ws2"
  // has no address or port either, yet it is reported for its type.
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"ws2：暂不支持这种配置类型", "nine：暂不支持这种配置类型",
                                                   "no type：暂不支持这种配置类型", "：服务器地址或端口无效",
                                                   "no port：服务器地址或端口无效"}));
  std::map<std::string, Node> byName;
  // Works only while the names are unique, as a later node would replace an earlier one. Looking
  // up a name that is not there inserts an empty Node, so check the list of names below first when
  // a later expectation fails.
  for (const auto& n : r->nodes) byName[n.name] = n;
  // Skipped rows leave no gap and the others keep their order. A row with blank Remarks is named
  // from its protocol and address, "trojan · anon.example".
  EXPECT_EQ(names(*r),
            (std::vector<std::string>{"tuic extra", "tuic user", "vmess auto", "vmess extra", "vmess column",
                                      "grpc", "flow column", "trojan · anon.example", "not json", "ss extra",
                                      "socks", "reality", "ws", "http", "anytls", "hy2"}));

  // TuicUuid from ProtoExtra wins over the Username column, but only when it is not empty: the
  // second row has "" there and falls back to "user-uuid".
  EXPECT_EQ(byName["tuic extra"].outbound.json()["uuid"], "extra-uuid");
  EXPECT_EQ(byName["tuic user"].outbound.json()["uuid"], "user-uuid");
  EXPECT_EQ(byName["tuic user"].engine, "sing-box");

  const Json vmAuto = byName["vmess auto"].outbound.json()["settings"]["vnext"][0]["users"][0];
  // An empty Security column with no VmessSecurity in ProtoExtra becomes "auto".
  EXPECT_EQ(vmAuto["security"], "auto");
  // AlterId is accepted as the text "2" here and as the number 4 in the next row; both come out as
  // numbers.
  EXPECT_EQ(vmAuto["alterId"], 2);
  const Json vmExtra = byName["vmess extra"].outbound.json()["settings"]["vnext"][0]["users"][0];
  // VmessSecurity overrides the column, which says "none" in this row. The row after it has no
  // ProtoExtra, so its column value is used.
  EXPECT_EQ(vmExtra["security"], "aes-128-gcm");
  EXPECT_EQ(vmExtra["alterId"], 4);
  EXPECT_EQ(byName["vmess column"].outbound.json()["settings"]["vnext"][0]["users"][0]["security"],
            "chacha20-poly1305");

  const Json grpc = byName["grpc"].outbound.json();
  // For gRPC the Path column holds the service name; for the WebSocket row further down the same
  // column is the path.
  EXPECT_EQ(grpc["streamSettings"]["grpcSettings"]["serviceName"], "svc");
  EXPECT_EQ(grpc["streamSettings"]["tlsSettings"]["serverName"], "sni.example");
  // The flag is text in the database and its case is ignored, so "TRUE" counts as true.
  EXPECT_EQ(grpc["streamSettings"]["tlsSettings"]["allowInsecure"], true);
  EXPECT_EQ(grpc["streamSettings"]["tlsSettings"]["fingerprint"], "firefox");
  // The comma-separated column is split into a list.
  EXPECT_EQ(grpc["streamSettings"]["tlsSettings"]["alpn"], Json::array({"h2", "http/1.1"}));
  // Flow in ProtoExtra beats the column, which holds "column-flow" in this row too; the "flow
  // column" row has no ProtoExtra and keeps it.
  EXPECT_EQ(grpc["settings"]["vnext"][0]["users"][0]["flow"], "xtls-rprx-vision");
  EXPECT_EQ(grpc["settings"]["vnext"][0]["users"][0]["encryption"], "none");
  EXPECT_EQ(byName["flow column"].outbound.json()["settings"]["vnext"][0]["users"][0]["flow"], "column-flow");
  // The text "false" must be read as a value; a test for a non-empty column would turn it into
  // true.
  EXPECT_EQ(byName["flow column"].outbound.json()["streamSettings"]["tlsSettings"]["allowInsecure"], false);

  EXPECT_EQ(byName["trojan · anon.example"].server, "anon.example");
  // ProtoExtra that is not JSON neither loses the row nor adds a warning; the node is built from
  // the columns alone.
  const Json notJson = byName["not json"].outbound.json()["settings"]["servers"][0];
  EXPECT_EQ(notJson["method"], "aes-256-gcm");
  EXPECT_EQ(notJson["port"], 8388);
  // SsMethod replaces the Security column, and the VmessSecurity in the same object has no effect
  // on a Shadowsocks row.
  EXPECT_EQ(byName["ss extra"].outbound.json()["settings"]["servers"][0]["method"], "chacha20-ietf-poly1305");

  const Json socks = byName["socks"].outbound.json()["settings"]["servers"][0];
  EXPECT_EQ(socks["users"][0]["user"], "u");
  EXPECT_EQ(socks["users"][0]["pass"], "p");
  // With StreamSecurity "reality", Sni and Fingerprint go here along with the key and short id,
  // where the "tls" row has them in tlsSettings.
  const Json reality = byName["reality"].outbound.json()["streamSettings"]["realitySettings"];
  EXPECT_EQ(reality["publicKey"], "pk");
  EXPECT_EQ(reality["shortId"], "ab");
  EXPECT_EQ(reality["serverName"], "www.example");
  EXPECT_EQ(reality["fingerprint"], "safari");
  const Json ws = byName["ws"].outbound.json()["streamSettings"]["wsSettings"];
  EXPECT_EQ(ws["path"], "/p");
  // RequestHost ends up as the Host header and leaves the server address as it is.
  EXPECT_EQ(ws["headers"]["Host"], "cdn.example");
  EXPECT_EQ(byName["http"].protocol, "http");
  EXPECT_EQ(byName["anytls"].protocol, "anytls");
  // No obfuscation settings are taken over for Hysteria2.
  EXPECT_FALSE(byName["hy2"].outbound.json().contains("obfs"));
  for (const auto& n : r->nodes) {
    // The importer leaves both fields empty, whatever the protocol.
    EXPECT_TRUE(n.id.empty());
    EXPECT_TRUE(n.originalName.empty());
  }
}

// Every node a database gives can be shared: its link reads back to the
// same outbound and name (Trojan without TLS and VMess with REALITY too).
TEST(V2rayNImport, EveryRowKindRoundTripsThroughItsLink) {
  test::TempDir dir("v2rayn");
  const auto row = [](const char* name, const char* type, Row more) {
    Row r = {{"Remarks", name},
             {"ConfigType", type},
             {"Address", "h.example"},
             {"Port", "443"},
             {"Password", "pw"}};
    r.insert(more.begin(), more.end());
    return r;
  };
  const std::vector<Row> rows = {
      row("vmess reality", "1",
          {{"StreamSecurity", "reality"}, {"PublicKey", "K"}, {"ShortId", "ab"}, {"Sni", "s.example"}}),
      row("vmess ws", "1",
          {{"Network", "ws"}, {"Path", "/w"}, {"RequestHost", "cdn"}, {"StreamSecurity", "tls"}}),
      row("ss", "3", {{"ProtoExtra", R"({"SsMethod":"aes-256-gcm"})"}}),
      row("socks", "4", {{"Username", "u"}}),
      row("vless reality", "5",
          {{"Flow", "xtls-rprx-vision"},
           {"StreamSecurity", "reality"},
           {"PublicKey", "K"},
           {"Fingerprint", "ios"}}),
      row("vless grpc", "5",
          {{"Network", "grpc"}, {"Path", "svc"}, {"StreamSecurity", "tls"}, {"Alpn", "h2"}}),
      row("trojan without tls", "6", {}),
      row("trojan tls", "6", {{"StreamSecurity", "tls"}, {"AllowInsecure", "true"}}),
      row("hysteria2", "7", {{"Sni", "s.example"}}),
      row("tuic", "8", {{"Username", "UUID"}}),
      row("http tls", "10", {{"Username", "u"}, {"StreamSecurity", "tls"}}),
      row("anytls", "11", {}),
  };
  writeDatabase(dir / "guiConfigs/guiNDB.db", rows);
  auto r = importV2rayN(dir.path());
  ASSERT_OK(r);
  EXPECT_TRUE(r->warnings.empty()) << r->warnings.front();
  ASSERT_EQ(r->nodes.size(), rows.size());
  for (const Node& node : r->nodes) {
    SCOPED_TRACE(node.name);
    auto link = shareLink(node);
    ASSERT_OK(link);
    auto again = parseLink(*link);
    ASSERT_OK(again) << *link;
    EXPECT_EQ(again->outbound.text(), node.outbound.text()) << *link;
    EXPECT_EQ(again->name, node.name);
  }
}

TEST(V2rayNImport, GenericColumnValues) {
  // Values of any storage class in any column: numbers read as text where
  // text is wanted, texts read as numbers where numbers are wanted.
  test::TempDir dir("v2rayn");
  const std::string file = dir / "guiConfigs/guiNDB.db";
  fs::create_directories(dir / "guiConfigs");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // Columns declared without a type have no affinity, so SQLite keeps each value as text, integer,
  // float or blob just as it is written here; the typed table of writeDatabase would convert many
  // of them. This table also lacks columns such as Username, Security and ProtoExtra, which the
  // import has to tolerate.
  exec(
      db,
      "CREATE TABLE ProfileItem (Remarks, ConfigType, Address, Port, Password, AllowInsecure, Network, Path);"
      "INSERT INTO ProfileItem VALUES (12, '6', 'n.example', '443', 1234.5, 'True', NULL, NULL);"
      "INSERT INTO ProfileItem VALUES (X'6869', 6.0, 'f.example', 443, 'pw', 1, NULL, NULL);"
      "INSERT INTO ProfileItem VALUES ('blob', 6, X'622e6578616d706c65', 443.0, 'pw', NULL, 'grpc', "
      "X'7376');");
  sqlite3_close(db);
  auto r = importV2rayN(file);
  ASSERT_OK(r);
  // A float ConfigType reads "6" in %g form; a float port reads "443" too.
  EXPECT_EQ(names(*r), (std::vector<std::string>{"12", "hi", "blob"}));
  // The password is stored as a float and must come back as the text "1234.5", while the port of
  // the same row is stored as text and must come back as a number.
  EXPECT_EQ(r->nodes[0].outbound.json()["settings"]["servers"][0]["password"], "1234.5");
  EXPECT_EQ(r->nodes[0].outbound.json()["settings"]["servers"][0]["port"], 443);
  // Address and Path are blobs in this row, and their bytes are taken as the text.
  EXPECT_EQ(r->nodes[2].server, "b.example");
  EXPECT_EQ(r->nodes[2].outbound.json()["streamSettings"]["grpcSettings"]["serviceName"], "sv");
}

// Texts of any size: the name is cut to 256 characters, any other field
// past 4096 bytes refuses its row with a warning that quotes the cut name,
// and a huge value in a column nobody reads changes nothing.
TEST(V2rayNImport, HugeTextsAreBounded) {
  test::TempDir dir("v2rayn");
  const std::string file = dir / "guiConfigs/guiNDB.db";
  const std::string huge(3 << 20, 'r');  // 3 MiB
  const std::string hugeCJK = [] {
    std::string out;
    for (int i = 0; i < 400000; ++i) out += "名";
    return out;
  }();
  std::string cjk256;
  for (int i = 0; i < 256; ++i) cjk256 += "名";
  const std::string r256(256, 'r');
  Row longAddress = trojanRow("addr");
  longAddress["Address"] = std::string(5000, 'a');
  Row longExtra = trojanRow("extra");
  longExtra["ProtoExtra"] = R"({"Flow":")" + std::string(5000, 'f') + R"("})";
  Row longPath = trojanRow(huge);
  longPath["Network"] = "ws";
  longPath["Path"] = "/" + std::string(4096, 'p');
  Row unsupported = trojanRow(hugeCJK);
  unsupported["ConfigType"] = "2";
  Row atTheLimit = trojanRow("limit");
  atTheLimit["Network"] = "ws";
  atTheLimit["Path"] = "/" + std::string(4095, 'p');
  writeDatabase(
      file, {trojanRow(huge), trojanRow(hugeCJK), longAddress, longExtra, longPath, unsupported, atTheLimit});
  // A huge value of a column that is not read, and a column name that needs quoting.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  exec(db, "ALTER TABLE ProfileItem ADD COLUMN \"Odd \"\"Name\" BLOB");
  exec(db, "UPDATE ProfileItem SET \"Odd \"\"Name\" = zeroblob(4000000) WHERE IndexId = 'row6'");
  sqlite3_close(db);

  auto r = importV2rayN(file);
  ASSERT_OK(r);
  EXPECT_EQ(names(*r), (std::vector<std::string>{r256, cjk256, "limit"}));
  EXPECT_EQ(r->nodes[2].outbound.json()["streamSettings"]["wsSettings"]["path"],
            "/" + std::string(4095, 'p'));
  EXPECT_EQ(r->warnings, (std::vector<std::string>{
                             "addr：节点字段 server 过长（最多 4096 字节）",
                             "extra：节点字段 ProtoExtra 过长（最多 4096 字节）",
                             r256 + "：节点字段 path 过长（最多 4096 字节）",
                             cjk256 + "：暂不支持这种配置类型",
                         }));
}

// Every form a ProfileItem table can take is read within the same bound: a
// rowid table through blob handles, the others cut by the query.
TEST(V2rayNImport, HugeTextsInEveryTableForm) {
  const std::string huge = "'" + std::string(3 << 20, 'r') + "'";
  const std::string cut(256, 'r');
  const std::string rows = "(" + huge + ", 6, 't.example', 443, 'pw'), (" + huge +
                           ", 2, 'u.example', 443, 'pw'), ('x', 6, " + huge + ", 443, 'pw'), ('plain', 6, " +
                           "'p.example', 443, " + huge + ")";
  const std::string columns = "Remarks TEXT, ConfigType INTEGER, Address TEXT, Port INTEGER, Password TEXT";
  struct Case {
    const char* name;
    std::string sql;
    bool incremental;
  } cases[] = {
      {"rowid_table", "CREATE TABLE ProfileItem (" + columns + "); INSERT INTO ProfileItem VALUES " + rows,
       true},
      {"integer_primary_key",
       "CREATE TABLE ProfileItem (Id INTEGER PRIMARY KEY, " + columns +
           "); INSERT INTO ProfileItem (Remarks, ConfigType, Address, Port, Password) VALUES " + rows,
       true},
      {"columns_named_like_the_rowid",
       "CREATE TABLE ProfileItem (RowId TEXT, _ROWID_ TEXT, " + columns +
           "); INSERT INTO ProfileItem (Remarks, ConfigType, Address, Port, Password) VALUES " + rows,
       true},
      {"without_rowid",
       "CREATE TABLE ProfileItem (IndexId INTEGER PRIMARY KEY, " + columns +
           ") WITHOUT ROWID; INSERT INTO ProfileItem (IndexId, Remarks, ConfigType, Address, Port, Password) "
           "SELECT row_number() OVER (), * FROM (VALUES " +
           rows + ")",
       false},
      {"view",
       "CREATE TABLE t (" + columns + "); INSERT INTO t VALUES " + rows +
           "; CREATE VIEW ProfileItem AS SELECT * FROM t",
       false},
      {"utf16_database",
       "PRAGMA encoding = 'UTF-16le'; CREATE TABLE ProfileItem (" + columns +
           "); INSERT INTO ProfileItem VALUES " + rows,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("v2rayn");
    const std::string file = dir / "guiNDB.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    exec(db, c.sql);
    sqlite3_close(db);

    sqlite3* reader = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    auto opened = v2rayn::ProfileRows::open(reader, 4097);
    ASSERT_OK(opened);
    EXPECT_EQ((*opened)->readsIncrementally(), c.incremental);
    opened->reset();
    sqlite3_close(reader);

    auto r = importV2rayN(file);
    ASSERT_OK(r);
    EXPECT_EQ(names(*r), (std::vector<std::string>{cut}));
    EXPECT_EQ(r->warnings, (std::vector<std::string>{cut + "：暂不支持这种配置类型",
                                                     "x：节点字段 server 过长（最多 4096 字节）",
                                                     "plain：节点字段 credential 过长（最多 4096 字节）"}));
  }
}

}  // namespace
}  // namespace nodeharbor
