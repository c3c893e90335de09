/*
 * Writes a tinyproxy configuration into the given directory, starts the program on a free loopback
 * port and throws with its log if WaitForPort fails.
 */
#include "support/peers.h"

#include <stdexcept>

#include "support/temp_dir.h"

namespace halvern::testing {

Tinyproxy::Tinyproxy(const std::filesystem::path& dir,
                     std::optional<std::pair<std::string, std::string>> basicAuth)
    : port_(FreeLoopbackPort()) {
  std::filesystem::create_directories(dir);
  std::string conf = "Port " + std::to_string(port_) +
                     "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nLogLevel Info\nMaxClients 50\n";
  if (basicAuth) conf += "BasicAuth " + basicAuth->first + " " + basicAuth->second + "\n";
  WriteFile(dir / "tinyproxy.conf", conf);
  // The -d flag keeps tinyproxy in the foreground, so process_ holds the proxy itself and not a
  // parent that has already exited.
  process_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()},
      dir / "tinyproxy.log");
  if (!WaitForPort(port_)) throw std::runtime_error("tinyproxy did not start: " + process_->Log());
}

}  // namespace halvern::testing
