/*
 * Connects to a server over TCP, runs the TLS client handshake on the connection, and lets the
 * blocked caller give up when its context ends. Each asynchronous step is a small state object
 * with Start, Abort and a promise, handed to BlockOn. DialTcp uses one for resolving and
 * connecting; HandshakeTls uses a fresh one for each wait on the socket and moves the bytes itself
 * in between. DialTls chains the two under one context, so time spent dialling is taken from the
 * handshake's.
 */
#include "mqtt5/transport.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/connect.hpp>
#include <future>
#include <string_view>

#include "mqtt5/block_on.h"
#include "util/host_port.h"

namespace halvern::mqtt5 {
namespace {

// A whole TLS record and its header.
constexpr std::size_t kTlsReadBuffer = std::size_t{17} * 1024;

// Why the wait ended early: the context's own error.
util::Error contextError(const util::Context& ctx) { return ctx.Err().value_or(util::Error::Cancelled()); }

// One dial: resolve, then connect. The handlers capture a bare this, so the object must stay alive
// until they have run. The flags have no lock, so Start, Abort and the handlers must not run at
// the same time.
struct DialState {
  DialState(const asio::any_io_executor& executor, std::string h, std::uint16_t p)
      : resolver(executor), socket(executor), host(std::move(h)), port(p) {}

  void Start() {
    // Abort may run first when ctx ends as the dial begins; without this the connect would
    // outlive it.
    if (aborted) return Finish(asio::error::operation_aborted);
    resolver.async_resolve(host, std::to_string(port), [this](asio::error_code ec, const auto& results) {
      if (ec) return Finish(ec);
      asio::async_connect(socket, results, [this](asio::error_code error, const auto&) { Finish(error); });
    });
  }
  void Abort() {
    aborted = true;
    resolver.cancel();
    asio::error_code ignored;
    // Closed, not just cancelled: a connect over several addresses stops when it finds the socket
    // closed, but after a cancel it would move on to the next address.
    socket.close(ignored);
  }
  void Finish(asio::error_code ec) {
    // A promise takes one value; setting it again would throw.
    if (finished) return;
    finished = true;
    done.set_value(ec);
  }

  asio::ip::tcp::resolver resolver;
  asio::ip::tcp::socket socket;
  std::string host;
  std::uint16_t port;
  bool aborted = false;
  bool finished = false;
  std::promise<asio::error_code> done;
};

// Waits until the socket is ready to read or to write.
struct SocketWait {
  SocketWait(asio::ip::tcp::socket& s, asio::socket_base::wait_type w) : socket(s), type(w) {}

  void Start() {
    // Abort may run first when ctx ends before the wait begins; the wait would then never end.
    if (aborted) return Finish(asio::error::operation_aborted);
    socket.async_wait(type, [this](asio::error_code ec) { Finish(ec); });
  }
  // Cancels without closing, since the socket is only borrowed and must outlive the wait; the
  // pending wait then reaches Finish with operation_aborted.
  void Abort() {
    aborted = true;
    asio::error_code ignored;
    socket.cancel(ignored);
  }
  void Finish(asio::error_code ec) {
    finished = true;
    done.set_value(ec);
  }

  asio::ip::tcp::socket& socket;
  asio::socket_base::wait_type type;
  bool aborted = false;
  bool finished = false;
  std::promise<asio::error_code> done;
};

// True for an IPv4 or IPv6 literal; the text is only parsed, never looked up.
bool isIpAddress(const std::string& host) {
  asio::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// ALPN's wire form: each protocol name preceded by its length.
util::Result<std::string> alpnWireFormat(const std::vector<std::string>& protocols) {
  std::string wire;
  for (const auto& p : protocols) {
    // The length must fit one byte, and an empty name is not allowed. {"mqtt"} becomes the byte 4
    // and the four letters, 5 bytes in all.
    if (p.empty() || p.size() > 255) return util::Fail("invalid ALPN protocol name \"" + p + "\"");
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

// Per-connection TLS choices, set on the connection's SSL object so that a shared context stays
// untouched.
util::Status configure(TlsStream& stream, const TlsSettings& tls, const std::string& name) {
  SSL* ssl = stream.NativeHandle();
  // Raise the context's minimum to TLS 1.2, never lower a stricter one (0 means no minimum).
  if (const long min = SSL_get_min_proto_version(ssl); min == 0 || min < TLS1_2_VERSION) {
    if (SSL_set_min_proto_version(ssl, TLS1_2_VERSION) != 1) return util::Fail("set minimum TLS version");
  }
  // Keeps the context's verification callback, if it has one.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  // An address is checked against the certificate's IP address entries, not its DNS names, so it
  // needs a setter of its own.
  if (isIpAddress(name)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) != 1) {
      return util::Fail("set TLS peer address " + name);
    }
  } else {
    // SNI carries host names only, never addresses.
    if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return util::Fail("set TLS server name " + name);
    // A wildcard may stand for a whole label but not for part of one, as in "mq*".
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, name.c_str()) != 1) return util::Fail("set TLS host name " + name);
  }
  if (!tls.alpn.empty()) {
    auto wire = alpnWireFormat(tls.alpn);
    if (!wire) return util::Fail(wire.error());
    // Unlike most of OpenSSL, 0 means success here.
    if (SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned>(wire->size())) != 0) {
      return util::Fail("set ALPN protocols");
    }
  }
  return {};
}

}  // namespace

