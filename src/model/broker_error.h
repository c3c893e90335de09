#pragma once

#include <exception>
#include <optional>
#include <string>

#include "model/enums.h"
#include "util/error.h"

namespace halvern::model {

// The one exception type: thrown by the code that executes a request and caught once by the
// request pipeline, which answers with its status, reason and message. The bootstrap hands it on
// as an ordinary error value instead (ToError).
class BrokerError : public std::exception {
 public:
  BrokerError(std::string message, model::Status status, model::ErrorReason reason,
              std::optional<util::Error> cause = std::nullopt);

  const std::string& Message() const { return message_; }
  model::Status Status() const { return status_; }
  model::ErrorReason Reason() const { return reason_; }
  // The underlying error, when there is one.
  const util::Error* Cause() const { return cause_ ? &*cause_ : nullptr; }
  const util::Error* Unwrap() const { return Cause(); }

  // The message alone without a cause, otherwise "message: cause text".
  const std::string& Text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

  // The same error as a plain error value: the message with the cause attached.
  util::Error ToError() const;

 private:
  std::string message_;
  model::Status status_;
  model::ErrorReason reason_;
  std::optional<util::Error> cause_;
  std::string text_;
};

}  // namespace halvern::model
