#pragma once
// Release packages built in memory with libarchive's writer, as the core
// projects publish them: zip, and gzip-compressed tar.
#include <cstdint>
#include <string>
#include <vector>

namespace nodeharbor::test {

struct PackageMember {
  enum class Kind { File, Directory, Symlink };
  std::string path;
  std::string content;  // File: the bytes; Symlink: the target
  Kind kind = Kind::File;
  int64_t zeros = 0;  // File: this many zero bytes follow content (streamed, not held)
  unsigned mode = 0755;
};

std::string makeZip(const std::vector<PackageMember>& members);
std::string makeTarGz(const std::vector<PackageMember>& members);

// A tar.gz whose first member header declares a size different from the
// bytes that follow it (a damaged or hostile package).
std::string makeTarGzDeclaring(const std::string& path, int64_t declaredSize, const std::string& content);

// A zip with one stored member whose headers declare an uncompressed size
// different from the bytes it holds.
std::string makeZipDeclaring(const std::string& path, int64_t declaredSize, const std::string& content);

}  // namespace nodeharbor::test
