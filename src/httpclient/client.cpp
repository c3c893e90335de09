#include "httpclient/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "config/env.h"
#include "httpclient/platform_roots.h"
#include "httpclient/proxy_env.h"
#include "httpclient/redirect.h"
#include "httpclient/transport.h"
#include "httpclient/user_agent.h"
#include "util/redact_url.h"

namespace halvern::httpclient {
namespace {

constexpr const char* kAllowedProtocols = "https";

bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

template <typename T>
using CurlPtr = std::unique_ptr<T, void (*)(T*)>;

struct ParsedURL {
  std::string scheme;
  std::string host;
  int port = 0;
};

util::Result<ParsedURL> parseURL(const std::string& url) {
  CurlPtr<CURLU> handle(curl_url(), &curl_url_cleanup);
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return util::Fail(fmt::format("parse \"{}\": {}", util::RedactURL(url), curl_url_strerror(rc)));
  }
  ParsedURL out;
  auto part = [&](CURLUPart which, unsigned flags) {
    char* value = nullptr;
    std::string text;
    if (curl_url_get(handle.get(), which, &value, flags) == CURLUE_OK && value != nullptr) text = value;
    curl_free(value);
    return text;
  };
  out.scheme = part(CURLUPART_SCHEME, 0);
  out.host = part(CURLUPART_HOST, 0);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.port = port.empty() ? 0 : std::stoi(port);
  return out;
}

// The caller's headers, checked before anything is sent: a value with a line break (a token
// generator printing two lines) would add headers of its own choosing.
util::Status checkHeaders(const std::vector<Header>& headers) {
  auto tokenChar = [](unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  auto controlChar = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; };
  for (const auto& [name, value] : headers) {
    if (name.empty() || !std::ranges::all_of(name, tokenChar)) return util::Fail("invalid header name");
    if (std::ranges::any_of(value, controlChar)) {
      return util::Fail(fmt::format(
          "invalid value for header {}: it holds a line break or another control character", name));
    }
  }
  return {};
}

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

// What one hop sends, kept alive until its transfer ends.
struct HopContent {
  CurlPtr<curl_slist> headers{nullptr, &curl_slist_free_all};
  CurlPtr<curl_mime> mime{nullptr, &curl_mime_free};
};

// Method, headers and body of one hop: the caller's, less what the hop leaves behind.
util::Status setContent(CURL* h, const Request& request, const Hop& hop, HopContent& content) {
  auto addHeader = [&](const std::string& line) {
    content.headers.reset(curl_slist_append(content.headers.release(), line.c_str()));
  };
  bool hasContentType = false;
  bool hasAccept = false;
  if (hop.carriesHeaders) {
    for (const auto& [name, value] : request.headers) {
      const bool contentType = equalFold(name, "Content-Type");
      if (contentType && !hop.carriesBody) continue;  // it describes a body that stays behind
      hasContentType = hasContentType || contentType;
      hasAccept = hasAccept || equalFold(name, "Accept");
      addHeader(name + ": " + value);
    }
  }
  if (!hasAccept) addHeader("Accept:");  // no header the caller did not ask for
  addHeader("Expect:");                  // send the body at once, without waiting for "100 Continue"

  static const std::string kNoBody;
  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.carriesBody && request.form) {
    content.mime.reset(curl_mime_init(h));
    for (const FormPart& part : *request.form) {
      curl_mimepart* p = curl_mime_addpart(content.mime.get());
      CURLcode rc = curl_mime_name(p, part.name.c_str());
      if (rc == CURLE_OK) rc = curl_mime_data(p, part.data.data(), part.data.size());
      if (rc == CURLE_OK && part.filename) rc = curl_mime_filename(p, part.filename->c_str());
      if (rc == CURLE_OK && part.contentType) rc = curl_mime_type(p, part.contentType->c_str());
      if (rc != CURLE_OK)
        return util::Fail(fmt::format("form part {}: {}", part.name, curl_easy_strerror(rc)));
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, content.mime.get());
  } else if (hop.method != "GET" || (hop.carriesBody && !request.body.empty())) {
    const std::string& body = hop.carriesBody ? request.body : kNoBody;
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    if (!hasContentType) addHeader("Content-Type:");  // no form encoding is implied
  }
  if (hop.method != "GET" && hop.method != "POST" && hop.method != "HEAD") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, content.headers.get());
  return {};
}

