#pragma once
// Minimal HTTP/1.x message heads, for the proxy's HTTP side and the
// statistics endpoints.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nodeharbor::testcore {

struct HttpHead {
  std::string method;   // requests; empty for responses
  std::string target;   // requests
  std::string version;  // "HTTP/1.1"
  int status = 0;       // responses
  std::vector<std::pair<std::string, std::string>> headers;

  // First header of that name (compared without regard to case), or null.
  const std::string* header(std::string_view name) const;
};

// Size of the head (through the blank line) at the start of text, or 0 when
// the blank line has not arrived yet.
std::size_t headLength(std::string_view text);

// Parse a request or response head (text up to and including the blank line).
std::optional<HttpHead> parseRequestHead(std::string_view head);
std::optional<HttpHead> parseResponseHead(std::string_view head);

bool equalsNoCase(std::string_view a, std::string_view b);

// "host:port" or "[v6]:port" into host (without brackets) and port.
std::optional<std::pair<std::string, unsigned short>> splitHostPort(std::string_view text,
                                                                    unsigned short defaultPort = 0);

}  // namespace nodeharbor::testcore
