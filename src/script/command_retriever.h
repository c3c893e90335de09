#pragma once

#include <string>

#include "model/request.h"
#include "util/error.h"

namespace halvern::script {

// Builds the command line that runs the script of a request.
class CommandRetriever {
 public:
  virtual ~CommandRetriever() = default;
  // Throws model::BrokerError (FAIL, RESOURCE_NOT_SUPPORTED) when the catalogue has no entry for
  // the request, and passes on what the script resolver throws. An entry whose source has no
  // registered resolver is a wiring fault, returned as an error value.
  virtual util::Result<std::string> GetCommand(const model::Request& request) const = 0;
};

// The upload action runs no command.
class UploadCommandRetriever : public CommandRetriever {
 public:
  util::Result<std::string> GetCommand(const model::Request&) const override { return std::string(); }
};

}  // namespace halvern::script
