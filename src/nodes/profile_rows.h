#pragma once
// The rows of a v2rayN ProfileItem table, read with every text and blob cut
// to a given length inside SQLite, so that a crafted database of huge texts
// costs no more memory than one of short ones (private to nodes/).
#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace nodeharbor::v2rayn {

class ProfileRows {
 public:
  // Prepares the reading of every column of ProfileItem ("SELECT *" names
  // them) on db, which the caller keeps open longer. Texts and blobs keep
  // their first `keep` bytes; every other value is read as stored. Error:
  // SQLite's text (no such table, ...).
  static Result<std::unique_ptr<ProfileRows>> open(sqlite3* db, size_t keep);
  ~ProfileRows();
  ProfileRows(const ProfileRows&) = delete;
  ProfileRows& operator=(const ProfileRows&) = delete;

  // The next row as an object from column name to value (integers, floats,
  // texts, blobs as binary, null); nullopt after the last one. Error:
  // SQLite's text.
  Result<std::optional<Json>> next();

  // Whether texts are read through blob handles (a rowid table in UTF-8)
  // rather than cut by the query; for tests.
  bool readsIncrementally() const { return !rowid_.empty(); }

 private:
  ProfileRows(sqlite3* db, size_t keep) : db_(db), keep_(keep) {}
  Result<Json> cutValue(size_t column, sqlite3_int64 rowid, bool text);

  sqlite3* db_;
  size_t keep_;
  std::vector<std::string> names_;
  std::string rowid_;  // the name the query reads the rowid by; empty: texts cut by the query
  sqlite3_stmt* stmt_ = nullptr;
  std::vector<sqlite3_blob*> blobs_;  // per column, opened at its first text
};

}  // namespace nodeharbor::v2rayn
