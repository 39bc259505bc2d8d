/*
 * Turns TCP tables in two forms, a binary buffer and the /proc text, into rows of owner and local
 * port. readTcpTableBuffer obtains the binary bytes through a caller's function and tcpTableRows
 * decodes them; procNetTcpRows handles the text alone. Both parsers keep the rows in one requested
 * state and drop incomplete ones instead of failing.
 */
#include "platform/tcp_table.h"

#include <string>
#include <string_view>
#include <vector>

namespace nodeharbor::platform::detail {

namespace {
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

Result<std::vector<unsigned char>> readTcpTableBuffer(
    const std::function<uint32_t(unsigned char*, uint32_t*)>& call) {
  constexpr uint32_t kInsufficientBuffer = 122;
  constexpr uint32_t kMaxTable = 64u << 20;
  uint32_t size = 0;
  (void)call(nullptr, &size);  // only the size matters here
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The row count alone takes four bytes; the upper bound caps the allocation below.
    if (size < 4 || size > kMaxTable) return fail("invalid TCP table size");
    std::vector<unsigned char> buffer(size);
    // call overwrites this copy: with 100 passed and 148 needed, got becomes 148 and the next
    // attempt allocates that.
    uint32_t got = size;
    const uint32_t rc = call(buffer.data(), &got);
    if (rc == kInsufficientBuffer) {
      size = got;  // the table grew in between
      continue;
    }
    if (rc != 0) return fail("TCP table: " + std::to_string(rc));
    return buffer;
  }
  return fail("TCP table changed while reading");
}

std::vector<TcpTableSnapshot::Row> tcpTableRows(const unsigned char* buffer, size_t size, uint32_t state) {
  std::vector<TcpTableSnapshot::Row> rows;
  if (size < 4) return rows;
  const uint32_t entries = le32(buffer);
  constexpr size_t kRow = 24;
  for (uint32_t i = 0; i < entries; ++i) {
    // The row count may claim more than the buffer holds: 52 bytes fit 4 + 2 * 24, so i = 2, which
    // needs 76, ends the loop.
    if (4 + kRow * (static_cast<size_t>(i) + 1) > size) break;
    const unsigned char* row = buffer + 4 + kRow * i;
    if (le32(row) != state) continue;
    // The port's bytes are in network order, unlike the fields read with le32: 0x1F, 0x90 gives
    // 8080.
    rows.push_back({le32(row + 20), (row[8] << 8) | row[9]});
  }
  return rows;
}

std::vector<TcpTableSnapshot::Row> procNetTcpRows(const std::string& text, std::string_view state) {
  std::vector<TcpTableSnapshot::Row> rows;
  size_t pos = text.find('\n');  // header line
  while (pos != std::string::npos && pos + 1 < text.size()) {
    const size_t start = pos + 1;
    pos = text.find('\n', start);
    const size_t end = pos == std::string::npos ? text.size() : pos;
    // Fields: sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
    std::string_view fields[10];
    int n = 0;
    size_t i = start;
    while (i < end && n < 10) {
      while (i < end && text[i] == ' ') ++i;
      const size_t b = i;
      while (i < end && text[i] != ' ') ++i;
      if (i > b) fields[n++] = std::string_view(text).substr(b, i - b);
    }
    // pos already marks the next line break, so skipping a short or unwanted row still advances.
    if (n < 10 || fields[3] != state) continue;
    const auto colon = fields[1].find(':');
    if (colon == std::string_view::npos) continue;
    TcpTableSnapshot::Row row;
    // The port is hexadecimal: "0100007F:1F90" gives 8080. The copy supplies the terminator strtol
    // needs, which a view lacks.
    row.port = static_cast<int>(std::strtol(std::string(fields[1].substr(colon + 1)).c_str(), nullptr, 16));
    row.owner = std::strtoull(std::string(fields[9]).c_str(), nullptr, 10);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace nodeharbor::platform::detail
