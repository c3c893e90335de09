/*
 * Writes a mosquitto.conf from the options and runs mosquitto on it as a child process. The
 * constructor picks the port and writes the file once; Start() only launches the program, so a
 * restart comes back with the same port, certificate and settings.
 */
#include "kit/mosquitto.h"

#include <stdexcept>
#include <thread>

#include "kit/files.h"

namespace halvern::devkit {

Mosquitto::Mosquitto(const std::filesystem::path& dir, const LocalCA& ca, MosquittoOptions options)
    : dir_(dir), port_(FreeLoopbackPort()) {
  std::filesystem::create_directories(dir_);
  // A log file, not stdout: mosquitto buffers stdout when it is not a terminal.
  std::string conf = "user root\nallow_anonymous true\nlog_dest file " + (dir_ / "mosquitto.log").string() +
                     "\nlog_type all\nconnection_messages true\n";
  // The certificate lines below apply to the listener named last, so this line has to come before
  // them.
  conf += "listener " + std::to_string(port_) + " 127.0.0.1\n";
  if (options.tls) {
    auto server = ca.Issue("mosquitto");
    conf += "cafile " + ca.CertPath().string() + "\ncertfile " + server.cert.string() + "\nkeyfile " +
            server.key.string() + "\ntls_version tlsv1.2\n";
  }
  if (options.acl) {
    WriteFile(dir_ / "acl", *options.acl);
    conf += "acl_file " + (dir_ / "acl").string() + "\n";
  }
  if (options.persistence) {
    conf += "persistence true\npersistence_location " + (dir_ / "data").string() + "/\n";
    std::filesystem::create_directories(dir_ / "data");
  }
  // Added last, so any listener options among the extra lines also apply to the listener above.
  conf += options.extraConfig;
  WriteFile(dir_ / "mosquitto.conf", conf);
  Start();
}

// Stop a running broker first: the new process is spawned before the assignment destroys the old
// one, which would still hold the port.
void Mosquitto::Start() {
  process_ = std::make_unique<PeerProcess>(
      std::vector<std::string>{"mosquitto", "-c", (dir_ / "mosquitto.conf").string()},
      dir_ / "mosquitto.out");
  // Both outputs go into the message, since mosquitto can fail before it opens its own log file.
  if (!WaitForPort(port_)) throw std::runtime_error("mosquitto did not start: " + process_->Log() + Log());
}

std::string Mosquitto::Log() const { return ReadFile(dir_ / "mosquitto.log"); }

bool Mosquitto::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForFileText(dir_ / "mosquitto.log", text, timeout);
}

}  // namespace halvern::devkit
