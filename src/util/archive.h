#pragma once
// Reading archives with libarchive: the pieces that both the core packages
// and the program's own update packages need.
#include <archive.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.h"

namespace nodeharbor {

// Pulls bytes into buf and returns how many (0 at the end), or an error.
using ByteSource = std::function<Result<size_t>(char* buf, size_t size)>;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

// The reader's last error, without the newline some of its messages end in.
std::string archiveError(archive* a);

// The data of the reader's current member.
ByteSource entrySource(archive* a);

// One member of a zip archive as walkZip shows it.
struct ZipMember {
  std::string name;      // as stored
  bool regular = false;  // a regular file: no directory, link, device or other special entry
  bool sizeDeclared = false;
  int64_t size = 0;  // the declared uncompressed size
};

// Walks the members of a zip archive in order; visit may read the member's
// bytes through the source it is handed. Stops at the first error, the
// archive's own or visit's.
Status walkZip(std::string_view package,
               const std::function<Status(const ZipMember&, const ByteSource&)>& visit);

}  // namespace nodeharbor
