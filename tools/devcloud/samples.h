#pragma once

#include <string>
#include <vector>

namespace halvern::devcloud {

// A sample script of the local cloud's catalogue, built into the executable from samples/.
struct Sample {
  std::string name;  // file name, e.g. "checkout.sh"
  std::string text;
};

const std::vector<Sample>& Samples();

}  // namespace halvern::devcloud
