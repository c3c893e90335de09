#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace halvern::devcloud {

// The request kinds that send knows, by their command-line names.
enum class Kind { Checkout, Checkin, Scan, Upload, Rotate, Verify };

// What send was asked to do.
struct SendOptions {
  std::string dir;
  Kind kind = Kind::Checkout;
  std::string resource;  // resource type of the catalogue; empty: the samples'
  std::string name;      // entry within it; empty: the sample entry of the kind
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> secretEnv;
  std::uint32_t expirySeconds = 120;  // the message's lifetime; 0: no Message Expiry Interval
  std::int64_t timeoutSeconds = 0;    // the script's time limit; 0: the broker's default
  std::string file;                   // upload: the file to send; empty: the last scan's output
  std::optional<int> waitSeconds;     // how long to wait for the response
  bool wrongKey = false;              // seal with a key the broker does not have
  bool json = false;
};

inline constexpr const char* kSendUsage =
    "usage: halvern-devcloud send DIR checkout|checkin|scan|upload|rotate|verify\n"
    "         [--resource NAME] [--name NAME] [--env K=V ...] [--secret-env K=V ...]\n"
    "         [--expiry SECONDS] [--timeout SECONDS] [--file PATH] [--wait SECONDS]\n"
    "         [--wrong-key] [--json]\n";

util::Result<SendOptions> ParseSendOptions(const std::vector<std::string>& args);

// "checkout", "scan" ...
std::string KindName(Kind kind);

}  // namespace halvern::devcloud
