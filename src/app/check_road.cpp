/*
 * Follows the path to one TLS server in the order a connection takes it and records a step for
 * each stage reached. CheckRoad builds a Road and returns what its Run collected. Run works on the
 * caller's thread, while a second thread runs the io_context whose executor the dial and tunnel
 * helpers receive. The socket that the dial or the tunnel yields is handed on to the handshake.
 * The remedies are chosen by searching the error texts, so they depend on the wording of the
 * helpers' errors.
 */
#include <fmt/format.h>
#include <openssl/x509_vfy.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <string_view>
#include <thread>

#include "app/check_report.h"
#include "mqtt/bootstrapper_settings.h"
#include "mqtt/proxy_tunnel.h"
#include "mqtt/tls_settings.h"
#include "mqtt5/transport.h"
#include "util/context.h"
#include "util/thread_name.h"

namespace halvern::app {
namespace {

// Each network step of the check waits this long at most.
constexpr std::chrono::seconds kStepTimeout{10};

using Outcome = CheckStep::Outcome;

// Names under "localhost" are loopback, as the HTTP client treats them, whatever DNS says.
bool loopbackName(std::string_view host) {
  // ".localhost" is 10 characters long, so the size test asks for something before the dot:
  // "db.localhost" matches, ".localhost" alone does not.
  return host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"));
}

// Keeps the direct dial in step with Run, which does no DNS lookup for these names: given an
// address, the dial needs none either.
std::string dialHost(const std::string& host) { return loopbackName(host) ? "127.0.0.1" : host; }

// The status code in the tunnel's refusal ("proxy CONNECT to host:443 failed: 407 ..."), or 0.
int refusalCode(const std::string& error) {
  // "proxy CONNECT " is 14 characters long, the count compared below. For "proxy CONNECT to
  // host:443 failed: 407 ..." the loop builds 4, 40, 407 and stops at the blank. The bound on code
  // keeps a long run of digits from overflowing: 12345 ends as 1234, which matches no known
  // status.
  constexpr std::string_view kMarker = " failed: ";
  const auto at = error.find(kMarker);
  if (at == std::string::npos || error.compare(0, 14, "proxy CONNECT ") != 0) return 0;
  int code = 0;
  for (std::size_t i = at + kMarker.size(); i < error.size() && code < 1000; ++i) {
    if (error[i] < '0' || error[i] > '9') break;
    code = code * 10 + (error[i] - '0');
  }
  return code;
}

// What to try for a failed handshake: the verification error names trust, name or clock.
std::string tlsFix(const std::string& error, const std::string& host) {
  // Looks for OpenSSL's own text for each code, so a remedy is found only while the handshake
  // error carries that text.
  auto names = [&](std::initializer_list<long> codes) {
    for (const long code : codes) {
      if (error.find(X509_verify_cert_error_string(code)) != std::string::npos) return true;
    }
    return false;
  };
  if (names({X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT,
             X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
             X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE})) {
    return "the certificate's issuer is not trusted: set ca_certificate_path to the CA file that issued it "
           "(behind a TLS-inspecting proxy, the proxy's CA)";
  }
  if (names({X509_V_ERR_HOSTNAME_MISMATCH, X509_V_ERR_IP_ADDRESS_MISMATCH})) {
    return fmt::format(
        "the certificate does not name {}: check that DNS or a proxy does not send the "
        "connection elsewhere",
        host);
  }
  if (names({X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_HAS_EXPIRED})) {
    return "the certificate's dates do not cover this machine's clock: check the system time and its "
           "time synchronisation";
  }
  // Reached when the error holds none of the texts above, so the handshake may have failed before
  // a certificate was judged.
  return "check that the server speaks TLS 1.2 or later on this port and that nothing in between "
         "alters the connection";
}

// Good for one Run: steps_ is not cleared, so a second call would append to the first. The
// RoadCheck is held by reference and must outlive this object.
class Road {
 public:
  // The guard is taken before the thread starts; with no work outstanding, io_.run() would return
  // at once and later asynchronous operations would never complete.
  explicit Road(const RoadCheck& road) : road_(road), work_(asio::make_work_guard(io_)) {
    runner_ = std::thread([this] {
      util::NameThisThread("check-io");
      io_.run();
    });
  }
  // stop() makes run() return even with an operation pending, where dropping the guard alone would
  // wait for it. The join has to come before io_ and the thread object are destroyed.
  ~Road() {
    work_.reset();
    io_.stop();
    runner_.join();
  }
  Road(const Road&) = delete;
  Road& operator=(const Road&) = delete;

