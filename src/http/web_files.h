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

// /panel/schema.js: the settings form's members, kinds and bounds, written
// by the program from its settings table rather than kept in web/.
std::string_view settingsFormModule();

}  // namespace nodeharbor::web
