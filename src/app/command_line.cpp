/*
 * Chooses what the program does from its first argument and turns the result into an exit status.
 * Main compares the word with the known commands in turn: no argument or "run" starts the broker
 * behind a guard that catches exceptions, service commands share one function that words their
 * outcome, and the reporting commands return their own status. A word that matches nothing puts
 * the usage on standard error and gives 2.
 */
#include "app/command_line.h"

#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <string>

#include "app/console.h"
#include "app/operator_commands.h"
#include "app/run_broker.h"
#include "logging/quote.h"
#include "platform/service_control.h"
#include "util/error.h"

namespace halvern::app {

// Kept in step with the comparisons in Main by hand. "-h", "--help" and "remove" are accepted
// there but not listed here.
const std::string_view kUsage =
    "Usage:\n"
    "  halvern-broker                 run in foreground (default)\n"
    "  halvern-broker run             run in foreground (explicit)\n"
    "  halvern-broker install         install as a Windows service (Windows only)\n"
    "  halvern-broker uninstall       remove the Windows service (Windows only)\n"
    "  halvern-broker start           start the installed Windows service\n"
    "  halvern-broker stop            stop the running Windows service\n"
    "  halvern-broker help            show this message\n"
    "  halvern-broker version         show the version, service domain and platform\n"
    "  halvern-broker check           test the configuration and the roads to the service\n"
    "  halvern-broker status          show the state of the running broker\n";

namespace {

// An error thrown during start-up that nothing caught ends the program with status 2.
int runBrokerGuarded() {
  try {
    return RunBroker();
  } catch (const std::exception& e) {
    ReportStartupFailure(fmt::format("{}\n", e.what()), e.what());
    return kFatalStartupStatus;
  } catch (...) {
    // What is thrown here is not a std::exception and has no text to show, hence the fixed words.
    ReportStartupFailure("fatal start-up error\n", "fatal start-up error");
    return kFatalStartupStatus;
  }
}

// One service command: its success line on standard output or its failure on standard error.
int serviceCommand(util::Status status, std::string_view failure, std::string_view done) {
  // The two words are forms of one verb: "stop" and "stopped" give either "stop failed: ..." or a
  // line ending in "stopped."
  if (!status) {
    PrintErr(fmt::format("{} failed: {}\n", failure, status.error().Text()));
    return 1;
  }
  PrintOut(fmt::format("Service {} {}.\n", logging::Quoted(platform::kServiceName), done));
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc < 2) return runBrokerGuarded();
  const std::string command = argv[1];
  if (command == "run") return runBrokerGuarded();
  if (command == "help" || command == "-h" || command == "--help") {
    PrintOut(kUsage);
    return 0;
  }
  if (command == "version") return VersionCommand();
  if (command == "check") return CheckCommand();
  if (command == "status") return StatusCommand();
  // Service commands neither load the configuration nor set up logging.
  auto service = [] { return platform::NewServiceControl(); };
  // Handed to Remove and Stop; PrintOut flushes, so each line shows as soon as it is reported.
  const platform::Progress progress = [](std::string_view line) { PrintOut(fmt::format("{}\n", line)); };
  if (command == "install") return serviceCommand(service()->Install(), "install", "installed");
  if (command == "uninstall" || command == "remove") {
    return serviceCommand(service()->Remove(progress), "uninstall", "removed");
  }
  if (command == "start") return serviceCommand(service()->Start(), "start", "started");
  if (command == "stop") return serviceCommand(service()->Stop(progress), "stop", "stopped");
  PrintErr(fmt::format("unknown command: {}\n\n{}", command, kUsage));
  return 2;
}

}  // namespace halvern::app
