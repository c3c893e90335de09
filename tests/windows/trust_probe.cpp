// Connects once with the broker's own TLS trust and says whether the server's certificate was
// accepted. A fresh process for each check, since the system store is read once per process.
//   https URL [CAFILE]        GET through the HTTP client
//   mqtt HOST PORT [CAFILE]   TLS handshake of an MQTT connection
// Exit status 0: trusted; 1: refused (the error on standard error); 2: wrong usage.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "httpclient/client.h"
#include "mqtt/tls_settings.h"
#include "mqtt5/transport.h"

namespace {

using namespace halvern;

std::optional<httpclient::TLSConfig> caFile(int argc, char** argv, int index) {
  if (argc <= index) return std::nullopt;
  return httpclient::CustomTLSConfig(argv[index]);
}

int https(const std::string& url, std::optional<httpclient::TLSConfig> tls) {
  auto client = httpclient::Client::WithSettings({.tls = std::move(tls)});
  auto request = httpclient::NewRequest("GET", url);
  if (!request) return 2;
  auto response = client.Do(*request);
  if (!response) {
    std::fprintf(stderr, "%s\n", response.error().Text().c_str());
    return 1;
  }
  std::printf("%ld\n", response->statusCode);
  return response->statusCode == 200 ? 0 : 1;
}

int mqttHandshake(const std::string& host, std::uint16_t port, std::optional<httpclient::TLSConfig> tls) {
  mqtt::BootstrapperSettings settings;
  settings.tlsConfig = std::move(tls);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread runner([&io] { io.run(); });
  auto ctx = util::Context::Background().WithTimeout(std::chrono::seconds(20));
  auto stream = mqtt5::DialTls(io.get_executor(), host, port, mqtt::MqttTLSConfig(settings), ctx);
  int status = 0;
  if (!stream) {
    std::fprintf(stderr, "%s\n", stream.error().Text().c_str());
    status = 1;
  }
  guard.reset();
  io.stop();
  runner.join();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "https" && argc > 2) return https(argv[2], caFile(argc, argv, 3));
  if (mode == "mqtt" && argc > 3) {
    return mqttHandshake(argv[2], static_cast<std::uint16_t>(std::stoi(argv[3])), caFile(argc, argv, 4));
  }
  std::fprintf(stderr, "usage: halvern_trust_probe https URL [CAFILE] | mqtt HOST PORT [CAFILE]\n");
  return 2;
}
