/*
 * Builds the full error text once, in the constructor, so that what() can return a pointer that
 * stays valid as long as the unmodified exception lives.
 */
#include "model/broker_error.h"

#include <utility>

namespace halvern::model {

BrokerError::BrokerError(std::string message, model::Status status, model::ErrorReason reason,
                         std::optional<util::Error> cause)
    : message_(std::move(message)), status_(status), reason_(reason), cause_(std::move(cause)) {
  text_ = cause_ ? message_ + ": " + cause_->Text() : message_;
}

util::Error BrokerError::ToError() const {
  if (!cause_) return util::Error(message_);
  return util::Error::Wrap(message_, *cause_);
}

}  // namespace halvern::model