// The platform's roots (unless a test replaced the system's) and the CA file's, added to the trust of
// each new TLS context.
int addRoots(CURL*, void* sslCtx, void* data) {
  const auto& settings = *static_cast<const Client::Settings*>(data);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  if (!settings.systemRoots) AddPlatformRoots(store);
  if (settings.tls) settings.tls->AddExtraRoots(store);
  return CURLE_OK;
}

// A proxy address as it may appear in errors and logs: without its password.
std::string proxyForLog(const std::string& proxy) {
  auto parsed = ParseProxyURL(proxy);
  return parsed ? parsed->Redacted() : "(a proxy address that does not parse)";
}

// The transport's settings for one hop: trust, proxy (chosen for this hop's address), limits.
// Returns the proxy in use for the hop, redacted, or empty when the hop goes direct.
std::string configure(CURL* h, const Transport& transport, const std::string& url, const ParsedURL& target,
                      std::chrono::milliseconds timeLimit) {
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

  // Trust: the system bundle, extended by the platform's store and the CA file through the TLS
  // context callback.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.systemRoots) {
    curl_easy_setopt(h, CURLOPT_CAINFO, settings.systemRoots->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (settings.tls) {
    if (transport.ExtraRootsOnly()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
  }
  if (settings.tls || (!settings.systemRoots && !PlatformRoots().empty())) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &addRoots);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &settings);
  }

  // Proxy: the configured one, else the environment's for this address. Setting both options
  // keeps libcurl from reading the variables by its own, slightly different, rules.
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
  return proxy.empty() ? std::string() : proxyForLog(proxy);
}

// A failed exchange through a proxy names the proxy, so that its refusal or its 401/407 does not
// read like the service's own answer.
std::string throughProxy(CURL* h, const std::string& proxy, std::string cause) {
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

// libcurl asks this about once a second while it waits, more often while data flows.
int abortOnceDone(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const util::Context*>(ctx)->Done() ? 1 : 0;
}

class BufferingHandler : public ResponseHandler {
 public:
  explicit BufferingHandler(std::size_t limit) : limit_(limit) {}
  bool OnHead(const ResponseHead& head) override {
    static_cast<ResponseHead&>(response) = head;
    return true;
  }
  util::Status OnBody(std::string_view chunk) override {
    response.bodyBytes += chunk.size();
    const std::size_t room = limit_ - std::min(limit_, response.body.size());
    response.body.append(chunk.substr(0, std::min(room, chunk.size())));
    return {};
  }
  Response response;

 private:
  std::size_t limit_;
};

}  // namespace

