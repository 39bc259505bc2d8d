/*
 * Creates a uniquely named directory in the constructor, keeps its path in path_ and deletes the
 * whole tree in the destructor. Files made through write and script land beneath path_, and both
 * end in writeText.
 */
#include "temp_dir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace nodeharbor::test {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& tag) {
#if defined(_WIN32)
  // No mkdtemp: a random name, made only when it does not exist yet.
  std::random_device random;
  // An empty path_ means no success yet, so a name already taken and a failed creation both lead
  // to another draw.
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const fs::path candidate = fs::temp_directory_path() / (tag + "-" + std::to_string(random()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) path_ = candidate.string();
  }
  if (path_.empty()) throw std::runtime_error("no temporary directory could be made");
#else
  std::string pattern = (fs::temp_directory_path() / (tag + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so pattern holds the real name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern + " failed");
  path_ = pattern;
#endif
}

TempDir::~TempDir() {
  // With the error_code overload a failed removal is not thrown, which would end the program from
  // a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& rel, const std::string& text) const {
  std::string p = *this / rel;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  writeText(p, text);
  return p;
}

std::string TempDir::script(const std::string& rel, const std::string& body) const {
  std::string p = write(rel, "#!/bin/sh\n" + body + "\n");
#if !defined(_WIN32)
  ::chmod(p.c_str(), 0755);
#endif
  return p;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const std::string& path, const std::string& text) {
  // The temporary stream closes at the semicolon, so the text is flushed before the caller goes
  // on.
  std::ofstream(path, std::ios::binary) << text;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace nodeharbor::test
