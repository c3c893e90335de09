/*
 * Drives one HTTPS exchange as a series of single transfers, one for each redirect followed. Do
 * wraps Stream with a buffering handler; Stream borrows a handle from the shared transport, checks
 * each address, and lets PerformHop either finish the answer or name the next hop. All hops of an
 * exchange use the same handle and one deadline.
 */
#include "httpclient/client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "httpclient/exchange.h"
#include "httpclient/headers.h"
#include "httpclient/proxy_env.h"
#include "httpclient/redirect.h"
#include "httpclient/transfer_options.h"
#include "httpclient/transport.h"
#include "httpclient/url.h"

namespace halvern::httpclient {
namespace {

// Collects a streamed answer into a Response for Do, capping the stored body but not the count.
class BufferingHandler : public ResponseHandler {
 public:
  explicit BufferingHandler(std::size_t limit) : limit_(limit) {}
  bool OnHead(const ResponseHead& head) override {
    // Assigns only the head part of the response, leaving body and bodyBytes as they are.
    static_cast<ResponseHead&>(response) = head;
    return true;
  }
  util::Status OnBody(std::string_view chunk) override {
    response.bodyBytes += chunk.size();
    // With a limit of 10, 8 bytes stored and a chunk of 5, room is 2: two bytes are appended while
    // bodyBytes grows by all 5.
    const std::size_t room = limit_ - std::min(limit_, response.body.size());
    response.body.append(chunk.substr(0, std::min(room, chunk.size())));
    return {};
  }
  Response response;

 private:
  std::size_t limit_;
};

// The checks before each hop, in order: a usable https address, time left, the caller still waiting.
// Returns the address's parts and the time left for the hop.
util::Result<std::pair<ParsedURL, std::chrono::milliseconds>> beforeHop(
    const Request& request, const Hop& hop, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds timeLimit, const util::Context& ctx) {
  auto target = ParseURL(hop.url);
  if (!target) return util::Fail(ExchangeFailure(request, target.error().Text()));
  if (!EqualFold(target->scheme, "https")) {
    return util::Fail(ExchangeFailure(
        request, fmt::format("unsupported protocol scheme \"{}\": only https is allowed", target->scheme)));
  }
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The cast drops fractions, so less than one millisecond left already counts as a timeout.
  if (remaining.count() <= 0) {
    return util::Fail(ExchangeFailure(request, fmt::format("time limit of {} ms exceeded", timeLimit.count()),
                                      util::ErrorKind::Timeout));
  }
  if (ctx.Done()) return util::Fail(ExchangeGivenUp(request, ctx));
  return std::pair{std::move(*target), remaining};
}

}  // namespace

std::string ResponseHead::Get(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // An absent header and one with an empty value look the same to the caller.
    if (EqualFold(key, name)) return value;
  }
  return {};
}

util::Result<Request> NewRequest(std::string method, std::string url, std::string body) {
  // Parsed only to reject a bad address early. The scheme is not checked here, so an http address
  // passes and fails later in beforeHop.
  if (auto parsed = ParseURL(url); !parsed) return util::Fail(parsed.error());
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

Client Client::New(const config::Config& config) {
  Settings settings;
  if (!config.caCertificatePath.empty()) settings.tls = CustomTLSConfig(config.caCertificatePath);
  // A proxy entry with an empty host counts as none, which leaves the choice to the environment.
  if (config.httpProxy && !config.httpProxy->host.empty()) settings.proxy = BuildProxyURL(*config.httpProxy);
  return WithSettings(std::move(settings));
}

Client Client::WithSettings(Settings settings, std::chrono::milliseconds limit) {
  // Each call creates a new transport and so a separate connection pool, unlike WithTimeLimit.
  return Client(std::make_shared<Transport>(std::move(settings)), limit);
}

Client Client::WithTimeLimit(std::chrono::milliseconds limit) const { return Client(transport_, limit); }

const std::optional<TLSConfig>& Client::TLS() const { return transport_->Settings().tls; }

std::string Client::ProxyFor(const std::string& url) const {
  // A configured proxy is reported without looking at url, even one that would not parse.
  if (const auto& proxy = transport_->Settings().proxy) return proxy->Redacted();
  auto target = ParseURL(url);
  // An address that cannot be parsed gives the same empty text as a direct connection.
  if (!target) return {};
  auto proxy = ProxyFromEnvironment("https", target->host, target->port);
  return proxy ? ProxyForLog(*proxy) : std::string();
}

void Client::CloseIdleConnections() const { transport_->CloseIdle(); }

util::Result<Response> Client::Do(const Request& request) const {
  return Do(request, util::Context::Background());
}

util::Result<Response> Client::Do(const Request& request, const util::Context& ctx) const {
  BufferingHandler handler(request.maxBodyBytes);
  // On an error the part of the body already buffered is dropped with the handler.
  if (auto st = Stream(request, handler, ctx); !st) return util::Fail(st.error());
  return std::move(handler.response);
}

util::Status Client::Stream(const Request& request, ResponseHandler& handler) const {
  return Stream(request, handler, util::Context::Background());
}

util::Status Client::Stream(const Request& request, ResponseHandler& handler,
                            const util::Context& ctx) const {
  // Checked before a handle is taken, so a refused header costs no lease.
  if (auto st = CheckHeaders(request.headers); !st)
    return util::Fail(ExchangeFailure(request, st.error().Text()));

  Transport* transport = transport_.get();
  // The deleter gives the lease back on every way out, including early returns and the null handle
  // below. Release must come before delete because it works on the lease itself.
  std::unique_ptr<Lease, std::function<void(Lease*)>> lease(new Lease(transport->Acquire()),
                                                            [transport](Lease* l) {
                                                              transport->Release(*l);
                                                              delete l;
                                                            });
  CURL* h = lease->handle;
  if (h == nullptr) return util::Fail(ExchangeFailure(request, "cannot create a transfer"));

  // Redirects are followed here rather than by libcurl, which would take the caller's headers
  // and body to any host and keep the first address's proxy for every hop.
  const auto deadline = std::chrono::steady_clock::now() + timeLimit_;
  Hop hop{.method = request.method, .url = request.url};
  for (int redirects = 0;; ++redirects) {
    // The deadline is fixed before the loop: with a limit of 5 s and a first hop of 3 s, the
    // second gets about 2 s.
    auto checked = beforeHop(request, hop, deadline, timeLimit_, ctx);
    if (!checked) return util::Fail(checked.error());
    // These names refer into checked, which therefore has to live until PerformHop returns.
    const auto& [target, remaining] = *checked;
    // The loop has no bound of its own; the shrinking redirect allowance ends it. At zero a
    // further redirect is an error, so at most kMaxRedirects + 1 transfers run.
    auto next = PerformHop(
        HopRequest{h, *transport, request, hop, target, kMaxRedirects - redirects, remaining, ctx}, handler);
    if (!next) return util::Fail(next.error());
    std::optional<Hop> following = std::move(*next);
    // No further hop means the handler has received the final answer or stopped it early.
    if (!following) return {};
    hop = std::move(*following);
  }
}

}  // namespace halvern::httpclient
