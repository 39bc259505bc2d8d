#include "packages.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace nodeharbor::test {

namespace {

struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

la_ssize_t appendTo(archive*, void* user, const void* buf, size_t n) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

void check(archive* a, int rc) {
  if (rc < ARCHIVE_WARN) throw std::runtime_error(std::string("archive writer: ") + archive_error_string(a));
}

enum class Format { Zip, TarGz, RawGz };

std::string write(Format format, const std::vector<PackageMember>& members) {
  std::string out;
  std::unique_ptr<archive, WriterDeleter> a(archive_write_new());
  switch (format) {
    case Format::Zip:
      check(a.get(), archive_write_set_format_zip(a.get()));
      break;
    case Format::TarGz:
      check(a.get(), archive_write_set_format_pax_restricted(a.get()));
      check(a.get(), archive_write_add_filter_gzip(a.get()));
      break;
    case Format::RawGz:
      check(a.get(), archive_write_set_format_raw(a.get()));
      check(a.get(), archive_write_add_filter_gzip(a.get()));
      break;
  }
  // No padding of the last block: the package ends where its data ends.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  check(a.get(), archive_write_open(a.get(), &out, nullptr, appendTo, nullptr));
  const std::string zeros(1 << 20, '\0');
  for (const auto& m : members) {
    std::unique_ptr<archive_entry, EntryDeleter> e(archive_entry_new());
    archive_entry_set_pathname(e.get(), m.path.c_str());
    archive_entry_set_mtime(e.get(), 1700000000, 0);
    switch (m.kind) {
      case PackageMember::Kind::File:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.content.size()) + m.zeros);
        break;
      case PackageMember::Kind::Directory:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        archive_entry_set_size(e.get(), 0);
        break;
      case PackageMember::Kind::Symlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_symlink(e.get(), m.content.c_str());
        archive_entry_set_size(e.get(), 0);
        break;
    }
    archive_entry_set_perm(e.get(), m.mode);
    check(a.get(), archive_write_header(a.get(), e.get()));
    if (m.kind == PackageMember::Kind::File) {
      if (!m.content.empty() && archive_write_data(a.get(), m.content.data(), m.content.size()) < 0)
        check(a.get(), ARCHIVE_FATAL);
      for (int64_t left = m.zeros; left > 0;) {
        size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
        if (archive_write_data(a.get(), zeros.data(), n) < 0) check(a.get(), ARCHIVE_FATAL);
        left -= static_cast<int64_t>(n);
      }
    }
  }
  check(a.get(), archive_write_close(a.get()));
  return out;
}

// Writes a tar header field as zero-padded octal and fixes the checksum.
void setOctal(std::string& block, size_t offset, size_t width, int64_t value) {
  std::string digits(width - 1, '0');
  for (size_t i = width - 1; i-- > 0 && value > 0; value /= 8) digits[i] = static_cast<char>('0' + value % 8);
  block.replace(offset, width - 1, digits);
  block[offset + width - 1] = '\0';
}

uint32_t crc32(const std::string& data) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string makeZipDeclaring(const std::string& path, int64_t declaredSize, const std::string& content) {
  const uint32_t crc = crc32(content);
  auto common = [&](std::string& out) {
    le(out, 20, 2);  // version needed
    le(out, 0, 2);   // flags
    le(out, 0, 2);   // stored
    le(out, 0, 4);   // time, date
    le(out, crc, 4);
    le(out, content.size(), 4);
    le(out, static_cast<uint64_t>(declaredSize), 4);
    le(out, path.size(), 2);
    le(out, 0, 2);  // extra
  };
  std::string zip;
  le(zip, 0x04034b50, 4);
  common(zip);
  zip += path + content;
  const size_t cdOffset = zip.size();
  std::string cd;
  le(cd, 0x02014b50, 4);
  le(cd, (3u << 8) | 20u, 2);  // made by Unix
  common(cd);
  le(cd, 0, 2);  // comment
  le(cd, 0, 2);  // disk
  le(cd, 0, 2);  // internal attributes
  le(cd, static_cast<uint64_t>(0100755) << 16, 4);
  le(cd, 0, 4);  // local header offset
  cd += path;
  zip += cd;
  le(zip, 0x06054b50, 4);
  le(zip, 0, 4);
  le(zip, 1, 2);
  le(zip, 1, 2);
  le(zip, cd.size(), 4);
  le(zip, cdOffset, 4);
  le(zip, 0, 2);
  return zip;
}

std::string makeZip(const std::vector<PackageMember>& members) { return write(Format::Zip, members); }
std::string makeTarGz(const std::vector<PackageMember>& members) { return write(Format::TarGz, members); }

std::string makeTarGzDeclaring(const std::string& path, int64_t declaredSize, const std::string& content) {
  std::string header(512, '\0');
  header.replace(0, path.size(), path);
  setOctal(header, 100, 8, 0755);
  setOctal(header, 108, 8, 0);
  setOctal(header, 116, 8, 0);
  setOctal(header, 124, 12, declaredSize);
  setOctal(header, 136, 12, 1700000000);
  header[156] = '0';
  header.replace(257, 6, std::string("ustar\0", 6));
  header.replace(263, 2, "00");
  header.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  setOctal(header, 148, 7, sum);
  header[155] = ' ';
  std::string tar = header + content;
  tar.append((512 - content.size() % 512) % 512, '\0');
  tar.append(1024, '\0');
  return write(Format::RawGz, {PackageMember{"data", tar}});
}

}  // namespace nodeharbor::test
