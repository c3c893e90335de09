#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "logging/logger.h"

// What "halvern-broker status" reads: the running broker's state, kept in a small JSON file beside
// the log file and rewritten whole (a temporary file, then a rename) after every change, so a reader
// never sees half of it. Answers to requests are written at most four times a second. It holds identifiers,
// times and error texts, never a secret. Until Open is called every report is dropped, so components report
// without knowing whether a board exists.
namespace halvern::logging::status {

// The file beside the log file.
inline constexpr char kFileName[] = "halvern-broker.status.json";

// Where the short state text of the board goes besides the file (systemd's STATUS=).
using Listener = std::function<void(const std::string& text)>;

// Starts keeping the board in path for this process.
void Open(const std::filesystem::path& path, const std::string& version, const std::string& runInstanceID);
// The listener gets the short state at once and after each change; nullptr removes it. Never
// called while the board's lock is held.
void SetListener(Listener listener);

// The broker's phase, set by the runner.
void Stopping();
void Stopped();

// The bootstrap address in use (no secret in it).
void BootstrapURL(const std::string& url);
// An MQTT client's connection came up (subscribed) at endpoint, or went down; Gone: the client
// was closed and released.
void ClientUp(const std::string& clientID, const std::string& endpoint);
void ClientDown(const std::string& clientID);
void ClientGone(const std::string& clientID);
// A request was answered.
void RequestAnswered(const std::string& messageID, const std::string& responseStatus);
// A record at warning level or above: the board keeps the last one as its last error.
void Problem(Level level, std::string_view message, const std::vector<Attr>& attrs);

// The board's current short state ("connected: 1 client", "connecting", ...), as the listener gets it.
std::string ShortState();

}  // namespace halvern::logging::status
