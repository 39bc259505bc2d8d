#pragma once
// A temporary directory per test, and the small file helpers tests use on
// what they and the program write there.
#include <string>

namespace nodeharbor::test {

// A fresh directory under the system's temp directory, named tag-XXXXXX and
// removed with its contents on destruction. Throws when none can be made.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "nh");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of rel inside the directory.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes text to rel inside the directory (making missing directories on
  // the way) and returns its path.
  std::string write(const std::string& rel, const std::string& text) const;
  // Writes an executable /bin/sh script (the "#!/bin/sh" line, body and a
  // newline) to rel inside the directory and returns its path.
  std::string script(const std::string& rel, const std::string& body) const;

 private:
  std::string path_;
};

// The file's bytes; empty when it cannot be read.
std::string readText(const std::string& path);
// Replaces the file's bytes with text.
void writeText(const std::string& path, const std::string& text);
bool exists(const std::string& path);

}  // namespace nodeharbor::test
