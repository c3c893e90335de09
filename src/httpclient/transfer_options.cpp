#include "httpclient/transfer_options.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>

#include "httpclient/platform_roots.h"
#include "httpclient/proxy_env.h"
#include "httpclient/user_agent.h"

namespace halvern::httpclient {
namespace {

constexpr const char* kAllowedProtocols = "https";

// The platform's roots and the CA file's, added to the trust of each new TLS context.
int addRoots(CURL*, void* sslCtx, void* data) {
  const auto& settings = *static_cast<const Client::Settings*>(data);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  AddPlatformRoots(store);
  if (settings.tls) settings.tls->AddExtraRoots(store);
  return CURLE_OK;
}

// Every TLS context takes the transport's store, in place of one that libcurl fills by parsing its
// bundle again for each new connection.
int shareStore(CURL*, void* sslCtx, void* data) {
  X509_STORE* store = static_cast<const Transport*>(data)->HTTPSStore();
  if (store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), store);
  return CURLE_OK;
}

// Trust: the transport's shared store; else the system bundle, extended by the platform's store and
// the CA file through the TLS context callback.
void setTrust(CURL* h, const Transport& transport) {
  const Client::Settings& settings = transport.Settings();
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (transport.SharesStore()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &shareStore);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &transport);
    return;
  }
  if (transport.ExtraRootsOnly()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (settings.tls || !PlatformRoots().empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &addRoots);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &settings);
  }
}

// Proxy: the configured one, else the environment's for this address. Setting both options
// keeps libcurl from reading the variables by its own, slightly different, rules.
std::string setProxy(CURL* h, const Client::Settings& settings, const ParsedURL& target) {
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  std::string proxy;
  if (settings.proxy) {
    proxy = settings.proxy->scheme + "://" + settings.proxy->host;
    if (settings.proxy->username) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, settings.proxy->username->c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, settings.proxy->password.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
    }
  } else {
    proxy = ProxyFromEnvironment("https", target.host, target.port).value_or("");
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  if (settings.proxy) return settings.proxy->Redacted();
  return proxy.empty() ? std::string() : ProxyForLog(proxy);
}

}  // namespace

std::string ConfigureTransfer(CURL* h, const Transport& transport, const std::string& url,
                              const ParsedURL& target, std::chrono::milliseconds timeLimit) {
  const Client::Settings& settings = transport.Settings();
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, transport.Share());
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxIdleConnectionsPerHost);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimit.count()));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<std::int64_t>(1, settings.stallLimit.count())));
  // A User-Agent header of the caller replaces this one.
  curl_easy_setopt(h, CURLOPT_USERAGENT, DefaultUserAgent().c_str());
  setTrust(h, transport);
  return setProxy(h, settings, target);
}

std::string ProxyForLog(const std::string& proxy) {
  auto parsed = ParseProxyURL(proxy);
  return parsed ? parsed->Redacted() : "(a proxy address that does not parse)";
}

std::string ThroughProxy(CURL* h, const std::string& proxy, std::string cause) {
  if (proxy.empty()) return cause;
  long connectCode = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode >= 300) {
    std::string text = fmt::format("proxy {} answered {} to CONNECT", proxy, connectCode);
    if (connectCode == 407 || connectCode == 401) text += " (the proxy wants other credentials)";
    return text;
  }
  return fmt::format("{} (through proxy {})", cause, proxy);
}

}  // namespace halvern::httpclient
