/*
 * Places the test core in a directory in one of three forms: a copy, a symbolic link, or a bash
 * script that sets variables and then runs it. The fixture clears inherited controls before it
 * installs any copies.
 */
#include "core_root.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace nodeharbor::test {

namespace fs = std::filesystem;

void installEngines(const std::string& root) {
  CoreRootTest::installCore(root + "/bin/xray/xray");
  CoreRootTest::installCore(root + "/bin/sing_box/sing-box");
}

std::string linkCore(const TempDir& dir, const std::string& name) {
  const std::string p = dir / name;
  // is_symlink looks at the link itself, so an earlier link is reused even if its target is gone;
  // any other file of that name makes creation fail and throws.
  if (fs::is_symlink(p)) return p;
  std::error_code ec;
  fs::create_symlink(NODEHARBOR_TESTCORE, p, ec);
  if (ec) throw std::runtime_error("symlink " + p + ": " + ec.message());
  return p;
}

CoreRootTest::CoreRootTest(Engines engines) {
  for (const char* c :
       {"TESTCORE_REJECT", "TESTCORE_EXIT_AFTER_MS", "TESTCORE_LISTEN_DELAY_MS", "TESTCORE_VERSION"})
    ::unsetenv(c);
  if (engines == Engines::Installed) installEngines(root_.path());
}

void CoreRootTest::installCore(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  fs::copy_file(NODEHARBOR_TESTCORE, path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all);
}

void CoreRootTest::installWrapper(const std::string& path, const std::vector<std::string>& env) {
  fs::create_directories(fs::path(path).parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // anything runs it.
  std::ofstream(path, std::ios::trunc) << wrapper(env);
  fs::permissions(path, fs::perms::owner_all);
}

std::string CoreRootTest::wrapper(const std::vector<std::string>& env) {
  // Run under the name it was called by, so it speaks that core's dialect.
  std::string s = "#!/bin/bash\n";
  for (const auto& e : env) s += "export " + e + "\n";
  // exec replaces the shell, so the core keeps the script's process id and receives signals
  // directly.
  s += "exec -a \"$0\" '" + std::string(NODEHARBOR_TESTCORE) + "' \"$@\"\n";
  return s;
}

std::string CoreRootTest::coreBinary() { return readText(NODEHARBOR_TESTCORE); }

}  // namespace nodeharbor::test
