/*
 * Opens a tunnel through an HTTP proxy and runs TLS inside it. DialMQTTViaProxy calls
 * OpenProxyTunnel, which dials the proxy, gives the socket and the CONNECT text to a
 * ConnectExchange and blocks until that finishes or its context ends. The answer is then cut at
 * the end of its head, parsed, and accepted only with status 200 and nothing after the head. The
 * socket moves from the dial through the exchange to the handshake; a failed exchange closes it.
 */
#include "mqtt/proxy_tunnel.h"

#include <fmt/format.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <future>
#include <optional>
#include <vector>

#include "httpclient/user_agent.h"
#include "mqtt5/block_on.h"
#include "util/base64.h"

namespace halvern::mqtt {
namespace {

util::Error contextError(const util::Context& ctx) { return ctx.Err().value_or(util::Error::Cancelled()); }

// Where the response head ends: just past its empty line. Lines end in CRLF or, as HTTP/1.1
// recipients accept, in a bare LF.
std::optional<std::size_t> responseHeadEnd(std::string_view received) {
  std::size_t start = 0;
  for (;;) {
    const auto end = received.find('\n', start);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = received.substr(start, end - start);
    // The first line never ends the head, even when empty. For "HTTP/1.1 200 OK\r\n\r\n" the
    // second line starts at 17 and is just "\r", so the result is 19, the full length.
    if (start > 0 && (line.empty() || line == "\r")) return end + 1;
    start = end + 1;
  }
}

// The lines of a response head without their line ends, up to the empty line.
std::vector<std::string_view> headLines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const auto end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A leading empty line is kept as the status line, so parseResponseHead refuses it instead of
    // taking the next line for it.
    if (line.empty() && !lines.empty()) break;
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 1);
  }
  return lines;
}

// Writes the CONNECT request and reads the response head on the executor's thread. Abort closes
// the socket, which ends whatever operation is pending.
struct ConnectExchange {
  ConnectExchange(asio::ip::tcp::socket s, std::string req) : socket(std::move(s)), request(std::move(req)) {}

  void Start() {
    // The handlers capture a bare this and the buffers are members, so the exchange must outlive
    // its pending operation.
    asio::async_write(socket, asio::buffer(request), [this](asio::error_code ec, std::size_t) {
      if (ec) return Finish(ec, true);
      ReadMore();
    });
  }

  void ReadMore() {
    socket.async_read_some(asio::buffer(chunk), [this](asio::error_code ec, std::size_t n) {
      received.append(chunk.data(), n);
      // The search comes before the size check, so the limit applies only to a head that is still
      // incomplete. It runs over everything received, as the empty line may be split between two
      // reads.
      if (responseHeadEnd(received)) return Finish({}, false);
      if (ec == asio::error::eof) return Finish(ec, false, "unexpected EOF");
      if (ec) return Finish(ec, false);
      if (received.size() > kMaxProxyResponseHead) {
        return Finish(asio::error::message_size, false, "response head too large");
      }
      ReadMore();
    });
  }

  void Abort() {
    asio::error_code ignored;
    socket.close(ignored);
  }

  void Finish(asio::error_code ec, bool inWrite, const std::string& why = "") {
    // Only the first outcome counts; setting the promise a second time would throw.
    if (finished) return;
    finished = true;
    writeFailed = inWrite;
    failure = why.empty() && ec ? ec.message() : why;
    // Set last, so that a thread woken by the promise finds writeFailed and failure already
    // written.
    done.set_value(ec);
  }

  asio::ip::tcp::socket socket;
  std::string request;
  std::array<char, kProxyReadBufferSize> chunk{};
  std::string received;
  bool finished = false;
  bool writeFailed = false;
  std::string failure;
  std::promise<asio::error_code> done;
};

struct ResponseHead {
  int statusCode = 0;
  std::string status;  // "407 Proxy Authentication Required"
};

// Parses the status line and checks the header lines of an HTTP response head (which ends with
// an empty line).
util::Result<ResponseHead> parseResponseHead(std::string_view head) {
  const std::vector<std::string_view> lines = headLines(head);
  const std::string_view statusLine = lines.empty() ? std::string_view() : lines.front();
  const auto malformed = [&] {
    return util::Fail(fmt::format("malformed HTTP response {:?}", std::string(statusLine)));
  };
  const auto space = statusLine.find(' ');
  if (space == std::string_view::npos || !statusLine.starts_with("HTTP/1.")) return malformed();
  ResponseHead result;
  result.status = std::string(statusLine.substr(space + 1));
  while (!result.status.empty() && result.status.front() == ' ') result.status.erase(0, 1);
  const std::string_view code = std::string_view(result.status).substr(0, 3);
  // The code must be exactly three characters followed by a space or the end: "200" and "200 OK"
  // pass, "2000 OK" does not.
  if (code.size() != 3 || (result.status.size() > 3 && result.status[3] != ' ') ||
      std::from_chars(code.data(), code.data() + 3, result.statusCode).ec != std::errc()) {
    return util::Fail(fmt::format("malformed HTTP status code {:?}", std::string(code)));
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    // Header names and values are not used; a line without a colon or with an empty name only
    // shows that the answer is not proper HTTP.
    if (colon == std::string_view::npos || colon == 0) {
      return util::Fail(fmt::format("malformed MIME header line: {}", std::string(lines[i])));
    }
  }
  return result;
}

}  // namespace

