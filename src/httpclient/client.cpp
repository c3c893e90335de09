#include "httpclient/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "config/env.h"
#include "httpclient/proxy_env.h"
#include "httpclient/transport.h"
#include "httpclient/user_agent.h"

namespace halvern::httpclient {
namespace {

constexpr long kMaxRedirects = 10;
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
    return util::Fail(fmt::format("parse \"{}\": {}", url, curl_url_strerror(rc)));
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

// One exchange on its own easy handle: collects the final head and feeds the handler.
struct Exchange {
  CURL* easy;
  ResponseHandler& handler;
  ResponseHead head{};
  bool headDelivered = false;
  bool stopped = false;
  std::optional<util::Error> handlerError{};

  bool deliverHead() {
    headDelivered = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.StatusCode);
    stopped = !handler.OnHead(head);
    return !stopped;
  }

  // Interim answers (1xx) and redirects that libcurl follows (3xx with a Location) are not final.
  bool isFinalHead() const {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200) return false;
    return code >= 400 || code < 300 || head.Get("Location").empty();
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto& ex = *static_cast<Exchange*>(self);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty()) {
      // The end of a header block: the final answer's head goes out now, before its body arrives
      // (a body that stalls is then a body failure, not a failed exchange). A handler that stops
      // here is cut off at the first body byte, so an answer without a body keeps its connection.
      if (!ex.headDelivered && ex.isFinalHead()) ex.deliverHead();
    } else if (line.starts_with("HTTP/")) {
      ex.head.Headers.clear();  // a new answer: an interim one or a redirect came before
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      std::string value = config::TrimSpace(line.substr(colon + 1));
      ex.head.Headers.emplace_back(std::string(line.substr(0, colon)), std::move(value));
    }
    return size * count;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto& ex = *static_cast<Exchange*>(self);
    if (!ex.headDelivered) ex.deliverHead();
    if (ex.stopped) return 0;
    if (auto st = ex.handler.OnBody(std::string_view(data, size * count)); !st) {
      ex.handlerError = st.error();
      return 0;
    }
    return size * count;
  }
};

int addExtraRoots(CURL*, void* sslCtx, void* tls) {
  static_cast<const TLSConfig*>(tls)->AddExtraRoots(SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx)));
  return CURLE_OK;
}

class BufferingHandler : public ResponseHandler {
 public:
  bool OnHead(const ResponseHead& head) override {
    static_cast<ResponseHead&>(response) = head;
    return true;
  }
  util::Status OnBody(std::string_view chunk) override {
    response.Body.append(chunk);
    return {};
  }
  Response response;
};

}  // namespace

