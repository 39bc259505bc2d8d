#pragma once
// What the fuzz targets share: the input as text, a check that stops the run
// with a readable account of the broken property, and the properties every
// node read from outside input must have.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace nodeharbor::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Prints what and detail, then aborts: libFuzzer keeps the input as a crash.
[[noreturn]] void broken(std::string_view what, std::string_view detail);

inline void require(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) broken(what, detail);
}

// A node as every reader must hand it over (engine, name, server, no port,
// route "proxy", an object outbound), and the share property: a node that
// can be shared gives a link that reads back to the same outbound and name
// (alone and as a pasted text) and shares again as the same link; one that
// cannot is refused with the one refusal text.
void checkNode(const Node& node);

// The warnings of a text of links or of a document: numbered by line or
// entry.
void checkWarning(std::string_view warning);

// A fresh directory (under TMPDIR) for the readers of files, made once per
// process and reused by every input.
const std::string& scratchDir();

}  // namespace nodeharbor::fuzz
