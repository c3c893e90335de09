/*
 * Reads the command line of send into SendOptions and maps request kinds to and from their names.
 * The directory and the kind come first by position, then options in any order, each either a bare
 * flag or a name followed by its value. Parsing stops at the first mistake with a message for the
 * user, and options not given keep the defaults of the struct.
 */
#include "send_options.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace halvern::devcloud {
namespace {

// Read in both directions: by ParseSendOptions from name to kind and by KindName back. A kind
// without a row could not be requested, and its name would come out as "?".
constexpr std::array<std::pair<const char*, Kind>, 6> kKinds{{{"checkout", Kind::Checkout},
                                                              {"checkin", Kind::Checkin},
                                                              {"scan", Kind::Scan},
                                                              {"upload", Kind::Upload},
                                                              {"rotate", Kind::Rotate},
                                                              {"verify", Kind::Verify}}};

// The whole text must be digits within the range: "10s" fails because parsing ends before the text
// does, "-5" parses but is below 0, and empty or overflowing text sets ec.
util::Result<std::int64_t> number(const std::string& option, const std::string& text, std::int64_t max) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max)
    return util::Fail(option + " wants a whole number of seconds from 0 to " + std::to_string(max) +
                      ", not \"" + text + "\"");
  return value;
}

// Splits at the first "=", so "A=b=c" gives A the value "b=c" and "A=" gives it an empty one. "=x"
// is refused for want of a name. A repeated name keeps the last value.
util::Status assignment(const std::string& option, const std::string& text,
                        std::map<std::string, std::string>& to) {
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0)
    return util::Fail(option + " wants NAME=VALUE, not \"" + text + "\"");
  to[text.substr(0, eq)] = text.substr(eq + 1);
  return {};
}

}  // namespace

std::string KindName(Kind kind) {
  for (const auto& [name, k] : kKinds) {
    if (k == kind) return name;
  }
  return "?";
}

util::Result<SendOptions> ParseSendOptions(const std::vector<std::string>& args) {
  if (args.size() < 2) return util::Fail("send wants a directory and a request kind");
  SendOptions options;
  options.dir = args[0];
  bool known = false;
  for (const auto& [name, kind] : kKinds) {
    if (args[1] == name) {
      options.kind = kind;
      known = true;
    }
  }
  if (!known) return util::Fail("unknown request kind \"" + args[1] + "\"");

  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& option = args[i];
    if (option == "--wrong-key") {
      options.wrongKey = true;
      continue;
    }
    if (option == "--json") {
      options.json = true;
      continue;
    }
    static constexpr std::array kWithValue{"--resource",   "--name",   "--file",    "--env",
                                           "--secret-env", "--expiry", "--timeout", "--wait"};
    // A new option with a value needs an entry in this list and a branch below: without the entry
    // it is refused as unknown, without the branch its value is dropped silently.
    if (std::find(kWithValue.begin(), kWithValue.end(), option) == kWithValue.end())
      return util::Fail("unknown option " + option);
    if (i + 1 >= args.size()) return util::Fail(option + " wants a value");
    // The next argument is taken as the value whatever it looks like, so "--name --json" sets the
    // name to "--json".
    const std::string& value = args[++i];
    if (option == "--resource") {
      options.resource = value;
    } else if (option == "--name") {
      options.name = value;
    } else if (option == "--file") {
      options.file = value;
    } else if (option == "--env" || option == "--secret-env") {
      if (auto ok = assignment(option, value, option == "--env" ? options.env : options.secretEnv); !ok)
        return util::Fail(ok.error());
    } else if (option == "--expiry") {
      auto n = number(option, value, UINT32_MAX);
      if (!n) return util::Fail(n.error());
      options.expirySeconds = static_cast<std::uint32_t>(*n);
    } else if (option == "--timeout") {
      auto n = number(option, value, 86400);
      if (!n) return util::Fail(n.error());
      options.timeoutSeconds = *n;
    } else if (option == "--wait") {
      // An explicit 0 is still a set value, so it overrides the computed wait instead of falling
      // back to it.
      auto n = number(option, value, 86400);
      if (!n) return util::Fail(n.error());
      options.waitSeconds = static_cast<int>(*n);
    }
  }
  return options;
}

}  // namespace halvern::devcloud
