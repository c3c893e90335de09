#pragma once

#include <curl/curl.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "httpclient/client.h"

namespace halvern::httpclient {

// One connection pool: a libcurl share of connections, DNS answers and TLS sessions, used from any
// thread. Its connections close when the last exchange using it has finished and it is dropped.
class Pool {
 public:
  Pool();
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  CURLSH* handle() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// What every client over one transport shares: settings fixed at creation and the current pool.
class Transport {
 public:
  explicit Transport(Client::Settings settings);

  const Client::Settings& settings() const { return settings_; }
  // True when the system CA bundle cannot be read while a CA file is usable: only the file's
  // certificates are then trusted.
  bool extraRootsOnly() const { return extraRootsOnly_; }

  std::shared_ptr<Pool> pool() const;

  // A transfer handle, reused when one is idle: a reused handle keeps libcurl's cache of the
  // parsed CA bundle, which is otherwise loaded again for every new connection.
  CURL* acquireHandle();
  // Detaches the handle from its pool and keeps it for the next exchange.
  void releaseHandle(CURL* handle);
  ~Transport();
  // Starts a fresh pool; the old one closes its connections once no exchange uses it any more.
  void resetPool();

 private:
  Client::Settings settings_;
  bool extraRootsOnly_ = false;
  mutable std::mutex mu_;
  std::shared_ptr<Pool> pool_;
  std::vector<CURL*> idleHandles_;
};

// libcurl's process-wide set-up, done once before the first handle is made.
void EnsureCurlInitialised();

}  // namespace halvern::httpclient
