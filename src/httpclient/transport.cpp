#include "httpclient/transport.h"

#include <unistd.h>

namespace halvern::httpclient {

void EnsureCurlInitialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Pool::Pool() {
  EnsureCurlInitialised();
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::lock);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Pool::~Pool() { curl_share_cleanup(share_); }

void Pool::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  static_cast<Pool*>(self)->locks_[data].lock();
}

void Pool::unlock(CURL*, curl_lock_data data, void* self) { static_cast<Pool*>(self)->locks_[data].unlock(); }

Transport::Transport(Client::Settings settings)
    : settings_(std::move(settings)), pool_(std::make_shared<Pool>()) {
  if (settings_.tls) {
    const char* bundle = nullptr;
    if (settings_.systemRoots) {
      bundle = settings_.systemRoots->c_str();
    } else if (CURL* probe = curl_easy_init()) {
      curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle);
      extraRootsOnly_ = bundle == nullptr || access(bundle, R_OK) != 0;
      curl_easy_cleanup(probe);
      return;
    }
    extraRootsOnly_ = bundle == nullptr || access(bundle, R_OK) != 0;
  }
}

std::shared_ptr<Pool> Transport::pool() const {
  std::lock_guard lock(mu_);
  return pool_;
}

namespace {
// Idle transfer handles kept for reuse; more than the request workers ever use at once.
constexpr std::size_t kMaxIdleHandles = 16;
}  // namespace

Transport::~Transport() {
  for (CURL* handle : idleHandles_) curl_easy_cleanup(handle);
}

CURL* Transport::acquireHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idleHandles_.empty()) {
      CURL* handle = idleHandles_.back();
      idleHandles_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void Transport::releaseHandle(CURL* handle) {
  // A handle still attached to a pool would keep that pool from closing its connections.
  curl_easy_setopt(handle, CURLOPT_SHARE, nullptr);
  curl_easy_reset(handle);
  std::lock_guard lock(mu_);
  if (idleHandles_.size() < kMaxIdleHandles) {
    idleHandles_.push_back(handle);
    return;
  }
  curl_easy_cleanup(handle);
}

void Transport::resetPool() {
  auto fresh = std::make_shared<Pool>();
  std::lock_guard lock(mu_);
  pool_.swap(fresh);
}

}  // namespace halvern::httpclient