std::string ResponseHead::Get(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

util::Result<Request> NewRequest(std::string method, std::string url, std::string body) {
  if (auto parsed = parseURL(url); !parsed) return util::Fail(parsed.error());
  Request request;
  request.Method = std::move(method);
  request.URL = std::move(url);
  request.Body = std::move(body);
  return request;
}

Client Client::New(const config::Config& config) {
  Settings settings;
  if (!config.CACertificatePath.empty()) settings.tls = customTLSConfig(config.CACertificatePath);
  if (config.HTTPProxy && !config.HTTPProxy->Host.empty()) settings.proxy = BuildProxyURL(*config.HTTPProxy);
  return WithSettings(std::move(settings));
}

Client Client::WithSettings(Settings settings, std::chrono::milliseconds limit) {
  return Client(std::make_shared<Transport>(std::move(settings)), limit);
}

Client Client::WithTimeLimit(std::chrono::milliseconds limit) const { return Client(transport_, limit); }

const std::optional<TLSConfig>& Client::TLS() const { return transport_->settings().tls; }

void Client::CloseIdleConnections() const { transport_->closeIdle(); }

util::Result<Response> Client::Do(const Request& request) const {
  BufferingHandler handler;
  if (auto st = Stream(request, handler); !st) return util::Fail(st.error());
  return std::move(handler.response);
}

util::Status Client::Stream(const Request& request, ResponseHandler& handler) const {
  auto failure = [&](const std::string& cause, util::ErrorKind kind = util::ErrorKind::None) {
    return util::Fail(fmt::format("{} \"{}\": {}", request.Method, request.URL, cause), kind);
  };
  auto target = parseURL(request.URL);
  if (!target) return failure(target.error().Text());
  if (!equalFold(target->scheme, "https")) {
    return failure(fmt::format("unsupported protocol scheme \"{}\": only https is allowed", target->scheme));
  }

  Transport* transport = transport_.get();
  std::unique_ptr<Lease, std::function<void(Lease*)>> lease(new Lease(transport->acquire()),
                                                            [transport](Lease* l) {
                                                              transport->release(*l);
                                                              delete l;
                                                            });
  CURL* h = lease->handle;
  if (h == nullptr) return failure("cannot create a transfer");
  const Settings& settings = transport_->settings();

  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SHARE, transport->share());
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, kMaxIdleConnectionsPerHost);
  curl_easy_setopt(h, CURLOPT_URL, request.URL.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.FollowRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeLimit_.count()));
  // A User-Agent header of the caller replaces this one.
  curl_easy_setopt(h, CURLOPT_USERAGENT, DefaultUserAgent().c_str());

  // Trust: the system bundle, extended by the CA file through the TLS context callback.
  curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.systemRoots) {
    curl_easy_setopt(h, CURLOPT_CAINFO, settings.systemRoots->c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (settings.tls) {
    if (transport_->extraRootsOnly()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &addExtraRoots);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &*settings.tls);
  }

  // Proxy: the configured one, else the environment's for this address. Setting both options
  // keeps libcurl from reading the variables by its own, slightly different, rules.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  std::string proxy;
  if (settings.proxy) {
    proxy = settings.proxy->Scheme + "://" + settings.proxy->Host;
    if (settings.proxy->Username) {
      curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, settings.proxy->Username->c_str());
      curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, settings.proxy->Password.c_str());
      curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
    }
  } else {
    proxy = ProxyFromEnvironment("https", target->host, target->port).value_or("");
  }
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());

  // Method and body.
  CurlPtr<curl_mime> mime(nullptr, &curl_mime_free);
  bool hasContentType = std::ranges::any_of(
      request.Headers, [](const Header& hd) { return equalFold(hd.first, "Content-Type"); });
  CurlPtr<curl_slist> headers(nullptr, &curl_slist_free_all);
  auto addHeader = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto& [name, value] : request.Headers) addHeader(name + ": " + value);
  addHeader("Expect:");  // send the body at once, without waiting for "100 Continue"
  if (request.Form) {
    mime.reset(curl_mime_init(h));
    for (const FormPart& part : *request.Form) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      CURLcode rc = curl_mime_name(p, part.Name.c_str());
      if (rc == CURLE_OK) rc = curl_mime_data(p, part.Data.data(), part.Data.size());
      if (rc == CURLE_OK && part.Filename) rc = curl_mime_filename(p, part.Filename->c_str());
      if (rc == CURLE_OK && part.ContentType) rc = curl_mime_type(p, part.ContentType->c_str());
      if (rc != CURLE_OK) return failure(fmt::format("form part {}: {}", part.Name, curl_easy_strerror(rc)));
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
  } else if (request.Method != "GET" || !request.Body.empty()) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.Body.data());
    if (!hasContentType) addHeader("Content-Type:");  // no form encoding is implied
  }
  if (request.Method != "GET" && request.Method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  Exchange exchange{h, handler};
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    if (!exchange.headDelivered) exchange.deliverHead();
    return {};
  }
  if (exchange.stopped) return {};
  if (exchange.handlerError) return util::Fail(*exchange.handlerError);
  std::string cause = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
  return failure(cause, rc == CURLE_OPERATION_TIMEDOUT ? util::ErrorKind::Timeout : util::ErrorKind::None);
}

}  // namespace halvern::httpclient
