#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "httpclient/proxy_url.h"
#include "httpclient/tls_config.h"
#include "util/context.h"
#include "util/error.h"

namespace halvern::httpclient {

// Time limit of one exchange of the shared client: connecting, sending and the whole answer.
inline constexpr std::chrono::seconds kExchangeTimeLimit{5};
// A transfer that moves nothing for this long has stalled, whatever its time limit allows.
inline constexpr std::chrono::seconds kStallLimit{30};
// Idle keep-alive connections kept in the pool, in all.
inline constexpr long kMaxIdleConnections = 100;
// Idle keep-alive connections kept by one transfer handle. The pool is a set of idle handles
// (libcurl's shared connection cache is not safe across threads), each keeping at most this many
// connections; per host across handles it is not enforced.
inline constexpr long kMaxIdleConnectionsPerHost = 5;
// Time limit of one exchange of the bootstrap client, which shares the shared client's transport.
inline constexpr std::chrono::seconds kBootstrapTimeLimit{20};

using Header = std::pair<std::string, std::string>;

// One part of a multipart/form-data body, built in memory.
struct FormPart {
  std::string name{};
  std::string data{};
  std::optional<std::string> filename{};     // present: a file part
  std::optional<std::string> contentType{};  // present: the part's Content-Type
};

struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<Header> headers{};
  std::string body{};
  // Present: the body is this multipart form, with a fresh random boundary, and the Content-Type
  // header is "multipart/form-data; boundary=...".
  std::optional<std::vector<FormPart>> form{};
  // False: a redirect is an answer like any other, given to the caller as it came.
  bool followRedirects = true;
  // Do keeps at most this much of the answer's body; the rest is read and discarded and only
  // counted (Response::BodyBytes), so that no answer makes the broker hold it in full.
  std::size_t maxBodyBytes = SIZE_MAX;
};

// Builds a request after checking that the address can be used for one (an absolute URL).
util::Result<Request> NewRequest(std::string method, std::string url, std::string body = {});

// Status line and headers of the final answer (after the redirects followed).
struct ResponseHead {
  long statusCode = 0;
  // As received; names compare without regard to case in Get.
  std::vector<Header> headers{};

  // The first value of the header, or the empty text.
  std::string Get(std::string_view name) const;
};

struct Response : ResponseHead {
  std::string body{};  // at most the request's MaxBodyBytes
  // The body's whole length; more than Body holds when it was longer than MaxBodyBytes.
  std::uint64_t bodyBytes = 0;
};

// Receives an answer while it arrives, for callers that stream the body somewhere.
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  // The head of the final answer, before its first body byte. False: stop, the body is not read
  // (Stream then succeeds at once, without waiting for it).
  virtual bool OnHead(const ResponseHead& head) = 0;
  // A piece of the body. An error stops the exchange and is what Stream gives.
  virtual util::Status OnBody(std::string_view chunk) = 0;
};

class Transport;

// The HTTPS client shared by every task. Copies, and clients made by WithTimeLimit, share one
// transport: one connection pool, one trust and one proxy setting. Only https addresses are served, redirects
// included; TLS 1.2 is the minimum and certificate and host name checks are always on. Only the
// caller's headers go out (besides Host and the body's length and type), and a header value with a
// line break or another control character is refused before anything is sent. Redirects are
// followed as NextHop (redirect.h) says: nothing of the caller's goes to another origin, and the
// proxy is chosen anew for each address.
class Client {
 public:
  // The shared client of the configuration: trust from ca_certificate_path (added to the system
  // roots), the proxy of http_proxy or else of the environment, a time limit of 5 seconds.
  static Client New(const config::Config& config);

  // A client over the same transport with another time limit per exchange.
  Client WithTimeLimit(std::chrono::milliseconds limit) const;

  // Sends the request and reads the whole answer. A time limit that passes gives an error of
  // kind Timeout; the limit covers every redirect of the exchange.
  util::Result<Response> Do(const Request& request) const;
  // The same, given up with ctx's error (within about a second) once ctx ends.
  util::Result<Response> Do(const Request& request, const util::Context& ctx) const;
  // Sends the request and hands the answer to handler as it arrives. After a successful OnHead a
  // failure (a time limit passing in the middle of the body) is still an error.
  util::Status Stream(const Request& request, ResponseHandler& handler) const;
  util::Status Stream(const Request& request, ResponseHandler& handler, const util::Context& ctx) const;

  // Closes the pool's idle connections; exchanges in progress finish on theirs.
  void CloseIdleConnections() const;

  // The custom trust, when a usable CA file is configured (copied for MQTT).
  const std::optional<TLSConfig>& TLS() const;
  // The proxy a request to url goes through, without its password; empty when it goes direct.
  std::string ProxyFor(const std::string& url) const;
  std::chrono::milliseconds TimeLimit() const { return timeLimit_; }

  // For tests: a client with explicit settings (systemRoots replaces the system's CA bundle).
  struct Settings {
    std::optional<TLSConfig> tls{};
    std::optional<ProxyURL> proxy{};  // absent: the environment's proxy, per request
    std::optional<std::string> systemRoots{};
    std::chrono::seconds stallLimit = kStallLimit;  // whole seconds, at least one
  };
  static Client WithSettings(Settings settings, std::chrono::milliseconds limit = kExchangeTimeLimit);

 private:
  Client(std::shared_ptr<Transport> transport, std::chrono::milliseconds limit)
      : transport_(std::move(transport)), timeLimit_(limit) {}
  std::shared_ptr<Transport> transport_;
  std::chrono::milliseconds timeLimit_;
};

}  // namespace halvern::httpclient
