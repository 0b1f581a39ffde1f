#pragma once
// An error value: empty means success, otherwise one line of text.

#include <optional>
#include <string>
#include <utility>

namespace vcam {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  explicit operator bool() const { return message_.has_value(); }
  const std::string& message() const { return *message_; }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::optional<std::string> message_;
};

}  // namespace vcam
