#pragma once

// Records what a client's callbacks report, for tests to wait on.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt5/client.h"
#include "support/test_ca.h"

namespace halvern::mqtt5::testing {

class Recorder {
 public:
  // Runs in the connection-up callback, after the event is recorded (e.g. to resubscribe).
  std::function<void(Client&, const Connack&)> onUp;
  // The answer of the connection-down callback.
  bool reconnect = true;

  ClientCallbacks Callbacks() {
    ClientCallbacks c;
    c.onConnectionUp = [this](Client& client, const Connack& connack) {
      record([&] {
        events.push_back("up");
        sessionPresent.push_back(connack.sessionPresent);
      });
      if (onUp) onUp(client, connack);
    };
    c.onConnectionDown = [this](const util::Error& e) {
      record([&] {
        events.push_back("down");
        downErrors.push_back(e.Text());
      });
      return reconnect;
    };
    c.onConnectError = [this](const ConnectError& e) {
      record([&] {
        events.push_back("connect error");
        connectErrors.push_back(e);
      });
    };
    c.onServerDisconnect = [this](ReasonCode code, const std::string& reason) {
      record([&] {
        events.push_back("server disconnect");
        serverDisconnects.emplace_back(code, reason);
      });
    };
    c.onClientError = [this](const util::Error& e) {
      record([&] {
        events.push_back("client error");
        clientErrors.push_back(e);
      });
    };
    return c;
  }

  // Waits until pred (called under the lock) holds; false after the timeout.
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, timeout, pred);
  }
  // How often the event happened; CountLocked when mu is already held.
  int Count(const std::string& event) {
    std::lock_guard lock(mu);
    return CountLocked(event);
  }
  int CountLocked(const std::string& event) const {
    int n = 0;
    for (const auto& e : events) n += e == event;
    return n;
  }
  bool WaitCount(const std::string& event, int n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([&] { return CountLocked(event) >= n; }, timeout);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<bool> sessionPresent;
  std::vector<std::string> downErrors;
  std::vector<ConnectError> connectErrors;
  std::vector<std::pair<ReasonCode, std::string>> serverDisconnects;
  std::vector<util::Error> clientErrors;

 private:
  template <typename F>
  void record(F f) {
    {
      std::lock_guard lock(mu);
      f();
    }
    cv.notify_all();
  }
};

// Trust in the test CA only.
inline TlsSettings TrustTestCA(const halvern::testing::TestCA& ca) {
  TlsSettings tls;
  tls.context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  tls.context->load_verify_file(ca.CertPath().string());
  return tls;
}

// Options for tests: short limits and short waits between rounds.
inline ClientOptions TestOptions(const std::string& url, const halvern::testing::TestCA& ca,
                                 const std::string& clientId = "test-client") {
  ClientOptions o;
  auto server = ParseServerUrl(url);
  EXPECT_TRUE(server) << server.error().Text();
  if (server) o.server = *server;
  o.clientId = clientId;
  o.keepAlive = 30;
  o.sessionExpiryInterval = 300;
  o.packetTimeout = std::chrono::seconds(5);
  o.connectTimeout = std::chrono::seconds(5);
  o.backoff = [](int round) { return std::chrono::milliseconds(round == 0 ? 0 : 50); };
  o.tls = TrustTestCA(ca);
  return o;
}

inline mqtt5::Publish Message(const std::string& topic, const std::string& payload,
                              QoS qos = QoS::AtLeastOnce) {
  mqtt5::Publish p;
  p.topic = topic;
  p.payload = payload;
  p.qos = qos;
  return p;
}

// Polls pred until it holds; false after the timeout. For state that no callback announces.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

inline util::Context Within(std::chrono::milliseconds d = std::chrono::seconds(5)) {
  return util::Context::Background().WithTimeout(d);
}

}  // namespace halvern::mqtt5::testing
