/*
 * Ties the engine, the delivery and the client's threads together and takes them down in order.
 * Engine events go to the notice queue or to the delivery, whose acknowledgements go back to the
 * engine. Open comes before Run; Stop just signals, and the connection thread joins the other two
 * in finish.
 */
#include "mqtt5/client_impl.h"

#include <asio/post.hpp>

#include "util/thread_name.h"

namespace halvern::mqtt5 {

// Members are built in declaration order, so the later ones read options_: the parameter is
// already moved from.
Client::Impl::Impl(ClientOptions options, ServerAddress address, ClientCallbacks callbacks)
    : options_(std::move(options)),
      address_(std::move(address)),
      callbacks_(std::move(callbacks)),
      clock_(options_.clock ? options_.clock : &util::SystemClock()),
      stop_(util::Context::Background().WithCancel()),
      done_(util::Context::Background().WithCancel()),
      work_(asio::make_work_guard(io_)),
      engine_(io_, makeSessionConfig(options_),
              EngineCallbacks{
                  [this](std::uint64_t c, const Connack& a, std::uint16_t k) { onConnected(c, a, k); },
                  [this](std::uint64_t c, ConnectionEnd e) { onEnded(c, std::move(e)); },
                  [this](mqtt5::Publish p, DeliveryId d) { return delivery_.Receive(std::move(p), d); },
              }),
      delivery_(options_.waitForRoom, stop_, [this](DeliveryId d) { engine_.Acknowledge(d); }) {}

util::Status Client::Impl::Open() { return engine_.Open(); }

void Client::Impl::Run(Client& owner, const util::Context& lifetime) {
  owner_ = &owner;
  ioThread_ = std::thread([this] {
    util::NameThisThread("mqtt-io");
    io_.run();
  });
  delivery_.Start();
  connectionThread_ = std::jthread([this] {
    util::NameThisThread("mqtt-connect");
    connectionLoop();
  });
  // Dropping the registration waits for a call under way, so the call may use this.
  lifetimeRegistration_ = lifetime.OnDone([this] { Stop(); });
}

Client::Impl::~Impl() {
  lifetimeRegistration_.reset();
  Stop();
  // This one join covers the other threads too, because the connection thread joins them in
  // finish() before it ends.
  if (connectionThread_.joinable()) connectionThread_.join();
}

void Client::Impl::Stop() {
  stop_.Cancel();
  // Posted so that it runs on the I/O thread. Another Stop or finish() may post it again, so
  // Shutdown has to bear repeats.
  asio::post(io_, [this] { engine_.Shutdown(); });
  noticesCv_.notify_all();
}

util::Result<Event> Client::Impl::Call(const util::Context& ctx, const std::shared_ptr<OperationCall>& call) {
  if (auto err = ctx.Err()) return util::Fail(*err);
  {
    std::lock_guard lock(gateMu_);
    if (!accepting_) return util::Fail(std::string(kConnectionDownMessage), util::ErrorKind::ConnectionLost);
  }
  return engine_.Run(ctx, call);
}

SessionConfig Client::Impl::makeSessionConfig(const ClientOptions& o) {
  SessionConfig c;
  c.clientId = o.clientId;
  c.username = o.username;
  c.password = o.password;
  c.keepAlive = o.keepAlive;
  c.cleanStart = o.cleanStart;
  c.sessionExpiryInterval = o.sessionExpiryInterval;
  c.packetTimeout = o.packetTimeout;
  c.maximumPacketSize = o.maximumPacketSize;
  c.receiveMaximum = o.receiveMaximum;
  return c;
}

void Client::Impl::finish() {
  {
    std::lock_guard lock(gateMu_);
    accepting_ = false;
  }
  // The loop can also end without Stop(), as when onConnectionDown returns false, so the shutdown
  // is posted here too. It goes in before the work guard is dropped, or io_.run() could run out of
  // work and return without it.
  asio::post(io_, [this] { engine_.Shutdown(); });
  work_.reset();
  ioThread_.join();
  delivery_.Stop();
  connected_ = false;
  done_.Cancel();
}

}  // namespace halvern::mqtt5
