#pragma once
// Errors as values: every expected failure is returned, carrying the exact
// user-facing (or library) text.
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace nodeharbor {

struct Error {
  std::string message;
  Error() = default;
  explicit Error(std::string m) : message(std::move(m)) {}
  const std::string& text() const { return message; }
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace nodeharbor
