#pragma once

#include <string>

#include "model/request.h"
#include "model/resource_action.h"

namespace halvern::script {

// Turns the catalogue's answer for a request into the path of a script that can run now
// (finding, downloading or checking it on the way). Shared by request tasks: keeps no state.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Throws model::BrokerError (FAIL, ACTION_SCRIPT_RETRIEVAL) when there is no script to run.
  virtual std::string GetScript(model::ResourceAction action, const model::Request& request) const = 0;
};

}  // namespace halvern::script
