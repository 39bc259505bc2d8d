// Reading ProfileItem rows within a size bound.
#include "nodes/profile_rows.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace nodeharbor::v2rayn {
namespace {

std::string errorText(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

std::string quotedName(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

bool sameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// One column value as loosely typed data: integers stay integers (printed in
// decimal by stringVal), text stays text, blobs become byte strings.
Json columnValue(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return Json(static_cast<int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return Json(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Json(std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt, i));
      const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
      return Json::binary(bytes ? Json::binary_t::container_type(bytes, bytes + size)
                                : Json::binary_t::container_type());
    }
    default:
      return Json();
  }
}

bool isUTF8(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA encoding", -1, &stmt, nullptr) != SQLITE_OK) return false;
  bool utf8 = false;
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    utf8 = text && std::strcmp(text, "UTF-8") == 0;
  }
  sqlite3_finalize(stmt);
  return utf8;
}

// Blob handles open ordinary tables only: not views, nor virtual tables.
bool isOrdinaryTable(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'ProfileItem' COLLATE NOCASE "
      "AND sql NOT LIKE 'CREATE VIRTUAL%'";
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return false;
  const bool found = sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  return found;
}

}  // namespace

ProfileRows::~ProfileRows() {
  for (sqlite3_blob* b : blobs_)
    if (b) sqlite3_blob_close(b);
  sqlite3_finalize(stmt_);
}

Result<std::unique_ptr<ProfileRows>> ProfileRows::open(sqlite3* db, size_t keep) {
  std::unique_ptr<ProfileRows> rows(new ProfileRows(db, keep));
  {
    sqlite3_stmt* all = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT * FROM ProfileItem", -1, &all, nullptr) != SQLITE_OK)
      return fail(errorText(db));
    const int count = sqlite3_column_count(all);
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(all, i);
      rows->names_.emplace_back(name ? name : "");
    }
    sqlite3_finalize(all);
  }
  rows->blobs_.assign(rows->names_.size(), nullptr);

  // typeof() reads no content. A rowid table in UTF-8 gives each text's
  // length and first bytes through a blob handle without loading the rest;
  // the rowid goes by the first of its names no column has taken.
  std::string rowid;
  for (const char* candidate : {"rowid", "_rowid_", "oid"}) {
    const bool taken = std::any_of(rows->names_.begin(), rows->names_.end(),
                                   [&](const std::string& n) { return sameLetters(n, candidate); });
    if (!taken) {
      rowid = candidate;
      break;
    }
  }
  const std::string keepText = std::to_string(keep);
  auto query = [&](bool incremental) {
    std::string sql = "SELECT ";
    if (incremental) sql += rowid + ", ";
    for (size_t i = 0; i < rows->names_.size(); ++i) {
      const std::string c = quotedName(rows->names_[i]);
      if (i > 0) sql += ", ";
      // Incremental: texts and blobs come as NULL here and through their
      // handle. Otherwise the query cuts them (SQLite still loads each one
      // once, then frees it).
      sql += "CASE WHEN typeof(" + c + ") IN ('text', 'blob') THEN " +
             (incremental ? std::string("NULL") : "substr(" + c + ", 1, " + keepText + ")") + " ELSE " + c +
             " END";
    }
    if (incremental)
      for (const std::string& name : rows->names_) sql += ", typeof(" + quotedName(name) + ")";
    return sql + " FROM ProfileItem";
  };
  // A table without rowid refuses the first query.
  if (!rowid.empty() && isUTF8(db) && isOrdinaryTable(db) &&
      sqlite3_prepare_v2(db, query(true).c_str(), -1, &rows->stmt_, nullptr) == SQLITE_OK) {
    rows->rowid_ = rowid;
    return rows;
  }
  sqlite3_finalize(rows->stmt_);
  rows->stmt_ = nullptr;
  if (sqlite3_prepare_v2(db, query(false).c_str(), -1, &rows->stmt_, nullptr) != SQLITE_OK)
    return fail(errorText(db));
  return rows;
}

Result<Json> ProfileRows::cutValue(size_t column, sqlite3_int64 rowid, bool text) {
  sqlite3_blob*& blob = blobs_[column];
  const int opened =
      blob ? sqlite3_blob_reopen(blob, rowid)
           : sqlite3_blob_open(db_, "main", "ProfileItem", names_[column].c_str(), rowid, 0, &blob);
  if (opened != SQLITE_OK) return fail(errorText(db_));
  const auto size = std::min(static_cast<size_t>(sqlite3_blob_bytes(blob)), keep_);
  std::string bytes(size, '\0');
  if (size > 0 && sqlite3_blob_read(blob, bytes.data(), static_cast<int>(size), 0) != SQLITE_OK)
    return fail(errorText(db_));
  if (text) return Json(std::move(bytes));
  return Json::binary(Json::binary_t::container_type(bytes.begin(), bytes.end()));
}

Result<std::optional<Json>> ProfileRows::next() {
  const int step = sqlite3_step(stmt_);
  if (step == SQLITE_DONE) return std::optional<Json>();
  if (step != SQLITE_ROW) return fail(errorText(db_));
  Json row = Json::object();
  const int first = rowid_.empty() ? 0 : 1;
  const auto columns = static_cast<int>(names_.size());
  const sqlite3_int64 rowid = rowid_.empty() ? 0 : sqlite3_column_int64(stmt_, 0);
  for (int i = 0; i < columns; ++i) {
    Json& value = row[names_[static_cast<size_t>(i)]];
    if (!rowid_.empty()) {
      const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, first + columns + i));
      const bool text = type && std::strcmp(type, "text") == 0;
      if (text || (type && std::strcmp(type, "blob") == 0)) {
        auto cut = cutValue(static_cast<size_t>(i), rowid, text);
        if (!cut) return fail(cut.error());
        value = std::move(*cut);
        continue;
      }
    }
    value = columnValue(stmt_, first + i);
  }
  return std::optional<Json>(std::move(row));
}

}  // namespace nodeharbor::v2rayn
