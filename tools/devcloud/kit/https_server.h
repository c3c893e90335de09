#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "kit/local_ca.h"

namespace halvern::devkit {

// An HTTPS server on 127.0.0.1 (cpp-httplib). Add handlers through raw() before
// Start(); the server stops on destruction.
class HttpsServer {
 public:
  explicit HttpsServer(const LocalCA::Issued& cert);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  httplib::SSLServer& Raw() { return *server_; }
  // Listens on a free loopback port, or on the given one (to come back where a stopped server was).
  void Start(int port = 0);
  void Stop();

  int Port() const { return port_; }
  // "https://127.0.0.1:<port><path>"
  std::string Url(const std::string& path) const;
  // Requests answered so far.
  int Requests() const { return requests_.load(); }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
};

}  // namespace halvern::devkit