  std::vector<CheckStep> Run() {
    const util::HostPort& target = road_.target;
    // hop is what DNS and TCP are tried against, target is what the tunnel leads to and the
    // certificate must name. Without a proxy they are the same.
    util::HostPort hop = target;
    if (road_.proxy) {
      auto address = road_.proxy->Address();
      if (!address) {
        fail(fmt::format("{} proxy", road_.label), address.error().Text(), "correct the proxy's address");
        return steps_;
      }
      hop = *address;
    }
    const std::string via = road_.proxy ? " (the proxy)" : "";

    // DNS of the first hop: behind a proxy, the proxy resolves the server's name itself.
    if (loopbackName(hop.host)) {
      ok(fmt::format("{} DNS {}", road_.label, hop.host), "a name under localhost: loopback");
    } else {
      asio::ip::tcp::resolver resolver(io_);
      asio::error_code ec;
      // The result serves the report only: the dial below is given the name, not this address.
      auto results = resolver.resolve(hop.host, std::to_string(hop.port), ec);
      if (ec || results.empty()) {
        fail(fmt::format("{} DNS {}{}", road_.label, hop.host, via), ec ? ec.message() : "no address",
             "check the name and this machine's DNS settings; behind a proxy, configure http_proxy or "
             "HTTPS_PROXY");
        return steps_;
      }
      ok(fmt::format("{} DNS {}{}", road_.label, hop.host, via),
         results.begin()->endpoint().address().to_string());
    }

    // TCP to the first hop and, through a proxy, its tunnel: one connection, which the handshake
    // then uses, so that a proxy that takes one connection at a time sees only this one.
    const std::string tcpName = fmt::format("{} TCP {}{}", road_.label, hop.String(), via);
    const std::string tcpFix =
        road_.proxy ? "the proxy does not answer: check http_proxy's host and port, and that the proxy runs"
                    : fmt::format(
                          "nothing answers or a firewall blocks the port: allow outbound TCP to {}, "
                          "or go through a proxy",
                          hop.String());
    // Optional because a socket cannot be made without an executor, and the two branches obtain
    // theirs differently.
    std::optional<asio::ip::tcp::socket> socket;
    if (road_.proxy) {
      auto tunnel =
          mqtt::OpenProxyTunnel(io_.get_executor(), stepContext(), *road_.proxy, target, kStepTimeout);
      // The tunnel's own errors say which part failed: the dial names the proxy it dialled.
      if (!tunnel && tunnel.error().Text().starts_with("dial proxy ")) {
        fail(tcpName, tunnel.error().Text(), tcpFix);
        return steps_;
      }
      // Also reached when the tunnel failed: an error that is not about the dial means the proxy
      // was connected to, so TCP is recorded as passed before CONNECT is judged.
      ok(tcpName, "connected");
      // Redacted, because the proxy may carry credentials and this name is printed.
      const std::string name =
          fmt::format("{} proxy CONNECT {} to {}", road_.label, road_.proxy->Redacted(), target.String());
      if (!tunnel) {
        // A refusal with 407 leads to the advice on credentials; an error without a status gives 0
        // and so the advice to read the proxy's log.
        fail(name, tunnel.error().Text(), proxyFix(refusalCode(tunnel.error().Text())));
        return steps_;
      }
      ok(name, "tunnel open");
      socket.emplace(std::move(*tunnel));
    } else {
      auto direct = mqtt5::DialTcp(io_.get_executor(), dialHost(hop.host), hop.port, stepContext());
      if (!direct) {
        fail(tcpName, direct.error().Text(), tcpFix);
        return steps_;
      }
      ok(tcpName, "connected");
      socket.emplace(std::move(*direct));
    }

    mqtt::BootstrapperSettings settings;
    settings.tlsConfig = road_.trust;
    // The two flags are opposites: the MQTT road keeps custom authentication on, and with it the
    // "mqtt" protocol offer, while the bootstrap road has neither.
    settings.skipCustomAuth = !road_.alpn;
    const mqtt5::TlsSettings tls = mqtt::MqttTLSConfig(settings);
    auto stream = mqtt5::HandshakeTls(std::move(*socket), tls, target.host, stepContext());
    const std::string name = fmt::format("{} TLS {}", road_.label, target.String());
    if (!stream) {
      fail(name, stream.error().Text(), tlsFix(stream.error().Text(), target.host));
      return steps_;
    }
    ok(name, "certificate trusted and valid for " + target.host);
    return steps_;
  }

 private:
  // Made anew for each helper call, so that time spent in one does not shorten the next.
  static util::Context stepContext() { return util::Context::Background().WithTimeout(kStepTimeout); }

  std::string proxyFix(int code) const {
    if (code == 407 || code == 401) {
      return "the proxy wants credentials: set http_proxy.username and password (or the user information in "
             "HTTPS_PROXY)";
    }
    if (code == 403) {
      return fmt::format(
          "the proxy refuses to tunnel to port {}: ask its administrator to allow CONNECT to {}",
          road_.target.port, road_.target.String());
    }
    return "read the proxy's own log for why it refused";
  }

  void ok(std::string name, std::string detail) {
    steps_.push_back(
        CheckStep{.outcome = Outcome::OK, .name = std::move(name), .detail = std::move(detail), .fix = {}});
  }
  void fail(std::string name, std::string detail, std::string fix) {
    steps_.push_back(CheckStep{.outcome = Outcome::Fail,
                               .name = std::move(name),
                               .detail = std::move(detail),
                               .fix = std::move(fix)});
  }

  const RoadCheck& road_;
  // Declared before work_ and runner_, which use it, so that it is built before them and destroyed
  // after them.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  std::vector<CheckStep> steps_;
};

}  // namespace

// The Road lives only for this call, so its thread has ended by the time the caller has the steps.
std::vector<CheckStep> CheckRoad(const RoadCheck& road) {
  Road check(road);
  return check.Run();
}

}  // namespace halvern::app
