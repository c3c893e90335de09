/*
 * Runs the connection rounds on the connection thread: wait for the backoff, dial, hand the stream
 * to the engine, then follow the connection through notices. The engine's callbacks queue those
 * notices from other threads, tagged with a connection number so that one from an earlier round is
 * dropped. A round expects either an end, or an Up followed by an end. Its result decides whether
 * the loop stops, goes on with the backoff or starts it over.
 */
#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "logging/logger.h"
#include "mqtt5/client_impl.h"

namespace halvern::mqtt5 {
namespace {

std::string rejectionText(const ConnectRejected& r) {
  // The code is printed in decimal: 0x87 appears as 135.
  std::string text = "server refused the connection: " + std::string(ReasonCodeName(r.reason)) +
                     " (reason code " + std::to_string(static_cast<int>(r.reason)) + ")";
  if (!r.reasonString.empty()) text += ": " + r.reasonString;
  return text;
}

std::string disconnectText(const ServerDisconnected& d) {
  std::string text = "server sent DISCONNECT: " + std::string(ReasonCodeName(d.reason)) + " (reason code " +
                     std::to_string(static_cast<int>(d.reason)) + ")";
  if (!d.reasonString.empty()) text += ": " + d.reasonString;
  return text;
}

}  // namespace

void Client::Impl::connectionLoop() {
  int round = 0;
  while (!stop_.Done()) {
    // With a backoff of 0, 1, 2, 4 seconds, the first attempt starts at once and the third failed
    // one is followed by 4 seconds. RetryAfresh sets round back to 0, so a lasting connection that
    // drops is redialled without a wait.
    const auto wait = options_.backoff(round);
    ++round;
    if (wait.count() > 0 && !clock_->SleepFor(stop_, wait)) break;
    if (stop_.Done()) break;
    const RoundEnd end = connectionRound();
    if (end == RoundEnd::Stop) break;
    if (end == RoundEnd::RetryAfresh) round = 0;
  }
  // Reached on each way out of the loop, so Done() fires whether the client was stopped or a
  // callback declined to reconnect.
  finish();
}

// Dials, hands the connection to the I/O thread for CONNECT and CONNACK, and keeps it while it
// lives.
Client::Impl::RoundEnd Client::Impl::connectionRound() {
  auto attempt = stop_.WithTimeout(options_.connectTimeout);
  auto stream = connect(attempt);
  if (!stream) {
    // A dial that fails once the client is stopping is no connect error for the callback.
    if (stop_.Done()) return RoundEnd::Stop;
    reportConnectError(ConnectError{util::Error::Wrap("connect to " + address_.URL(), stream.error()), {}});
    return RoundEnd::Retry;
  }
  // Taken before Attach is posted, so that the engine's notices for this stream carry the number
  // notify() compares with.
  const std::uint64_t connection = beginConnection();
  // One time limit covers the whole attempt: dial, TLS, CONNECT and CONNACK.
  const auto deadline =
      attempt.Deadline().value_or(std::chrono::steady_clock::now() + options_.connectTimeout);
  asio::post(io_, [this, connection, deadline, s = std::make_shared<Stream>(std::move(*stream))]() mutable {
    engine_.Attach(connection, std::move(*s), deadline);
  });

  Notice first = waitNotice();
  // An end as the first notice means that the handshake failed, so it goes to onConnectError and
  // not to the callbacks for a lost connection.
  if (auto* end = std::get_if<ConnectionEnd>(&first)) {
    if (end->byClient || stop_.Done()) return RoundEnd::Stop;
    reportConnectError(toConnectError(*end));
    return RoundEnd::Retry;
  }
  return keepConnection(std::get<Up>(first));
}

// Runs the connection callbacks and waits for the connection's end.
Client::Impl::RoundEnd Client::Impl::keepConnection(const Up& up) {
  // Measured with a timer, not by comparing readings of the clock: a wall-clock step must not
  // make a short connection look long.
  auto lived = std::make_shared<std::atomic<bool>>(false);
  // A keep-alive of 0 means none. It must stay out of the minimum, which would otherwise be 0 and
  // make even the shortest connection count as lasting.
  const auto stable =
      up.keepAlive > 0 ? std::min<std::chrono::seconds>(kStableConnection, std::chrono::seconds(up.keepAlive))
                       : kStableConnection;
  // The callback shares ownership of the flag, so it stays valid even if the timer fires while
  // this method returns.
  auto stableTimer = clock_->AfterFunc(stable, [lived] { *lived = true; });
  logging::Debug("Connected to MQTT server",
                 {{"server", address_.URL()}, {"sessionPresent", up.connack.sessionPresent}});
  // Runs on this thread. A loss in the meantime stays queued until waitNotice below picks it up.
  if (callbacks_.onConnectionUp) callbacks_.onConnectionUp(*owner_, up.connack);

  // After an Up the next notice has to be the end; a second Up would make std::get throw.
  ConnectionEnd end = std::get<ConnectionEnd>(waitNotice());
  stableTimer.reset();
  if (end.byClient || stop_.Done()) return RoundEnd::Stop;
  const util::Error error = reportLoss(end);
  // Without a callback the client reconnects. The more specific callback has already run in
  // reportLoss.
  const bool reconnect = callbacks_.onConnectionDown ? callbacks_.onConnectionDown(error) : true;
  if (!reconnect) return RoundEnd::Stop;
  return *lived ? RoundEnd::RetryAfresh : RoundEnd::Retry;
}

util::Result<Stream> Client::Impl::connect(const util::Context& ctx) {
  // A connection function takes precedence over the address, whose scheme then plays no part in
  // dialling.
  if (options_.connect) {
    auto tls = options_.connect(io_.get_executor(), ctx);
    if (!tls) return util::Fail(tls.error());
    // A success holding a null pointer is turned into an error here, before a Stream is built on
    // it.
    if (!*tls) return util::Fail("the connection function returned no connection");
    return Stream(std::move(*tls));
  }
  if (address_.tls) {
    auto tls = DialTls(io_.get_executor(), address_.host, address_.port, options_.tls, ctx);
    if (!tls) return util::Fail(tls.error());
    return Stream(std::move(*tls));
  }
  auto tcp = DialTcp(io_.get_executor(), address_.host, address_.port, ctx);
  if (!tcp) return util::Fail(tcp.error());
  return Stream(std::make_unique<asio::ip::tcp::socket>(std::move(*tcp)));
}

ConnectError Client::Impl::toConnectError(const ConnectionEnd& end) const {
  if (const auto* r = std::get_if<ConnectRejected>(&end.reason)) {
    // The rejection is filled in for a refusing CONNACK alone, which lets the callback tell a
    // refusal from a network failure.
    return ConnectError{util::Error(rejectionText(*r)), ConnectError::Rejection{r->reason, r->reasonString}};
  }
  if (const auto* d = std::get_if<ServerDisconnected>(&end.reason)) {
    return ConnectError{util::Error(disconnectText(*d)), {}};
  }
  return ConnectError{util::Error::Wrap("connect to " + address_.URL(), std::get<util::Error>(end.reason)),
                      {}};
}

void Client::Impl::reportConnectError(const ConnectError& error) const {
  logging::Debug("MQTT connection attempt failed", {{"server", address_.URL()}, {"error", error.error}});
  if (callbacks_.onConnectError) callbacks_.onConnectError(error);
}

util::Error Client::Impl::reportLoss(const ConnectionEnd& end) const {
  if (const auto* d = std::get_if<ServerDisconnected>(&end.reason)) {
    if (callbacks_.onServerDisconnect) callbacks_.onServerDisconnect(d->reason, d->reasonString);
    return util::Error(disconnectText(*d));
  }
  // What is left must be a util::Error, or std::get throws.
  util::Error error = std::get<util::Error>(end.reason);
  if (callbacks_.onClientError) callbacks_.onClientError(error);
  return error;
}

// --- connection notices: the engine's word on the connection, for the connection thread ----------

void Client::Impl::onConnected(std::uint64_t connection, const Connack& connack, std::uint16_t keepAlive) {
  // Set before the notice is queued, so that IsConnected() can already be true when onConnectionUp
  // runs.
  connected_ = true;
  notify(connection, Up{connack, keepAlive});
}

void Client::Impl::onEnded(std::uint64_t connection, ConnectionEnd&& end) {
  connected_ = false;
  notify(connection, std::move(end));
}

void Client::Impl::notify(std::uint64_t connection, Notice notice) {
  {
    std::lock_guard lock(noticesMu_);
    // Were the end of connection 3 to arrive after connection 4 began, it would otherwise be taken
    // for the end of 4.
    if (connection != connection_) return;
    notices_.push_back(std::move(notice));
  }
  noticesCv_.notify_all();
}

std::uint64_t Client::Impl::beginConnection() {
  std::lock_guard lock(noticesMu_);
  // Clearing and counting up share one lock, so no old notice can slip in between.
  notices_.clear();
  return ++connection_;
}

Client::Impl::Notice Client::Impl::waitNotice() {
  std::unique_lock lock(noticesMu_);
  // A queued notice is the sole condition: cancelling stop_ does not end this wait, the engine's
  // report of the end does.
  noticesCv_.wait(lock, [&] { return !notices_.empty(); });
  Notice notice = std::move(notices_.front());
  notices_.pop_front();
  return notice;
}

}  // namespace halvern::mqtt5
