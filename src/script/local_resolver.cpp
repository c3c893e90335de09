#include "script/local_resolver.h"

#include <filesystem>
#include <system_error>

#include "model/broker_error.h"
#include "util/utf8_path.h"

namespace halvern::script {

std::string LocalResolver::GetScript(model::ResourceAction action, const model::Request& request) const {
  std::error_code ec;
  auto status = std::filesystem::status(util::FromUtf8(action.script), ec);
  // Only a file that is known to be missing is refused; other lookup failures surface when it runs.
  if (status.type() == std::filesystem::file_type::not_found) {
    throw model::BrokerError("The local script: " + action.script +
                                 " configured does not exist for broker request: " + request.messageID + ".",
                             model::Status::Fail, model::ErrorReason::ActionScriptRetrieval);
  }
  return std::move(action.script);
}

}  // namespace halvern::script
