#pragma once

// The parts of a request's address that choose its protocol and its proxy.

#include <string>

#include "util/error.h"

namespace halvern::httpclient {

struct ParsedURL {
  std::string scheme;
  std::string host;
  int port = 0;  // the scheme's default when the address names none
};

// An error names the address without its password.
util::Result<ParsedURL> ParseURL(const std::string& url);

}  // namespace halvern::httpclient
