#pragma once

#include <filesystem>
#include <string>

#include "script/command_retriever.h"

namespace halvern::testing {

// Runs "<dir>/<name>.sh", the name taken from the request's permission sub-request.
class ScriptByName : public script::CommandRetriever {
 public:
  explicit ScriptByName(std::filesystem::path dir) : dir_(std::move(dir)) {}
  util::Result<std::string> GetCommand(const model::Request& request) const override {
    return (dir_ / ((request.permission ? request.permission->name : std::string()) + ".sh")).string();
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace halvern::testing
