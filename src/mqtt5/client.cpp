/*
 * Checks the options, builds the shared implementation and forwards the public calls to it. Each
 * blocking call packs its arguments into an OperationCall, has Impl::Call run it on the calling
 * thread, and unpacks the event that comes back. An error from the call is passed on to the
 * caller.
 */
#include "mqtt5/client.h"

#include <system_error>

#include "mqtt5/client_impl.h"

namespace halvern::mqtt5 {

util::Result<std::unique_ptr<Client>> Client::Start(ClientOptions options, ClientCallbacks callbacks,
                                                    const util::Context& lifetime) {
  if (options.server.host.empty() || options.server.port == 0) {
    return util::Fail("MQTT server address needs a host and a port");
  }
  if (options.clientId.empty()) return util::Fail("MQTT client identifier is empty");
  if (!options.backoff) return util::Fail("MQTT client backoff is not set");
  // Copied out first: the construction below moves options, so reading options.server in the same
  // argument list could see a moved-from host.
  const ServerAddress address = options.server;
  std::shared_ptr<Impl> impl;
  try {
    impl = std::make_shared<Impl>(std::move(options), address, std::move(callbacks));
  } catch (const std::system_error& e) {
    // Asio throws when it cannot make the descriptors of its own event loop.
    return util::Wrap("start MQTT client", util::Error(e.code().message()));
  }
  if (auto opened = impl->Open(); !opened) return util::Wrap("start MQTT client", opened.error());
  // The client must exist before Run, which keeps a pointer to it for the onConnectionUp callback
  // on the connection thread.
  std::unique_ptr<Client> client(new Client(impl));
  impl->Run(*client, lifetime);
  return client;
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Dropping the last reference runs ~Impl, which stops the client and joins its threads.
Client::~Client() { impl_.reset(); }

util::Result<Suback> Client::Subscribe(const util::Context& ctx, std::vector<Subscription> subscriptions,
                                       Properties properties) {
  auto call = std::make_shared<OperationCall>();
  call->kind = OperationCall::Kind::Subscribe;
  call->subscriptions = std::move(subscriptions);
  call->properties = std::move(properties);
  auto event = impl_->Call(ctx, call);
  if (!event) return util::Fail(event.error());
  // The event must match the kind set above, since std::get throws on another alternative.
  return std::get<SubscribeCompleted>(*event).suback;
}

util::Result<Unsuback> Client::Unsubscribe(const util::Context& ctx, std::vector<std::string> topicFilters,
                                           Properties properties) {
  auto call = std::make_shared<OperationCall>();
  call->kind = OperationCall::Kind::Unsubscribe;
  call->topicFilters = std::move(topicFilters);
  call->properties = std::move(properties);
  auto event = impl_->Call(ctx, call);
  if (!event) return util::Fail(event.error());
  return std::get<UnsubscribeCompleted>(*event).unsuback;
}

util::Result<PublishResult> Client::Publish(const util::Context& ctx, mqtt5::Publish publish) {
  auto call = std::make_shared<OperationCall>();
  call->kind = OperationCall::Kind::Publish;
  call->publish = std::move(publish);
  auto event = impl_->Call(ctx, call);
  if (!event) return util::Fail(event.error());
  auto& completed = std::get<PublishCompleted>(*event);
  PublishResult result;
  // Read before the move below. Without a PUBACK, as with QoS 0, reason keeps its default.
  if (completed.puback) result.reason = completed.puback->reason;
  result.puback = std::move(completed.puback);
  return result;
}

std::function<void()> Client::AddPublishHandler(PublishHandler handler) {
  // While a handler without an offer is attached, the registry has no sole offer, so messages go
  // through the delivery thread even if another handler has one.
  return impl_->AddHandler(std::move(handler), nullptr);
}

std::function<void()> Client::AddPublishHandler(PublishHandler handler, PublishOffer offer) {
  return impl_->AddHandler(std::move(handler), std::move(offer));
}

void Client::Stop() { impl_->Stop(); }
util::Context Client::Done() const { return impl_->Done(); }
bool Client::IsConnected() const { return impl_->IsConnected(); }

}  // namespace halvern::mqtt5
