#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace halvern::util {

// The few conditions callers tell apart; everything else is Kind::None. Fatal: the program cannot
// go on (a start-up without an authentication token, or with an integer variable that does not parse).
enum class ErrorKind { None, Cancelled, DeadlineExceeded, Timeout, NotFound, ConnectionLost, Fatal };

// An error value: a message and an optional cause. Its text is "message: cause text".
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::None)
      : message_(std::move(message)), kind_(kind) {}

  // Wraps cause with a short context, as in "read config x.yml: permission denied".
  static Error Wrap(std::string context, Error cause, ErrorKind kind = ErrorKind::None) {
    Error e(std::move(context), kind);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  static Error Cancelled() { return Error("context canceled", ErrorKind::Cancelled); }
  static Error DeadlineExceeded() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

  std::string Text() const {
    if (!cause_) return message_;
    if (message_.empty()) return cause_->Text();
    return message_ + ": " + cause_->Text();
  }
  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  ErrorKind Kind() const { return kind_; }

  // True when this error or any error in its cause chain has the kind.
  bool Is(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  ErrorKind kind_ = ErrorKind::None;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::None) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }
inline std::unexpected<Error> Wrap(std::string context, Error cause) {
  return std::unexpected<Error>(Error::Wrap(std::move(context), std::move(cause)));
}

}  // namespace halvern::util
