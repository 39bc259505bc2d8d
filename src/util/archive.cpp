#include "util/archive.h"

#include <archive_entry.h>

#include "util/text.h"

namespace nodeharbor {

std::string archiveError(archive* a) {
  const char* e = archive_error_string(a);
  // Some of libarchive's messages end in a newline.
  return std::string(trimAsciiSpace(e ? e : "archive: unknown error"));
}

ByteSource entrySource(archive* a) {
  return [a](char* buf, size_t size) -> Result<size_t> {
    la_ssize_t n = archive_read_data(a, buf, size);
    if (n < 0) return fail(archiveError(a));
    return static_cast<size_t>(n);
  };
}

Status walkZip(std::string_view package,
               const std::function<Status(const ZipMember&, const ByteSource&)>& visit) {
  ArchivePtr a(archive_read_new());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK)
    return fail(archiveError(a.get()));
  const ByteSource source = entrySource(a.get());
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) return {};
    if (rc < ARCHIVE_WARN) return fail(archiveError(a.get()));
    const char* path = archive_entry_pathname(e);
    ZipMember m;
    m.name = path ? path : "";
    m.regular = archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
                archive_entry_symlink(e) == nullptr;
    m.sizeDeclared = archive_entry_size_is_set(e) != 0;
    m.size = m.sizeDeclared ? archive_entry_size(e) : 0;
    if (auto r = visit(m, source); !r) return r;
  }
}

}  // namespace nodeharbor
