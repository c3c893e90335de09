#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "httpclient/client.h"

namespace halvern::httpclient {

// DNS answers and TLS sessions shared by every transfer handle, from any thread. Connections are
// not shared this way: libcurl's shared connection cache is not safe across threads.
class Pool {
 public:
  Pool();
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  CURLSH* Handle() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void unlock(CURL*, curl_lock_data data, void* self);

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// A transfer handle lent out for one exchange.
struct Lease {
  CURL* handle;
  std::uint64_t generation;
};

// What every client over one transport shares: the settings, fixed at creation, and the idle
// transfer handles. An idle handle keeps its keep-alive connections (at most 5) and its parsed CA
// bundle, so the handles are the connection pool: at most 20 idle handles, 100 idle connections.
class Transport {
 public:
  explicit Transport(Client::Settings settings);
  ~Transport();

  const Client::Settings& Settings() const { return settings_; }
  // True when every TLS context of this transport takes HTTPSStore() and libcurl reads no bundle
  // of its own: libcurl's bundle is the system's that the MQTT contexts trust too, or a test
  // replaced it.
  bool SharesStore() const { return sharesStore_; }
  // The store of this transport's TLS contexts: the system roots (parsed once per process), the CA
  // file's and libcurl's verification flags; built at the first call. Null when a test's
  // replacement bundle cannot be read and no CA file is usable: the transfer then fails as
  // libcurl's would with a missing bundle.
  X509_STORE* HTTPSStore() const;
  // Without a shared store: true when the system CA bundle cannot be read while a CA file is
  // usable: only the file's certificates are then trusted.
  bool ExtraRootsOnly() const { return extraRootsOnly_; }
  CURLSH* Share() const { return pool_.Handle(); }

  // An idle handle, or a new one (handle null when libcurl cannot make one).
  Lease Acquire();
  // Keeps the handle, with its connections, for a later exchange; closes it when the idle
  // connections were closed since it was lent out or enough handles are idle.
  void Release(Lease lease);
  // Closes every idle handle and its connections; handles lent out close when they come back.
  void CloseIdle();

 private:
  Client::Settings settings_;
  bool sharesStore_ = false;
  mutable std::once_flag storeOnce_;
  mutable std::shared_ptr<X509_STORE> store_;
  bool extraRootsOnly_ = false;
  Pool pool_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
  std::uint64_t generation_ = 0;
};

// libcurl's process-wide set-up, done once before the first handle is made.
void EnsureCurlInitialised();

}  // namespace halvern::httpclient
