#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace halvern::testing {

// A folder holding a "systemctl" that records its calls (tests/support/systemctl_stand_in.sh).
// Put Dir() first on PATH to have programs run it.
class SystemctlStandIn {
 public:
  SystemctlStandIn() {
    const auto script = std::filesystem::path(HALVERN_SOURCE_DIR) / "tests/support/systemctl_stand_in.sh";
    WriteFile(dir_ / "systemctl", ReadFile(script), 0755);
  }

  const std::filesystem::path& Dir() const { return dir_.Path(); }

  // The calls so far, one line of arguments each.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::istringstream in(ReadFile(dir_ / "calls"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  void ClearCalls() const { std::filesystem::remove(dir_ / "calls"); }

  // The verb fails from now on, with this text on standard error.
  void Fail(const std::string& verb, const std::string& message) const {
    WriteFile(dir_ / ("fail-" + verb), message);
  }
  // The answers of "is-active", one after the other; the last one stays.
  void States(const std::vector<std::string>& states) const {
    std::string text;
    for (const auto& s : states) text += s + "\n";
    WriteFile(dir_ / "states", text);
  }

 private:
  TempDir dir_;
};

}  // namespace halvern::testing
