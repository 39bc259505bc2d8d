/*
 * Switches the desktop entry on and off inside a temporary XDG_CONFIG_HOME, so the real autostart
 * folder stays untouched.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "env.h"
#include "temp_dir.h"

namespace nodeharbor::platform {
namespace {

TEST(Autostart, WritesAndRemovesTheEntry) {
  test::TempDir home;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", home.path());
  const std::string entry = home / "autostart/nodeharbor.desktop";
  ASSERT_TRUE(setAutostart(true, "/opt/n h"));
  const std::string text = test::readText(entry);
  EXPECT_NE(text.find("Exec=\"/opt/n h/nodeharbor\" -no-open -dir \"/opt/n h\"\n"), std::string::npos)
      << text;
  ASSERT_TRUE(setAutostart(false, "/opt/n h"));
  EXPECT_FALSE(test::exists(entry));
  // Switching off twice succeeds both times.
  EXPECT_TRUE(setAutostart(false, "/opt/n h"));
  // The dollar sign gains a backslash inside the double quotes, in the program path and in the
  // -dir argument alike.
  EXPECT_EQ(autostartCommand("/a/$x"), "\"/a/\\$x/nodeharbor\" -no-open -dir \"/a/\\$x\"");
}

}  // namespace
}  // namespace nodeharbor::platform
