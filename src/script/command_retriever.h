#pragma once

#include <string>

#include "model/request.h"

namespace halvern::script {

// Builds the command line that runs the script of a request.
class CommandRetriever {
 public:
  virtual ~CommandRetriever() = default;
  // Throws model::BrokerError (FAIL, RESOURCE_NOT_SUPPORTED) when the catalogue has no entry for
  // the request, and passes on what the script resolver throws.
  virtual std::string GetCommand(const model::Request& request) const = 0;
};

// The upload action runs no command.
class UploadCommandRetriever : public CommandRetriever {
 public:
  std::string GetCommand(const model::Request&) const override { return {}; }
};

}  // namespace halvern::script
