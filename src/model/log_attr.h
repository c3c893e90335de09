#pragma once

#include <string>

#include "logging/logger.h"

namespace halvern::model {

// The attribute key with the log form of a record, or the text "<nil>" when there is none.
template <typename T>
logging::Attr LogAttr(std::string key, const T* record) {
  if (record == nullptr) return logging::Attr(std::move(key), "<nil>");
  return logging::Attr(std::move(key), record->LogValue());
}

}  // namespace halvern::model
