/*
 * Keeps the libcurl state that outlives a single transfer: a share handle for DNS answers and TLS
 * sessions, a stack of idle transfer handles, and a certificate store built on demand. An exchange
 * takes a handle through Acquire and gives it back through Release with the generation it was lent
 * under. CloseIdle raises the generation, so a handle that is out at that moment is closed on
 * return instead of pooled. The mutex mu_ guards the idle stack and the generation; the store has
 * its own once flag.
 */
#include "httpclient/transport.h"

#include <fstream>

#include "httpclient/trust_store.h"
#include "util/utf8_path.h"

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
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

Pool::~Pool() { curl_share_cleanup(share_); }

void Pool::lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
  // Each kind of shared data has its own mutex, and the access mode is ignored, so readers exclude
  // one another too.
  static_cast<Pool*>(self)->locks_[data].lock();
}

void Pool::unlock(CURL*, curl_lock_data data, void* self) { static_cast<Pool*>(self)->locks_[data].unlock(); }

namespace {
bool readable(const char* path) { return path != nullptr && std::ifstream(util::FromUtf8(path)).good(); }

// Idle transfer handles kept, and idle connections each of them keeps.
constexpr std::size_t kMaxIdleHandles = kMaxIdleConnections / kMaxIdleConnectionsPerHost;
}  // namespace

Transport::Transport(Client::Settings settings) : settings_(std::move(settings)) {
  sharesStore_ = settings_.systemRoots || CurlDefaultsMatchOpenSSL();
  // The probe matters only where libcurl reads its own bundle and a CA file could stand in for an
  // unreadable one.
  if (sharesStore_ || !settings_.tls) return;
  const char* bundle = nullptr;
  if (CURL* probe = curl_easy_init()) {
    curl_easy_getinfo(probe, CURLINFO_CAINFO, &bundle);
    extraRootsOnly_ = !readable(bundle);
    curl_easy_cleanup(probe);
  }
}

X509_STORE* Transport::HTTPSStore() const {
  std::call_once(storeOnce_, [this] {
    auto roots = settings_.systemRoots ? RootSet::FromFile(*settings_.systemRoots) : RootSet::System();
    // Returning here still uses up the once flag: store_ stays null for later calls too.
    if (settings_.systemRoots && !roots->BundleLoaded() && !settings_.tls) return;
    store_ =
        roots->NewStore(settings_.tls ? settings_.tls->ExtraRoots() : std::vector<std::shared_ptr<X509>>{},
                        kHTTPSVerifyFlags, RootSet::FolderLookup::AsCurl);
  });
  return store_.get();
}

Transport::~Transport() {
  // The handles must go before pool_, which is destroyed after this body: curl_share_cleanup
  // refuses a share that is still in use.
  for (CURL* handle : idle_) curl_easy_cleanup(handle);
}

Lease Transport::Acquire() {
  std::lock_guard lock(mu_);
  if (!idle_.empty()) {
    CURL* handle = idle_.back();
    idle_.pop_back();
    return {handle, generation_};
  }
  return {curl_easy_init(), generation_};
}

void Transport::Release(Lease lease) {
  if (lease.handle == nullptr) return;
  curl_easy_reset(lease.handle);  // options only: the connections stay with the handle
  {
    std::lock_guard lock(mu_);
    if (lease.generation == generation_ && idle_.size() < kMaxIdleHandles) {
      idle_.push_back(lease.handle);
      return;
    }
  }
  curl_easy_cleanup(lease.handle);
}

void Transport::CloseIdle() {
  std::vector<CURL*> closing;
  {
    std::lock_guard lock(mu_);
    ++generation_;
    // Swapping under the lock and closing after it keeps other threads from waiting while
    // connections shut down.
    closing.swap(idle_);
  }
  for (CURL* handle : closing) curl_easy_cleanup(handle);
}

}  // namespace halvern::httpclient
