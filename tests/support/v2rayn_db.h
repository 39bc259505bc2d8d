#pragma once
// A v2rayN database (guiConfigs/guiNDB.db) holding the given ProfileItem rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace nodeharbor::test {

// values: the rows, each "(Remarks, ConfigType, Address, Port, Password)".
inline void writeV2rayNDatabase(const std::string& file, const std::string& values) {
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  const std::string sql =
      "CREATE TABLE ProfileItem (Remarks TEXT, ConfigType INTEGER, Address TEXT, Port INTEGER, Password "
      "TEXT);"
      "INSERT INTO ProfileItem VALUES " +
      values + ";";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

}  // namespace nodeharbor::test
