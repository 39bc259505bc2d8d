#include "platform/tcp_table.h"

#include <string>
#include <vector>

namespace nodeharbor::platform::detail {

namespace {
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

PortCounts countTcpTableRows(const unsigned char* buffer, size_t size, uint32_t pid) {
  PortCounts counts;
  if (size < 4) return counts;
  const uint32_t entries = le32(buffer);
  constexpr size_t kRow = 24;
  constexpr uint32_t kEstablished = 5;
  for (uint32_t i = 0; i < entries; ++i) {
    const size_t need = 4 + kRow * (static_cast<size_t>(i) + 1);
    if (need > size) break;
    const unsigned char* row = buffer + 4 + kRow * i;
    if (le32(row) != kEstablished || le32(row + 20) != pid) continue;
    // The port sits in network byte order in the field's first two bytes.
    const int port = (row[8] << 8) | row[9];
    ++counts[port];
  }
  return counts;
}

Result<PortCounts> readTcpTable(const std::function<uint32_t(unsigned char*, uint32_t*)>& call, uint32_t pid) {
  constexpr uint32_t kInsufficientBuffer = 122;
  constexpr uint32_t kMaxTable = 64u << 20;
  uint32_t size = 0;
  (void)call(nullptr, &size);  // only the size matters here
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (size < 4 || size > kMaxTable) return fail("invalid TCP table size");
    std::vector<unsigned char> buffer(size);
    uint32_t got = size;
    const uint32_t rc = call(buffer.data(), &got);
    if (rc == kInsufficientBuffer) {
      size = got;  // the table grew in between
      continue;
    }
    if (rc != 0) return fail("TCP table: " + std::to_string(rc));
    return countTcpTableRows(buffer.data(), buffer.size(), pid);
  }
  return fail("TCP table changed while reading");
}

}  // namespace nodeharbor::platform::detail
