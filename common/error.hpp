// Error values returned across module boundaries.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace corvia {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}

  // "context: cause", the one shape every wrapped error takes.
  [[nodiscard]] Error wrap(std::string_view context) const {
    return Error(std::string(context) + ": " + message);
  }
  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// For fallible operations that return nothing on success.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace corvia