std::string ResponseHead::Get(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

util::Result<Request> NewRequest(std::string method, std::string url, std::string body) {
  if (auto parsed = parseURL(url); !parsed) return util::Fail(parsed.error());
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  return request;
}

Client Client::New(const config::Config& config) {
  Settings settings;
  if (!config.caCertificatePath.empty()) settings.tls = CustomTLSConfig(config.caCertificatePath);
  if (config.httpProxy && !config.httpProxy->host.empty()) settings.proxy = BuildProxyURL(*config.httpProxy);
  return WithSettings(std::move(settings));
}

Client Client::WithSettings(Settings settings, std::chrono::milliseconds limit) {
  return Client(std::make_shared<Transport>(std::move(settings)), limit);
}

Client Client::WithTimeLimit(std::chrono::milliseconds limit) const { return Client(transport_, limit); }

const std::optional<TLSConfig>& Client::TLS() const { return transport_->Settings().tls; }

std::string Client::ProxyFor(const std::string& url) const {
  if (const auto& proxy = transport_->Settings().proxy) return proxy->Redacted();
  auto target = parseURL(url);
  if (!target) return {};
  auto proxy = ProxyFromEnvironment("https", target->host, target->port);
  return proxy ? proxyForLog(*proxy) : std::string();
}

void Client::CloseIdleConnections() const { transport_->CloseIdle(); }

util::Result<Response> Client::Do(const Request& request) const {
  return Do(request, util::Context::Background());
}

util::Result<Response> Client::Do(const Request& request, const util::Context& ctx) const {
  BufferingHandler handler(request.maxBodyBytes);
  if (auto st = Stream(request, handler, ctx); !st) return util::Fail(st.error());
  return std::move(handler.response);
}

util::Status Client::Stream(const Request& request, ResponseHandler& handler) const {
  return Stream(request, handler, util::Context::Background());
}

util::Status Client::Stream(const Request& request, ResponseHandler& handler,
                            const util::Context& ctx) const {
  auto failure = [&](const std::string& cause, util::ErrorKind kind = util::ErrorKind::None) {
    return util::Fail(fmt::format("{} \"{}\": {}", request.method, util::RedactURL(request.url), cause),
                      kind);
  };
  auto givenUp = [&] {
    return util::Wrap(fmt::format("{} \"{}\"", request.method, util::RedactURL(request.url)),
                      ctx.Err().value_or(util::Error::Cancelled()));
  };
  if (auto st = checkHeaders(request.headers); !st) return failure(st.error().Text());

  Transport* transport = transport_.get();
  std::unique_ptr<Lease, std::function<void(Lease*)>> lease(new Lease(transport->Acquire()),
                                                            [transport](Lease* l) {
                                                              transport->Release(*l);
                                                              delete l;
                                                            });
  CURL* h = lease->handle;
  if (h == nullptr) return failure("cannot create a transfer");

  // Redirects are followed here rather than by libcurl, which would take the caller's headers
  // and body to any host and keep the first address's proxy for every hop.
  const auto deadline = std::chrono::steady_clock::now() + timeLimit_;
  Hop hop{.method = request.method, .url = request.url};
  for (int redirects = 0;; ++redirects) {
    auto target = parseURL(hop.url);
    if (!target) return failure(target.error().Text());
    if (!equalFold(target->scheme, "https")) {
      return failure(
          fmt::format("unsupported protocol scheme \"{}\": only https is allowed", target->scheme));
    }
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) {
      return failure(fmt::format("time limit of {} ms exceeded", timeLimit_.count()),
                     util::ErrorKind::Timeout);
    }
    if (ctx.Done()) return givenUp();

    curl_easy_reset(h);  // options only: the connections stay with the handle
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    const std::string proxy = configure(h, *transport, hop.url, *target, remaining);
    HopContent content;
    if (auto st = setContent(h, request, hop, content); !st) return failure(st.error().Text());

    Exchange exchange{h, handler, hop, request.url, request.followRedirects, kMaxRedirects - redirects};
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &abortOnceDone);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);

    CURLcode rc = curl_easy_perform(h);
    if (exchange.fault) return failure(*exchange.fault);
    if (exchange.handlerError) return util::Fail(*exchange.handlerError);
    if (rc == CURLE_OK && exchange.next) {
      hop = std::move(*exchange.next);
      continue;
    }
    if (rc == CURLE_OK) {
      if (!exchange.headDelivered) exchange.DeliverHead();
      return {};
    }
    if (exchange.stopped) return {};
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done()) return givenUp();
    std::string cause = throughProxy(h, proxy, errorText[0] != '\0' ? errorText : curl_easy_strerror(rc));
    return failure(cause, rc == CURLE_OPERATION_TIMEDOUT ? util::ErrorKind::Timeout : util::ErrorKind::None);
  }
}

}  // namespace halvern::httpclient
