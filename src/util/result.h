#pragma once
// Errors as values: every expected failure is returned, carrying the exact
// user-facing (or library) text, and a code for the few callers that act
// on the kind of failure. Neither type may be dropped unread.
#include <string>
#include <tl/expected.hpp>
#include <utility>

namespace nodeharbor {

// What a caller may branch on; the text is for people and never compared.
enum class ErrorCode {
  Failed,        // anything without its own code
  Cancelled,     // the work was called off before it ended
  ShuttingDown,  // the program is quitting
  AtCapacity,    // too much of the same work runs already; later may succeed
};

struct Error {
  std::string message;
  ErrorCode code = ErrorCode::Failed;
  Error() = default;
  explicit Error(std::string m, ErrorCode c = ErrorCode::Failed) : message(std::move(m)), code(c) {}
  const std::string& text() const { return message; }
};

template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Result() = default;
  Result(const tl::expected<T, Error>& e) : tl::expected<T, Error>(e) {}        // NOLINT: implicit on purpose
  Result(tl::expected<T, Error>&& e) : tl::expected<T, Error>(std::move(e)) {}  // NOLINT: implicit on purpose
};

using Status = Result<void>;

inline tl::unexpected<Error> fail(std::string message, ErrorCode code = ErrorCode::Failed) {
  return tl::unexpected<Error>(Error(std::move(message), code));
}
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

}  // namespace nodeharbor
