// Errors as values. An Error keeps its message exactly as the system prints it and, when it
// wraps another error, that cause, so "context: cause" messages keep the original attached.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrum {

// What kind of failure an error is, where a caller must tell them apart without reading its
// text. Most errors need none.
enum class ErrorCode {
  kUnspecified,
  kNotFound, // what was asked for does not exist
  kIo,       // it exists but could not be opened or read (permissions, a device error)
  kCorrupt,  // it was read whole but its contents are not what they must be
  // The language model's endpoints.
  kContextExceeded, // the prompt does not fit the model's context
  kNoEndpointLeft,  // every endpoint of the pool has left it
  kAuthentication,  // the server refused the credentials (401, 403)
  kUnreachable,     // no reply at all: refused, unreachable, TLS failure, no reply headers in time
  kUnavailable,     // the server asks to be tried again later (429, 5xx)
};

class Error {
public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::kUnspecified)
      : message_(std::move(message)), code_(code) {}

  // "context: cause" with the cause kept attached.
  static Error wrap(std::string_view context, const Error& cause) {
    Error e(std::string(context) + ": " + cause.message_);
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // An error with its own message that keeps `detail` attached (the message does not
  // include it): for a fixed message whose evidence a caller may still want to read.
  static Error withDetail(std::string message, const Error& detail) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(detail);
    return e;
  }

  const std::string& message() const { return message_; }
  // This error's own code, else the code of the nearest cause that has one.
  ErrorCode code() const {
    if (code_ != ErrorCode::kUnspecified || !cause_) return code_;
    return cause_->code();
  }
  Error withCode(ErrorCode code) && {
    code_ = code;
    return std::move(*this);
  }
  // The wrapped error, or null when this error wraps nothing.
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const { return cause_ ? cause_->root() : *this; }

private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kUnspecified;
  std::shared_ptr<const Error> cause_;
};

// A value or an error. Construct from either; test with ok() before taking the value.
template <typename T> class [[nodiscard]] Result {
public:
  Result(T value) : v_(std::move(value)) {}     // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {} // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // REQUIRES: !ok()
  const Error& error() const { return std::get<1>(v_); }

private:
  std::variant<T, Error> v_;
};

// The outcome of an operation that returns nothing but may fail.
class [[nodiscard]] Status {
public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {} // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // REQUIRES: !ok()
  const Error& error() const { return *error_; }

private:
  std::optional<Error> error_;
};

} // namespace kestrum