void EnableTcpKeepAlive(asio::ip::tcp::socket& socket) {
  asio::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  using Idle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  using Interval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
  using Probes = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>;
  // With the header's values a dead idle link is given up after about 60 + 4 * 15 = 120 seconds.
  socket.set_option(Idle(static_cast<int>(kTcpKeepAliveIdle.count())), ignored);
  socket.set_option(Interval(static_cast<int>(kTcpKeepAliveInterval.count())), ignored);
  socket.set_option(Probes(kTcpKeepAliveProbes), ignored);
#endif
}

std::shared_ptr<asio::ssl::context> DefaultTlsContext() {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  context->set_default_verify_paths();
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  return context;
}

util::Result<asio::ip::tcp::socket> DialTcp(const asio::any_io_executor& executor, const std::string& host,
                                            std::uint16_t port, const util::Context& ctx) {
  const std::string what = "dial " + util::HostPort{host, port}.String();
  if (ctx.Done()) return util::Wrap(what, contextError(ctx));
  auto state = std::make_shared<DialState>(executor, host, port);
  asio::error_code ec = BlockOn(executor, state, ctx);
  // Checked before ec: an aborted dial reports only operation_aborted, while the context knows
  // whether it was cancelled or ran out of time. A connect that succeeds just as the context ends
  // is dropped too.
  if (ctx.Done()) return util::Wrap(what, contextError(ctx));
  if (ec) return util::Wrap(what, util::Error(ec.message()));
  // The executor's thread no longer touches the socket once the operation has finished.
  return std::move(state->socket);
}

// Alternates between the session's handshake step and the socket until the session reports
// completion. The socket is owned here from the start, so an error return also closes the
// connection.
util::Result<std::unique_ptr<TlsStream>> HandshakeTls(asio::ip::tcp::socket socket, const TlsSettings& tls,
                                                      const std::string& host, const util::Context& ctx) {
  const std::string name = tls.serverName.empty() ? host : tls.serverName;
  const std::string what = "TLS handshake with " + name;
  if (ctx.Done()) return util::Wrap(what, contextError(ctx));
  auto executor = socket.get_executor();
  auto context = tls.context ? tls.context : DefaultTlsContext();
  SSL* ssl = SSL_new(context->native_handle());
  if (!ssl) return util::Wrap(what, util::Error("no TLS session"));
  // The stream owns ssl from here on, so the error returns below need not free it.
  auto stream = std::make_unique<TlsStream>(std::move(socket), ssl);
  if (auto ok = configure(*stream, tls, name); !ok) return util::Wrap(what, ok.error());
  asio::ip::tcp::socket& tcp = stream->NextLayer();
  asio::error_code ec;
  // write_some and read_some must return would_block instead of holding the thread, where ctx
  // could not end them. The returned stream's socket stays in this mode.
  tcp.non_blocking(true, ec);
  if (ec) return util::Wrap(what, util::Error(ec.message()));

  // Errors leave here already wrapped with what, so the callers pass them on as they are. Each
  // wait makes a new SocketWait because its promise can be set only once.
  auto wait = [&](asio::socket_base::wait_type type) -> util::Status {
    auto state = std::make_shared<SocketWait>(tcp, type);
    const asio::error_code waited = BlockOn(executor, state, ctx);
    if (ctx.Done()) return util::Wrap(what, contextError(ctx));
    if (waited) return util::Wrap(what, util::Error(waited.message()));
    return {};
  };
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> in(kTlsReadBuffer);
  for (;;) {
    auto complete = stream->Handshake();
    if (!complete) {
      std::string text = complete.error().Text();
      const long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
      return util::Wrap(what, util::Error(text));
    }
    // Sent before complete is looked at: in TLS 1.3 the step that completes the handshake also
    // produces the client's Finished message, and returning first would leave it unsent.
    stream->TakeOutput(out);
    std::size_t sent = 0;
    while (sent < out.size()) {
      // May take only a part: if 300 of 517 bytes go out, the next turn starts at offset 300 with
      // 217 left.
      sent += tcp.write_some(asio::buffer(out.data() + sent, out.size() - sent), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        if (auto st = wait(asio::socket_base::wait_write); !st) return util::Fail(st.error());
      } else if (ec) {
        return util::Wrap(what, util::Error(ec.message()));
      }
    }
    // TakeOutput appends, so bytes left here would be sent again.
    out.clear();
    if (*complete) return stream;
    if (auto st = wait(asio::socket_base::wait_read); !st) return util::Fail(st.error());
    const std::size_t got = tcp.read_some(asio::buffer(in), ec);
    if (ec == asio::error::eof) return util::Wrap(what, util::Error("connection closed by the server"));
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again)
      return util::Wrap(what, util::Error(ec.message()));
    // After would_block got is 0 and the loop tries again. Part of a message is fine too, as the
    // handshake stays incomplete until the rest arrives.
    stream->Received({in.data(), got});
  }
}

util::Result<std::unique_ptr<TlsStream>> DialTls(const asio::any_io_executor& executor,
                                                 const std::string& host, std::uint16_t port,
                                                 const TlsSettings& tls, const util::Context& ctx) {
  auto socket = DialTcp(executor, host, port, ctx);
  if (!socket) return util::Fail(socket.error());
  return HandshakeTls(std::move(*socket), tls, host, ctx);
}

}  // namespace halvern::mqtt5
