/*
 * Answers an operator's question about the broker from outside its process. The logging
 * configuration leads to the status file, its JSON is read once, and the report is printed in one
 * piece together with an exit status. Whether the broker runs is decided by asking the platform
 * about the recorded pid; the recorded state only tells a clean stop from an abrupt end.
 */
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "app/console.h"
#include "app/operator_commands.h"
#include "app/run_broker.h"
#include "platform/process_alive.h"

namespace halvern::app {
namespace {

// Exit statuses of "status", as init scripts have them: running, not running, unknown.
constexpr int kRunning = 0;
constexpr int kNotRunning = 3;
constexpr int kUnknown = 4;

// A missing key and a value of another type both give an empty string, so an absent field leaves a
// gap in the report.
std::string text(const nlohmann::json& doc, const char* key) {
  const auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Empty fields are skipped with their space: an "at" of T, a messageId of m1 and no status give "T
// m1". The caller passes null for an absent event, which reads "none".
std::string eventLine(const nlohmann::json& event, std::initializer_list<const char*> keys) {
  if (!event.is_object()) return "none";
  std::string line = text(event, "at");
  for (const char* key : keys) {
    const std::string value = text(event, key);
    if (!value.empty()) line += " " + value;
  }
  return line;
}

}  // namespace

int StatusCommand() {
  const LoadedConfig loaded = LoadConfigQuietly();
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::absolute(StatusFilePath(loaded.logging), ec);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    PrintOut(
        fmt::format("state: unknown: no status file at {} (the broker has not run with this "
                    "configuration yet)\n",
                    path.string()));
    return kUnknown;
  }
  std::ostringstream content;
  content << in.rdbuf();
  // With exceptions turned off, an empty or half-written file comes back as a discarded value and
  // ends as unknown below.
  const nlohmann::json doc = nlohmann::json::parse(content.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    PrintOut(fmt::format("state: unknown: the status file {} cannot be read\n", path.string()));
    return kUnknown;
  }

  const int pid = doc.value("pid", 0);
  const bool alive = platform::ProcessAlive(pid);
  const std::string state = text(doc, "state");
  std::string out;
  // A live process wins over the recorded state, so "stopped" counts only once the pid is gone.
  if (alive) {
    out += fmt::format("state: {}\n", text(doc, "summary"));
  } else if (state == "stopped") {
    out += "state: stopped\n";
  } else {
    out += fmt::format("state: not running (it ended without a clean stop; last recorded: {})\n",
                       text(doc, "summary"));
  }
  out +=
      fmt::format("process: {} {} (version {}, started {}, run {})\n", pid, alive ? "running" : "not running",
                  text(doc, "version"), text(doc, "startedAt"), text(doc, "runInstanceID"));
  out += fmt::format("bootstrap: {}\n", text(doc, "bootstrapURL"));
  out += "clients:";
  const auto clients = doc.find("clients");
  // The list outlives the process that held the connections, so a dead broker shows none whatever
  // the file says.
  if (!alive || clients == doc.end() || !clients->is_array() || clients->empty()) {
    out += " none\n";
  } else {
    out += "\n";
    for (const auto& c : *clients) {
      out += fmt::format("  {} {} {} since {}\n", text(c, "clientID"),
                         c.value("connected", false) ? "connected" : "down", text(c, "endpoint"),
                         text(c, "since"));
    }
  }
  out += fmt::format("last request: {}\n",
                     eventLine(doc.value("lastRequest", nlohmann::json()), {"messageId", "status"}));
  out += fmt::format("last error: {}\n",
                     eventLine(doc.value("lastError", nlohmann::json()), {"level", "message", "error"}));
  out += fmt::format("status file: {} (updated {})\n", path.string(), text(doc, "updatedAt"));
  PrintOut(out);
  // A clean stop and a crash both return 3; only the text tells them apart.
  return alive ? kRunning : kNotRunning;
}

}  // namespace halvern::app
