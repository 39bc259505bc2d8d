#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/platform.h"
#include "temp_dir.h"
#include "update/update.h"
#include "util/crypto.h"

namespace nodeharbor {
namespace {

namespace fs = std::filesystem;

const std::string kExe(platform::editionNames().executable);

// An installation root with a staged candidate and a plan that fits it.
struct Staged {
  test::TempDir root{"nh-update"};
  std::string staging = root / "data/app-updates/0123456789abcdef01234567";
  std::string planPath = staging + "/plan.json";
  AppUpdatePlan plan;

  Staged() {
    root.write(kExe, "old program");
    root.write("data/settings.json", "settings before");
    root.write("data/traffic.json", "traffic before");
    root.write("data/app-updates/0123456789abcdef01234567/" + kExe, "new program");
    plan.root = root.path();
    plan.exe = root / kExe;
    plan.candidate = staging + "/" + kExe;
    plan.backup = staging + "/previous";
    plan.version = "1.2.3";
    plan.sha256 = sha256Hex("new program");
    plan.port = 15060;
    plan.parentPID = 1;
  }
  void writePlan(const AppUpdatePlan& p) { test::writeText(planPath, dumpJSON(toJson(p), 2)); }
};

TEST(UpdatePlan, WrittenKeysInTheirOrder) {
  Staged s;
  EXPECT_EQ(dumpJSON(toJson(s.plan)), R"({"Root":")" + s.plan.root + R"(","Exe":")" + s.plan.exe +
                                          R"(","Candidate":")" + s.plan.candidate + R"(","Backup":")" +
                                          s.plan.backup + R"(","Version":"1.2.3","SHA256":")" +
                                          s.plan.sha256 + R"(","Port":15060,"ParentPID":1})");
}

TEST(UpdatePlan, LoadChecksFieldsPathsAndDigest) {
  struct Case {
    const char* name;
    std::function<void(Staged&, AppUpdatePlan&)> change;
    const char* error;  // nullptr: loads
  };
  const Case cases[] = {
      {"fits", [](Staged&, AppUpdatePlan&) {}, nullptr},
      {"port_80", [](Staged&, AppUpdatePlan& p) { p.port = 80; }, "无效更新计划"},
      {"port_65536", [](Staged&, AppUpdatePlan& p) { p.port = 65536; }, "无效更新计划"},
      {"version_v_prefix", [](Staged&, AppUpdatePlan& p) { p.version = "v1.2.3"; }, "无效更新计划"},
      {"version_30000_digits",
       [](Staged&, AppUpdatePlan& p) { p.version = "1.2." + std::string(30000, '3'); }, "无效更新计划"},
      {"candidate_other_name", [](Staged& s, AppUpdatePlan& p) { p.candidate = s.staging + "/other"; },
       "更新计划路径不匹配"},
      {"backup_other_name", [](Staged& s, AppUpdatePlan& p) { p.backup = s.staging + "/previous.bak"; },
       "更新计划路径不匹配"},
      {"exe_outside_root", [](Staged& s, AppUpdatePlan& p) { p.exe = s.root / ("bin/" + kExe); },
       "更新计划路径不匹配"},
      {"other_root", [](Staged& s, AppUpdatePlan& p) { p.root = s.root / "bin"; }, "更新计划路径不匹配"},
      {"plan_moved",
       [](Staged& s, AppUpdatePlan&) {
         s.staging = s.root / "data/elsewhere/0123456789abcdef01234567";
         s.planPath = s.staging + "/plan.json";
       },
       "更新计划路径不匹配"},
      {"candidate_changed", [](Staged& s, AppUpdatePlan&) { test::writeText(s.plan.candidate, "changed"); },
       "待更新程序校验失败"},
      {"candidate_missing", [](Staged& s, AppUpdatePlan&) { fs::remove(s.plan.candidate); },
       "待更新程序校验失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Staged s;
    AppUpdatePlan p = s.plan;
    c.change(s, p);
    fs::create_directories(s.staging);
    s.writePlan(p);
    auto loaded = loadUpdatePlan(s.planPath);
    if (!c.error) {
      ASSERT_TRUE(loaded) << loaded.error().message;
      EXPECT_EQ(loaded->sha256, s.plan.sha256);
      EXPECT_EQ(loaded->port, 15060);
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message, c.error);
    }
  }
}

TEST(UpdatePlan, MalformedDocumentIsInvalid) {
  Staged s;
  for (const char* text : {"{", "[]", R"({"Port":"15060"})"}) {
    SCOPED_TRACE(text);
    test::writeText(s.planPath, text);
    auto loaded = loadUpdatePlan(s.planPath);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "无效更新计划");
  }
}

