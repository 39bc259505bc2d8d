#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "harness.h"

namespace nodeharbor::platform {
namespace {

TEST(Autostart, WritesAndRemovesTheEntry) {
  test::TempDir home;
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  std::string keep = saved ? saved : "";
  ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
  const std::string entry = home / "autostart/nodeharbor.desktop";
  ASSERT_TRUE(setAutostart(true, "/opt/n h"));
  const std::string text = test::readText(entry);
  EXPECT_NE(text.find("Exec=\"/opt/n h/nodeharbor\" -no-open -dir \"/opt/n h\"\n"), std::string::npos) << text;
  ASSERT_TRUE(setAutostart(false, "/opt/n h"));
  EXPECT_FALSE(test::exists(entry));
  // Switching off twice succeeds both times.
  EXPECT_TRUE(setAutostart(false, "/opt/n h"));
  EXPECT_EQ(autostartCommand("/a/$x"), "\"/a/\\$x/nodeharbor\" -no-open -dir \"/a/\\$x\"");
  if (saved) ::setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace nodeharbor::platform
