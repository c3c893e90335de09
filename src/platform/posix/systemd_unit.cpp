#include "platform/posix/systemd_unit.h"

#include <fmt/format.h>

#include <cctype>

#include "logging/quote.h"

namespace halvern::platform {
namespace {

// The broker reports ready only once its first client is subscribed, which may take any number
// of connection rounds: systemd must neither give up on the start nor restart it meanwhile. A stop
// drains requests for up to 120 s, which the default stop limit of 90 s would cut short; the
// Windows host waits three minutes, and so does this unit. Only the broker gets the stop signal,
// so that scripts in progress can finish while it drains. The watchdog catches a process that hangs
// (the broker pings at half the interval); a failed broker comes back after a short pause.
//
// The sandboxing stops short of what would break the scripts the broker runs as root: /etc stays
// writable (rotations change local accounts), devices stay visible (tokens, smart cards), and
// NoNewPrivileges, MemoryDenyWriteExecute and RestrictNamespaces are left out (scripts call su
// or sudo, run JIT runtimes such as PowerShell or Java, and may start containers).
//
// The unit's cgroup is delegated to the broker, which puts each script in a cgroup of its own so
// that everything a script starts ends with it; ProtectControlGroups would make that read-only.
constexpr std::string_view kUnitTemplate =
    "# Written by \"halvern-broker install\"; \"halvern-broker uninstall\" removes it.\n"
    "[Unit]\n"
    "Description={description}\n"
    "Wants=network-online.target\n"
    "After=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=notify\n"
    "ExecStart={exec}\n"
    "WorkingDirectory={dir}\n"
    "EnvironmentFile=-/etc/default/halvern-broker\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "TimeoutStartSec=infinity\n"
    "TimeoutStopSec=180\n"
    "KillMode=mixed\n"
    "WatchdogSec=60\n"
    "ProtectSystem=true\n"
    "ProtectHome=read-only\n"
    "PrivateTmp=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "Delegate=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "LockPersonality=yes\n"
    "RestrictRealtime=yes\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

bool hasControl(std::string_view text) {
  for (char c : text) {
    if (std::iscntrl(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// Specifiers start with "%" in every setting.
std::string escapeSpecifiers(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// ExecStart splits words, unquotes C-style and expands "$NAME" as well.
std::string quoteCommand(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string UnitName(std::string_view serviceName) {
  std::string name;
  for (char c : serviceName) {
    name += c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return name + ".service";
}

util::Result<std::string> UnitFileText(const ServiceEntry& entry) {
  const std::string exe = entry.executable.string();
  if (hasControl(exe))
    return util::Fail("executable path " + logging::Quoted(exe) + " holds a control character");
  std::string dir = entry.executable.parent_path().string();
  if (dir.empty()) dir = "/";
  return fmt::format(kUnitTemplate, fmt::arg("description", escapeSpecifiers(entry.description)),
                     fmt::arg("exec", quoteCommand(exe)), fmt::arg("dir", escapeSpecifiers(dir)));
}

}  // namespace halvern::platform
