/*
 * Picks the command named by the first argument from a constant table and runs it with the
 * arguments that follow. The same table feeds the help text, so a new row shows up in both. The
 * command's return value is passed on unchanged.
 */
#include "command_line.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "bench.h"
#include "send.h"
#include "send_options.h"
#include "up.h"

namespace halvern::devcloud {
namespace {

struct Command {
  std::string_view name;
  std::string_view usage;  // the arguments after the name
  std::string_view summary;
  int (*run)(const std::vector<std::string>& args);
};

// Every command of the tool; a new one is a new row.
constexpr std::array kCommands{
    Command{"up", "DIR", "run a local cloud for the broker in the foreground until Ctrl+C", Up},
    Command{"send", "DIR checkout|checkin|scan|upload|rotate|verify [options]",
            "send one request to the broker and print its response", Send},
    Command{"bench", "DIR roundtrip|throughput|startup|idle [options]",
            "measure the broker against its floor (see docs/performance.md)", Bench},
};

int help(std::FILE* to) {
  fmt::print(to, "halvern-devcloud: the cloud service on this machine, for trying the broker\n\n");
  for (const auto& c : kCommands)
    fmt::print(to, "  halvern-devcloud {} {}\n      {}\n", c.name, c.usage, c.summary);
  fmt::print(to, "\n{}{}", kSendUsage, kBenchUsage);
  // Help that was asked for goes to stdout and counts as success; help after a usage mistake goes
  // to stderr and returns 2, so a script can tell them apart.
  return to == stdout ? 0 : 2;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return help(stderr);
  if (args[0] == "help" || args[0] == "-h" || args[0] == "--help") return help(stdout);
  for (const auto& c : kCommands) {
    // The command's own name is dropped: for "send DIR scan", Send gets {"DIR", "scan"}.
    if (args[0] == c.name) return c.run({args.begin() + 1, args.end()});
  }
  fmt::print(stderr, "halvern-devcloud: unknown command \"{}\"\n", args[0]);
  return help(stderr);
}

}  // namespace halvern::devcloud
