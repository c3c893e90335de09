#pragma once

#include "script/resolver.h"

namespace halvern::script {

// Serves scripts that lie on the broker's machine as configured.
class LocalResolver : public Resolver {
 public:
  // The action's script unchanged (a relative path counts from the working directory), once it
  // is known to exist.
  std::string GetScript(model::ResourceAction action, const model::Request& request) const override;
};

}  // namespace halvern::script
