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
    config.client_id = "c1";
    config.username = "user";
    config.password = "secret";
    config.keep_alive = 60;
    config.session_expiry_interval = 900;
    config.packet_timeout = 10s;
  }

  Session& S() {
    if (!session) session = std::make_unique<Session>(config);
    return *session;
  }

  // Opens a connection and returns the CONNECT it sent.
  Connect Open() {
    auto st = S().Open(now);
    EXPECT_TRUE(st) << st.error().Text();
    auto sent = Sent();
    EXPECT_EQ(sent.size(), 1U);
    if (sent.empty() || !std::holds_alternative<Connect>(sent[0])) return {};
    return std::get<Connect>(sent[0]);
  }

  // Opens a connection and answers it with the CONNACK; the events are left for the test.
  void Establish(Connack connack = {}) {
    Open();
    Receive(connack);
    ASSERT_EQ(S().state(), Session::State::Connected);
  }

  // The packets the session wrote since the last call.
  std::vector<Packet> Sent() {
    Bytes out = S().TakeOutput();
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
  std::vector<P> SentOf() {
    std::vector<P> out;
    for (Packet& p : Sent()) {
      if (auto* x = std::get_if<P>(&p)) out.push_back(*x);
    }
    return out;
  }

  void Receive(const Packet& packet) {
    auto bytes = Encode(packet);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    S().Received(*bytes, now);
  }

  std::vector<Event> Events() { return S().TakeEvents(); }

  template <typename E>
  std::vector<E> EventsOf() {
    std::vector<E> out;
    for (Event& e : Events()) {
      if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
  }

  // Moves virtual time forward, calling Tick at every deadline on the way as a transport's timer
  // would.
  void Advance(Duration d) {
    const TimePoint target = now + d;
    for (int guard = 0; guard < 10000; ++guard) {
      auto next = S().NextDeadline();
      if (!next || *next > target) break;
      now = std::max(now, *next);
      S().Tick(now);
    }
    now = target;
  }

  OperationId PublishQoS1(std::string topic, std::string payload = "x") {
    Publish p;
    p.qos = QoS::AtLeastOnce;
    p.topic = std::move(topic);
    p.payload = std::move(payload);
    auto id = S().Publish(std::move(p), now);
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or(0);
  }

  SessionConfig config;
  std::unique_ptr<Session> session;
  TimePoint now = TimePoint{} + std::chrono::hours(1000);
};

}  // namespace halvern::mqtt5::testing