TEST(UpdateHelper, RefusedPlanChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(Staged&, AppUpdatePlan&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"candidate_digest", [](Staged&, AppUpdatePlan& p) { p.sha256 = sha256Hex("something else"); },
       "待更新程序校验失败"},
      {"paths", [](Staged& s, AppUpdatePlan& p) { p.backup = s.root / "previous"; }, "更新计划路径不匹配"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Staged s;
    AppUpdatePlan p = s.plan;
    p.parentPID = ::getpid();  // would be waited for, were the plan taken
    c.change(s, p);
    s.writePlan(p);
    auto r = runUpdateHelper(s.planPath);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(test::readText(s.plan.exe), "old program");
    EXPECT_EQ(test::readText(s.plan.candidate), "new program");
    EXPECT_FALSE(test::exists(s.planPath + ".ready"));
    EXPECT_FALSE(test::exists(s.plan.backup));
    EXPECT_FALSE(test::exists(s.staging + "/rollback-settings.json"));
  }
}

TEST(UpdateRollback, RestoresProgramAndDataAndRecordsTheFailure) {
  Staged s;
  ASSERT_TRUE(backupUpdateData(s.plan));
  // The swap as the helper does it, then the new version changes the data.
  ASSERT_TRUE(platform::renameFile(s.plan.exe, s.plan.backup));
  ASSERT_TRUE(platform::renameFile(s.plan.candidate, s.plan.exe));
  test::writeText(s.root / "data/settings.json", "settings after");
  test::writeText(s.root / "data/traffic.json", "traffic after");

  ASSERT_TRUE(rollbackUpdate(s.plan));
  EXPECT_EQ(test::readText(s.plan.exe), "old program");
  EXPECT_EQ(test::readText(s.plan.candidate), "new program");
  EXPECT_FALSE(test::exists(s.plan.backup));
  EXPECT_EQ(test::readText(s.root / "data/settings.json"), "settings before");
  EXPECT_EQ(test::readText(s.root / "data/traffic.json"), "traffic before");
  const AppUpdateState state = loadAppUpdate(s.root / "data");
  EXPECT_EQ(state.phase, "error");
  EXPECT_EQ(state.latest, "1.2.3");
  EXPECT_TRUE(state.available);
  EXPECT_EQ(state.message, "新版本未能启动，已恢复之前的版本");
}

TEST(UpdateRollback, MissingDataFilesAreSkipped) {
  Staged s;
  fs::remove(s.root / "data/traffic.json");
  ASSERT_TRUE(backupUpdateData(s.plan));
  EXPECT_EQ(test::readText(s.staging + "/rollback-settings.json"), "settings before");
  EXPECT_FALSE(test::exists(s.staging + "/rollback-traffic.json"));
  ASSERT_TRUE(platform::renameFile(s.plan.exe, s.plan.backup));
  test::writeText(s.root / "data/traffic.json", "made by the new version");
  ASSERT_TRUE(rollbackUpdate(s.plan));
  EXPECT_EQ(test::readText(s.root / "data/traffic.json"), "made by the new version");
  EXPECT_EQ(test::readText(s.plan.exe), "old program");
}

TEST(UpdateRollback, WithoutBackupNothingChanges) {
  Staged s;
  ASSERT_FALSE(rollbackUpdate(s.plan));
  EXPECT_EQ(test::readText(s.plan.exe), "old program");
  EXPECT_EQ(test::readText(s.plan.candidate), "new program");
  EXPECT_FALSE(test::exists(s.root / "data/app-update.json"));
}

TEST(UpdatedReady, ReadinessDocument) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"version":"1.2.3","nodes":[]})", true},
      {R"({"version":"1.2.3"})", true},
      {R"({"Version":"1.2.3","Nodes":[{"Enabled":true,"Status":"running"}]})", true},
      {R"({"version":"1.2.3","nodes":[{"enabled":false,"status":"stopped"},{"enabled":true,"status":"running"}]})",
       true},
      {R"({"version":"1.2.3","nodes":[{"enabled":true,"status":"stopped"}]})", false},
      {R"({"version":"0.4.4","nodes":[]})", false},
      {R"({"version":"1.2.3 ","nodes":[]})", false},
      {"not json", false},
  };
  for (const auto& [body, ready] : cases) EXPECT_EQ(updatedReady(body, "1.2.3"), ready) << body;
}

TEST(UpdatePlan, ExtensionOfTheExecutable) {
  EXPECT_EQ(pathExtension("/opt/nh/nodeharbor"), "");
  EXPECT_EQ(pathExtension("/opt/nh.d/nodeharbor"), "");
  EXPECT_EQ(pathExtension("/opt/nh/nodeharbor.exe"), ".exe");
  EXPECT_EQ(pathExtension("/opt/nh/a.b.bin"), ".bin");
}

}  // namespace
}  // namespace nodeharbor
