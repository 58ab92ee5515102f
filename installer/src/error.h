// Errors as values: an Error is empty on success and carries a Portuguese message on failure.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace corvidel {

class [[nodiscard]] Error {
 public:
  Error() = default;

  static Error make(std::string message) {
    Error e;
    e.failed_ = true;
    e.message_ = std::move(message);
    return e;
  }

  // True when this is a failure.
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

// Replaces %s, %v and %w in order with the given texts; "%%" gives "%". A placeholder with no
// value left is kept as it stands.
std::string format(std::string_view fmt, std::initializer_list<std::string_view> values);

// A new error whose message is fmt with the wrapped error's message in place of %w.
Error wrap(std::string_view fmt, const Error& inner);

// An error from a format and its values.
Error errorf(std::string_view fmt, std::initializer_list<std::string_view> values);

}  // namespace corvidel
