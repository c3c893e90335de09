#include "httpclient/exchange.h"

#include <fmt/format.h>

#include <string_view>

#include "config/env.h"
#include "httpclient/request_content.h"
#include "httpclient/transfer_options.h"
#include "util/redact_url.h"

namespace halvern::httpclient {
namespace {

// One transfer of an exchange (one hop) on its easy handle: collects the head of the answer, and
// either hands it to the handler as the final answer or takes the redirect it names.
struct Exchange {
  CURL* easy;
  ResponseHandler& handler;
  const Hop& hop;
  std::string_view firstURL;
  bool follow;        // a redirect may be followed from this hop
  int redirectsLeft;  // of the exchange
  ResponseHead head{};
  bool headDelivered = false;
  bool stopped = false;
  std::optional<Hop> next{};           // the redirect taken; this answer's body is dropped
  std::optional<std::string> fault{};  // a redirect that cannot be taken
  std::optional<util::Error> handlerError{};

  void DeliverHead() {
    headDelivered = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.statusCode);
    stopped = !handler.OnHead(head);
  }

  bool MayHaveBody() const {
    return hop.method != "HEAD" && head.statusCode != 204 && head.statusCode != 304 &&
           head.Get("Content-Length") != "0";
  }

  // The end of a header block. False aborts the transfer.
  bool EndOfHead() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return true;  // an interim answer; the real one follows
    if (follow) {
      auto redirect = NextHop(hop, firstURL, code, head.Get("Location"));
      if (!redirect) {
        fault = redirect.error().Text();
        return false;
      }
      if (auto& target = *redirect) {
        if (redirectsLeft == 0) {
          fault = fmt::format("stopped after {} redirects", kMaxRedirects);
          return false;
        }
        next = std::move(*target);
        return true;
      }
    }
    // The final answer's head goes out before its body arrives. A handler that stops here does
    // not wait for a body that may stall: the transfer ends now, and only an answer that has no
    // body keeps its connection.
    DeliverHead();
    return !stopped || !MayHaveBody();
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
    auto& ex = *static_cast<Exchange*>(self);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) {
      if (!ex.headDelivered && !ex.next && !ex.EndOfHead()) return 0;
    } else if (line.starts_with("HTTP/")) {
      ex.head.headers.clear();  // a new answer: an interim one came before
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string value = config::TrimSpace(line.substr(colon + 1));
      ex.head.headers.emplace_back(std::string(line.substr(0, colon)), std::move(value));
    }
    return size * count;
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* self) {
    auto& ex = *static_cast<Exchange*>(self);
    if (ex.next) return size * count;
    if (!ex.headDelivered) ex.DeliverHead();
    if (ex.stopped) return 0;
    if (auto st = ex.handler.OnBody(std::string_view(data, size * count)); !st) {
      ex.handlerError = st.error();
      return 0;
    }
    return size * count;
  }
};

// libcurl asks this about once a second while it waits, more often while data flows.
int abortOnceDone(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const util::Context*>(ctx)->Done() ? 1 : 0;
}

void setCallbacks(CURL* h, Exchange& exchange, const util::Context& ctx) {
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abortOnceDone);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
}

// What the finished transfer means for the exchange.
util::Result<std::optional<Hop>> outcome(const HopRequest& in, Exchange& exchange, CURLcode rc,
                                         const std::string& proxy, const char* errorText) {
  if (exchange.fault) return util::Fail(ExchangeFailure(in.request, *exchange.fault));
  if (exchange.handlerError) return util::Fail(*exchange.handlerError);
  if (rc == CURLE_OK && exchange.next) return std::move(exchange.next);
  if (rc == CURLE_OK) {
    if (!exchange.headDelivered) exchange.DeliverHead();
    return std::optional<Hop>{};
  }
  if (exchange.stopped) return std::optional<Hop>{};
  if (rc == CURLE_ABORTED_BY_CALLBACK && in.ctx.Done())
    return util::Fail(ExchangeGivenUp(in.request, in.ctx));
  std::string cause =
      ThroughProxy(in.handle, proxy, errorText[0] != '\0' ? errorText : curl_easy_strerror(rc));
  return util::Fail(ExchangeFailure(
      in.request, cause, rc == CURLE_OPERATION_TIMEDOUT ? util::ErrorKind::Timeout : util::ErrorKind::None));
}

}  // namespace

util::Result<std::optional<Hop>> PerformHop(const HopRequest& in, ResponseHandler& handler) {
  CURL* h = in.handle;
  curl_easy_reset(h);  // options only: the connections stay with the handle
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  const std::string proxy = ConfigureTransfer(h, in.transport, in.hop.url, in.target, in.timeLimit);
  HopContent content;
  if (auto st = SetContent(h, in.request, in.hop, content); !st) {
    return util::Fail(ExchangeFailure(in.request, st.error().Text()));
  }
  Exchange exchange{h, handler, in.hop, in.request.url, in.request.followRedirects, in.redirectsLeft};
  setCallbacks(h, exchange, in.ctx);
  const CURLcode rc = curl_easy_perform(h);
  return outcome(in, exchange, rc, proxy, errorText);
}

util::Error ExchangeFailure(const Request& request, const std::string& cause, util::ErrorKind kind) {
  return util::Error(fmt::format("{} \"{}\": {}", request.method, util::RedactURL(request.url), cause), kind);
}

util::Error ExchangeGivenUp(const Request& request, const util::Context& ctx) {
  return util::Error::Wrap(fmt::format("{} \"{}\"", request.method, util::RedactURL(request.url)),
                           ctx.Err().value_or(util::Error::Cancelled()));
}

}  // namespace halvern::httpclient
