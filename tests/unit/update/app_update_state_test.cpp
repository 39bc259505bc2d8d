/*
 * Checks how a stored update state is settled when it is read back. Each row puts one
 * app-update.json into a fresh data directory, calls loadAppUpdate and compares the phase, the
 * message and the file afterwards. A restart that reached the running version becomes current and
 * is written back. An interrupted download becomes an error in the returned state only.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"
#include "update/update.h"
#include "version.h"

namespace nodeharbor {
namespace {

struct LoadCase {
  const char* name;
  const char* file;  // nullptr: no file
  const char* phase;
  const char* message;
  // False means the file must keep its exact bytes; without a file nothing is compared.
  bool rewritten;
};

TEST(AppUpdateState, LoadSettlesThePhase) {
  // Built from kVersion so that the row matches whatever version is being tested.
  const std::string reached = std::string(R"({"phase":"restarting","latest":")") + kVersion +
                              R"(","available":true,"message":"x","size":9})";
  const LoadCase cases[] = {
      {"missing", nullptr, "idle", "", false},
      {"garbage", "{not json", "idle", "", false},
      {"reached_this_version", reached.c_str(), "current", "在线更新完成，节点已恢复", true},
      {"other_version_restarting", R"({"phase":"restarting","latest":"0.0.1","message":"m"})", "restarting",
       "m", false},
      {"interrupted", R"({"phase":"downloading","latest":"0.4.5","available":true,"message":"m","size":5})",
       "error", "上次更新已中断，可以重新检查并更新", false},
      {"error_kept", R"({"phase":"error","latest":"0.4.5","message":"新版本未能启动，已恢复之前的版本"})",
       "error", "新版本未能启动，已恢复之前的版本", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    std::filesystem::create_directories(root / "data");
    if (c.file) std::ofstream(root / "data/app-update.json") << c.file;
    const AppUpdateState loaded = loadAppUpdate(root / "data");
    EXPECT_EQ(loaded.phase, c.phase);
    EXPECT_EQ(loaded.message, c.message);
    const std::string after = c.file ? test::readText(root / "data/app-update.json") : "";
    if (c.rewritten) {
      // Settling also clears the offer: available goes from true to false and size from 9 to 0.
      EXPECT_EQ(after, "{\n  \"phase\": \"current\",\n  \"latest\": \"" + std::string(kVersion) +
                           "\",\n  \"available\": false,\n"
                           "  \"message\": \"在线更新完成，节点已恢复\",\n  \"size\": 0\n}");
    } else if (c.file) {
      EXPECT_EQ(after, c.file);
    }
  }
}

}  // namespace
}  // namespace nodeharbor
