#pragma once

// Drives a Session in virtual time the way a transport does, playing the server with the codec.

#include <gtest/gtest.h>

#include <memory>

#include "mqtt5/codec.h"
#include "mqtt5/session.h"

namespace halvern::mqtt5::testing {

using namespace std::chrono_literals;

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    config_.clientId = "c1";
    config_.username = "user";
    config_.password = "secret";
    config_.keepAlive = 60;
    config_.sessionExpiryInterval = 900;
    config_.packetTimeout = 10s;
  }

  Session& s() {
    if (!session_) session_ = std::make_unique<Session>(config_);
    return *session_;
  }

  // Opens a connection and returns the CONNECT it sent.
  Connect open() {
    auto st = s().Open(now_);
    EXPECT_TRUE(st) << st.error().Text();
    auto sent = takeSent();
    EXPECT_EQ(sent.size(), 1U);
    if (sent.empty() || !std::holds_alternative<Connect>(sent[0])) return {};
    return std::get<Connect>(sent[0]);
  }

  // Opens a connection and answers it with the CONNACK; the events are left for the test.
  void establish(Connack connack = {}) {
    open();
    receive(connack);
    ASSERT_EQ(s().CurrentState(), Session::State::Connected);
  }

  // The packets the session wrote since the last call.
  std::vector<Packet> takeSent() {
    Bytes out = s().TakeOutput();
    std::vector<Packet> packets;
    std::span<const std::uint8_t> rest(out);
    while (!rest.empty()) {
      DecodeResult r = Decode(rest);
      auto* d = std::get_if<Decoded>(&r);
      if (d == nullptr) {
        ADD_FAILURE() << "session wrote bytes that do not decode";
        break;
      }
      packets.push_back(d->packet);
      rest = rest.subspan(d->size);
    }
    return packets;
  }

  template <typename P>
  std::vector<P> sentOf() {
    std::vector<P> out;
    for (Packet& p : takeSent()) {
      if (auto* x = std::get_if<P>(&p)) out.push_back(*x);
    }
    return out;
  }

  void receive(const Packet& packet) {
    auto bytes = Encode(packet);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    s().Received(*bytes, now_);
  }

  std::vector<Event> takeEvents() { return s().TakeEvents(); }

  template <typename E>
  std::vector<E> eventsOf() {
    std::vector<E> out;
    for (Event& e : takeEvents()) {
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }

  // Moves virtual time forward, calling Tick at every deadline on the way as a transport's timer
  // would.
  void advance(Duration d) {
    const TimePoint target = now_ + d;
    for (int guard = 0; guard < 10000; ++guard) {
      auto next = s().NextDeadline();
      if (!next || *next > target) break;
      now_ = std::max(now_, *next);
      s().Tick(now_);
    }
    now_ = target;
  }

  OperationId publishQoS1(std::string topic, std::string payload = "x") {
    Publish p;
    p.qos = QoS::AtLeastOnce;
    p.topic = std::move(topic);
    p.payload = std::move(payload);
    auto id = s().Publish(std::move(p), now_);
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or(0);
  }

  SessionConfig config_;
  std::unique_ptr<Session> session_;
  TimePoint now_ = TimePoint{} + std::chrono::hours(1000);
};

}  // namespace halvern::mqtt5::testing
