#pragma once

// The MQTT 5 client with automatic reconnection.
//
// Threads, all owned by the client: an I/O thread that owns the timers and reads the connection
// while no caller does, a connection thread that makes connection rounds and runs the connection
// callbacks, and a delivery thread that runs the PUBLISH handlers (unless a handler's offer took
// the message on the thread that read it, see PublishOffer). A blocking call writes its own
// packet and reads the connection itself while it waits for the answer, under the client's lock
// (see engine.h), so that a round trip needs no hand-over between threads. Public calls may come
// from any thread except the I/O thread.

#include <memory>
#include <string>
#include <vector>

#include "mqtt5/options.h"
#include "mqtt5/packets.h"
#include "util/context.h"
#include "util/error.h"

namespace halvern::mqtt5 {

class Client {
 public:
  // Starts connecting at once, in the background; the callbacks report how it goes. Ending the
  // lifetime context stops the client as Stop() does. Fails only on invalid options.
  static util::Result<std::unique_ptr<Client>> Start(ClientOptions options, ClientCallbacks callbacks,
                                                     const util::Context& lifetime);

  // Stops the client and waits for its threads. Must not run on one of the client's threads.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Blocking calls, bounded by ctx and by the packet time limit. Each fails at once with
  // "connection with the MQTT server is currently down" while no connection is up. The caller
  // judges the reason codes of the acknowledgement.
  util::Result<Suback> Subscribe(const util::Context& ctx, std::vector<Subscription> subscriptions,
                                 Properties properties = {});
  util::Result<Unsuback> Unsubscribe(const util::Context& ctx, std::vector<std::string> topicFilters,
                                     Properties properties = {});
  // QoS 0 or 1. A QoS 1 publish that is still unacknowledged when the connection is lost is sent
  // again on the next connection if the server resumes the session.
  util::Result<PublishResult> Publish(const util::Context& ctx, mqtt5::Publish publish);

  // Adds a handler for incoming PUBLISH packets; the returned function removes it (safe to call
  // more than once, and after the client is gone).
  std::function<void()> AddPublishHandler(PublishHandler handler);
  // The same with an offer that may take a message at once, without the delivery thread: asked
  // while this is the only handler and the delivery thread holds no message.
  std::function<void()> AddPublishHandler(PublishHandler handler, PublishOffer offer);

  // Sends DISCONNECT (normal disconnection) when connected, stops reconnecting and ends the
  // threads. Returns at once; Done() tells when everything has finished.
  void Stop();

  // Ends (as if cancelled) once the client has stopped and its connection is closed.
  util::Context Done() const;

  // True while a connection is up (CONNACK accepted and not lost since).
  bool IsConnected() const;

  class Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvern::mqtt5
