#pragma once
// The embedded web directory, generated at build time from web/.
#include <span>
#include <string_view>

namespace nodeharbor::web {

struct File {
  std::string_view path;  // "/index.html"
  std::string_view data;
};

std::span<const File> files();

}  // namespace nodeharbor::web