std::string BuildConnectRequest(const ProxyURL& proxy, const util::HostPort& target) {
  const std::string authority = target.String();
  std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\n", authority,
                                    authority, httpclient::DefaultUserAgent());
  // The presence of a user name decides, so an empty one still sends the header.
  if (proxy.username) {
    const std::string credentials = *proxy.username + ":" + proxy.password;
    request += "Proxy-Authorization: Basic " + util::Base64Encode(credentials) + "\r\n";
  }
  request += "\r\n";
  return request;
}

namespace {

// The earlier of now + limit (when positive) and the deadline of ctx.
util::Context exchangeContext(const util::Context& ctx, std::chrono::milliseconds limit) {
  std::optional<util::Context::Clock::time_point> deadline;
  if (limit.count() > 0) deadline = util::Context::Clock::now() + limit;
  // The earlier limit wins: with a limit of 10 s and 4 s left in ctx, the deadline is 4 s away.
  // With neither, ctx is returned as it is and no time limit applies.
  if (auto ctxDeadline = ctx.Deadline(); ctxDeadline && (!deadline || *ctxDeadline < *deadline)) {
    deadline = ctxDeadline;
  }
  return deadline ? ctx.WithDeadline(*deadline) : ctx;
}

}  // namespace

util::Result<asio::ip::tcp::socket> OpenProxyTunnel(const asio::any_io_executor& executor,
                                                    const util::Context& ctx, const ProxyURL& proxy,
                                                    const util::HostPort& target,
                                                    std::chrono::milliseconds limit) {
  auto address = proxy.Address();
  if (!address) return util::Wrap(fmt::format("dial proxy {}", proxy.host), address.error());
  // The dial runs under ctx alone; limit starts to count only once the proxy is connected.
  auto socket = mqtt5::DialTcp(executor, address->host, address->port, ctx);
  if (!socket) return util::Wrap(fmt::format("dial proxy {}", address->String()), socket.error());

  const util::Context exchangeCtx = exchangeContext(ctx, limit);

  auto exchange = std::make_shared<ConnectExchange>(std::move(*socket), BuildConnectRequest(proxy, target));
  asio::error_code ec = mqtt5::BlockOn(exchange->socket.get_executor(), exchange, exchangeCtx);
  auto closeAndFail = [&](util::Error error) {
    asio::error_code ignored;
    exchange->socket.close(ignored);
    return util::Fail(std::move(error));
  };
  // An ended context fails the call even if the exchange has succeeded. Its error takes
  // precedence, because the socket error that follows an abort would hide the real cause.
  if (ec || exchangeCtx.Done()) {
    const util::Error cause = exchangeCtx.Done() ? contextError(exchangeCtx) : util::Error(exchange->failure);
    return closeAndFail(util::Error::Wrap(
        exchange->writeFailed ? "write CONNECT to proxy" : "read CONNECT response from proxy", cause));
  }

  const auto headEnd = responseHeadEnd(exchange->received);
  if (!headEnd)
    return closeAndFail(util::Error("read CONNECT response from proxy: the answer's head has no end"));
  auto head = parseResponseHead(std::string_view(exchange->received).substr(0, *headEnd));
  if (!head) return closeAndFail(util::Error::Wrap("read CONNECT response from proxy", head.error()));
  if (head->statusCode != 200) {
    return closeAndFail(
        util::Error(fmt::format("proxy CONNECT to {} failed: {}", target.String(), head->status)));
  }
  // Bytes past the head have already been taken from the socket, so the TLS handshake could never
  // see them and the tunnel would be out of step.
  if (exchange->received.size() > headEnd) {
    return closeAndFail(util::Error(
        fmt::format("proxy sent unexpected data before tunnel to {} was established", target.String())));
  }
  return std::move(exchange->socket);
}

util::Result<std::unique_ptr<mqtt5::TlsStream>> DialMQTTViaProxy(
    const asio::any_io_executor& executor, const util::Context& ctx, const ProxyURL& proxy,
    const util::HostPort& target, const mqtt5::TlsSettings& tls, std::chrono::milliseconds limit) {
  auto socket = OpenProxyTunnel(executor, ctx, proxy, target, limit);
  if (!socket) return util::Fail(socket.error());
  // Computed afresh, so the handshake gets the full limit again after the CONNECT exchange, while
  // the deadline of ctx still bounds both.
  const util::Context exchangeCtx = exchangeContext(ctx, limit);
  // The handshake is given the target's host, not the proxy's, because the TLS peer is the server
  // at the far end of the tunnel.
  auto stream = mqtt5::HandshakeTls(std::move(*socket), tls, target.host, exchangeCtx);
  if (!stream) {
    return util::Wrap(fmt::format("TLS handshake through proxy to {}", target.String()), stream.error());
  }
  return stream;
}

}  // namespace halvern::mqtt
