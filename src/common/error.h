#pragma once
// Errors are values: an Error is empty on success, otherwise a code and one line of text. The code
// is what callers branch on; the text is what people read. Result<T> is a value or an Error.

#include <optional>
#include <string>
#include <utility>

namespace vcam {

enum class Errc {
  Ok,
  Failed,            // anything without a code of its own
  Syntax,            // text that is not of the expected form
  Range,             // a well-formed value out of range
  ServerClosed,      // serving ended because it was asked to; not a failure
  DeadlineExceeded,  // work still in progress when the deadline came
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Errc code = Errc::Failed)
      : code_(code == Errc::Ok ? Errc::Failed : code), message_(std::move(message)) {}

  explicit operator bool() const { return code_ != Errc::Ok; }
  Errc code() const { return code_; }
  bool is(Errc code) const { return code_ == code; }
  const std::string& message() const { return message_; }
  friend bool operator==(const Error&, const Error&) = default;

 private:
  Errc code_ = Errc::Ok;
  std::string message_;
};

// A value, or the error that took its place. Converts to true when it holds a value.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // implicit, so that `return value;` reads
  Result(Error error) : error_(std::move(error)) {
    if (!error_) error_ = Error("no value");
  }

  explicit operator bool() const { return value_.has_value(); }
  bool ok() const { return value_.has_value(); }
  const Error& error() const { return error_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace vcam
