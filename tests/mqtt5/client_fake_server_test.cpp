// The client against a scripted server, for behaviour a real broker cannot be made to show.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "mqtt5/client.h"
#include "recorder.h"
#include "support/temp_dir.h"
#include "util/fake_clock.h"

namespace halvern::mqtt5::testing {
namespace {

using halvern::testing::TempDir;
using halvern::testing::TestCA;

class ClientFakeServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> startClient(ClientOptions options) {
    auto client = Client::Start(std::move(options), recorder_.Callbacks(), util::Context::Background());
    EXPECT_TRUE(client.has_value()) << client.error().Text();
    return std::move(*client);
  }
  ClientOptions optionsFor(const FakeServer& server) { return TestOptions(server.Url(), ca_, "fake-client"); }

  TempDir dir_;
  TestCA ca_{dir_ / "ca"};
  Recorder recorder_;
};

Connack rejection(ReasonCode code, const std::string& reason) {
  Connack c;
  c.reason = code;
  c.properties.reasonString = reason;
  return c;
}

Disconnect serverDisconnect(ReasonCode code, const std::string& reason) {
  Disconnect d;
  d.reason = code;
  d.properties.reasonString = reason;
  return d;
}

// The descriptor of this process's TCP socket connected to 127.0.0.1:port, or -1.
int socketConnectedTo(int port) {
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      return fd;
    }
  }
  return -1;
}

int intSocketOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  if (::getsockopt(fd, level, name, &value, &len) != 0) return -1;
  return value;
}

TEST_F(ClientFakeServerTest, ConnackRejectionIsADistinctConnectErrorAndRoundsGoOn) {
  FakeServer server(ca_, [](FakeConnection& c, int) {
    c.Accept(rejection(ReasonCode::NotAuthorized, "token expired"));
    c.WaitClosed();
  });
  auto client = startClient(optionsFor(server));
  ASSERT_TRUE(recorder_.WaitCount("connect error", 2));
  std::lock_guard lock(recorder_.mu);
  const auto& first = recorder_.connectErrors[0];
  ASSERT_TRUE(first.rejection.has_value());
  EXPECT_EQ(first.rejection->reason, ReasonCode::NotAuthorized);
  EXPECT_EQ(first.rejection->reasonString, "token expired");
  EXPECT_NE(first.error.Text().find("135"), std::string::npos) << first.error.Text();
  EXPECT_EQ(recorder_.CountLocked("up"), 0);
  EXPECT_EQ(recorder_.CountLocked("down"), 0);
}

TEST_F(ClientFakeServerTest, ConnectSettingsAreSent) {
  std::promise<Connect> sent;
  FakeServer server(ca_, [&](FakeConnection& c, int index) {
    if (!c.Accept()) return;
    if (index == 0) sent.set_value(c.connect);
    c.WaitClosed();
  });
  auto options = optionsFor(server);
  options.username = "user?token=a%2Bb";
  options.password = std::string("p\0w", 3);
  options.keepAlive = 45;
  options.sessionExpiryInterval = 600;
  auto client = startClient(options);
  auto future = sent.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Connect connect = future.get();
  EXPECT_EQ(connect.clientId, "fake-client");
  EXPECT_FALSE(connect.cleanStart);
  EXPECT_EQ(connect.keepAlive, 45);
  EXPECT_EQ(connect.username, "user?token=a%2Bb");
  EXPECT_EQ(connect.password, std::string("p\0w", 3));
  EXPECT_EQ(connect.properties.sessionExpiryInterval, 600u);
}

TEST_F(ClientFakeServerTest, ServerDisconnectPassesReasonCodeAndStringThenReconnects) {
  for (ReasonCode code :
       {ReasonCode::ServerShuttingDown, ReasonCode::SessionTakenOver, ReasonCode::UseAnotherServer}) {
    SCOPED_TRACE(static_cast<int>(code));
    Recorder local;
    FakeServer server(ca_, [&](FakeConnection& c, int index) {
      if (!c.Accept()) return;
      if (index == 0) c.Send(serverDisconnect(code, "go away"));
      c.WaitClosed();
    });
    auto client = Client::Start(optionsFor(server), local.Callbacks(), util::Context::Background());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(local.WaitCount("up", 2));
    std::lock_guard lock(local.mu);
    ASSERT_EQ(local.serverDisconnects.size(), 1u);
    EXPECT_EQ(local.serverDisconnects[0], std::make_pair(code, std::string("go away")));
    EXPECT_EQ(local.events, (std::vector<std::string>{"up", "server disconnect", "down", "up"}));
  }
}

// A server that drops every connection right after its CONNACK gets growing waits, not a tight
// loop: a connection lost that soon does not reset the round count.
TEST_F(ClientFakeServerTest, ConnectionsLostAtOnceDoNotResetTheRoundCount) {
  FakeServer server(ca_, [](FakeConnection& c, int) {
    if (!c.Accept()) return;
    c.Send(serverDisconnect(ReasonCode::ServerBusy, ""));
    c.WaitClosed();
  });
  std::mutex mu;
  std::vector<int> rounds;
  auto options = optionsFor(server);
  options.backoff = [&](int round) {
    std::lock_guard lock(mu);
    rounds.push_back(round);
    return std::chrono::milliseconds(round == 0 ? 0 : 20);
  };
  auto client = startClient(options);
  ASSERT_TRUE(recorder_.WaitCount("down", 4));
  client.reset();
  std::lock_guard lock(mu);
  ASSERT_GE(rounds.size(), 4u);
  EXPECT_EQ(std::vector<int>(rounds.begin(), rounds.begin() + 4), (std::vector<int>{0, 1, 2, 3}));
}

// A connection that lasted its keep-alive interval, shorter than 30 s here, starts the count afresh.
TEST_F(ClientFakeServerTest, ConnectionLostAfterAKeepAliveIntervalResetsTheRoundCount) {
  FakeServer server(ca_, [](FakeConnection& c, int index) {
    if (!c.Accept()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1300);
    while (index == 0 && std::chrono::steady_clock::now() < until) {
      auto p = c.Read(std::chrono::milliseconds(100));
      if (p && std::holds_alternative<Pingreq>(*p)) c.Send(Pingresp{});
    }
    if (index > 0) c.WaitClosed();
  });
  std::mutex mu;
  std::vector<int> rounds;
  auto options = optionsFor(server);
  options.keepAlive = 1;
  options.backoff = [&](int round) {
    std::lock_guard lock(mu);
    rounds.push_back(round);
    return std::chrono::milliseconds(0);
  };
  auto client = startClient(options);
  ASSERT_TRUE(recorder_.WaitCount("up", 2));
  std::lock_guard lock(mu);
  EXPECT_EQ(rounds, (std::vector<int>{0, 0}));
}

// With a keep-alive of 20 minutes, a middlebox that cuts links after a minute must not drive the
// waits to their cap: a connection that lived 30 s resets the count, one lost at once does not.
// Virtual time: the client measures a connection's life on the clock it is given.
TEST_F(ClientFakeServerTest, ConnectionThatLivedThirtySecondsResetsTheRoundCount) {
  std::promise<void> releaseFirst;
  auto released = releaseFirst.get_future().share();
  FakeServer server(ca_, [&](FakeConnection& c, int index) {
    if (!c.Accept()) return;
    if (index == 0) released.wait_for(std::chrono::seconds(10));
    if (index < 2) return c.Close();
    c.WaitClosed();
  });
  util::FakeClock clock;
  std::mutex mu;
  std::vector<int> rounds;
  auto options = optionsFor(server);
  options.keepAlive = 1200;
  options.clock = &clock;
  options.backoff = [&](int round) {
    std::lock_guard lock(mu);
    rounds.push_back(round);
    return std::chrono::milliseconds(0);
  };
  auto client = startClient(options);
  ASSERT_TRUE(recorder_.WaitCount("up", 1));
  clock.WaitForWaiters(1);  // the client times the connection's life
  clock.Advance(std::chrono::seconds(30));
  releaseFirst.set_value();
  ASSERT_TRUE(recorder_.WaitCount("up", 3));
  std::lock_guard lock(mu);
  EXPECT_EQ(rounds, (std::vector<int>{0, 0, 1}));
}

TEST_F(ClientFakeServerTest, ConnectionDownAnsweredFalseStopsTheClient) {
  FakeServer server(ca_, [](FakeConnection& c, int) {
    if (!c.Accept()) return;
    c.Close();
  });
  recorder_.reconnect = false;
  auto client = startClient(optionsFor(server));
  ASSERT_TRUE(client->Done().WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(server.Connections(), 1);
  std::lock_guard lock(recorder_.mu);
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"up", "client error", "down"}));
}

// Keep-alive of 1 s: the server answers nothing after the CONNACK, so the client sees silence for
// 1.5 intervals, reports the loss and connects again.
TEST_F(ClientFakeServerTest, SilentServerIsDetectedByKeepAlive) {
  std::atomic<int> pings{0};
  FakeServer server(ca_, [&](FakeConnection& c, int index) {
    if (!c.Accept()) return;
    if (index > 0) {
      c.WaitClosed();
      return;
    }
    while (auto p = c.Read()) pings += std::holds_alternative<Pingreq>(*p);
  });
  auto options = optionsFor(server);
  options.keepAlive = 1;
  auto client = startClient(options);
  ASSERT_TRUE(recorder_.WaitCount("up", 2));
  EXPECT_GE(pings.load(), 1);
  std::lock_guard lock(recorder_.mu);
  ASSERT_EQ(recorder_.clientErrors.size(), 1u);
  EXPECT_TRUE(recorder_.clientErrors[0].Is(util::ErrorKind::Timeout)) << recorder_.clientErrors[0].Text();
}

// Keep-alive off: the half-open link shows as silence through a packet time limit, which ends
// the connection and a new one is made. The unanswered publish is not lost with it: the new
// session is not the old one, so it fails as a lost connection, for the caller to publish again.
TEST_F(ClientFakeServerTest, WithoutKeepAliveSilenceThroughAPacketTimeLimitEndsTheConnection) {
  FakeServer server(ca_, [](FakeConnection& c, int) {
    if (!c.Accept()) return;
    c.WaitClosed(std::chrono::seconds(10));
  });
  auto options = optionsFor(server);
  options.keepAlive = 0;
  options.packetTimeout = std::chrono::milliseconds(300);
  auto client = startClient(options);
  ASSERT_TRUE(recorder_.WaitCount("up", 1));
  auto result = client->Publish(Within(std::chrono::seconds(10)), Message("t", "x"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(util::ErrorKind::ConnectionLost)) << result.error().Text();
  ASSERT_TRUE(recorder_.WaitCount("up", 2));
  std::lock_guard lock(recorder_.mu);
  ASSERT_EQ(recorder_.clientErrors.size(), 1u);
  EXPECT_TRUE(recorder_.clientErrors[0].Is(util::ErrorKind::Timeout)) << recorder_.clientErrors[0].Text();
}

// Every connection, dialled by the client or made by a connection function (a proxy tunnel), has
// TCP keep-alive on: the kernel's probes find a dead link even with the MQTT keep-alive off.
TEST_F(ClientFakeServerTest, EveryConnectionHasTcpKeepAlive) {
  for (const bool ownDial : {true, false}) {
    SCOPED_TRACE(ownDial ? "dialled by the client" : "made by a connection function");
    Recorder local;
    FakeServer server(ca_, [](FakeConnection& c, int) {
      if (!c.Accept()) return;
      c.WaitClosed(std::chrono::seconds(10));
    });
    auto options = optionsFor(server);
    options.keepAlive = 0;
    if (!ownDial) {
      options.connect = [port = server.Port(), tls = options.tls](const asio::any_io_executor& executor,
                                                                  const util::Context& ctx) {
        return DialTls(executor, "127.0.0.1", static_cast<std::uint16_t>(port), tls, ctx);
      };
    }
    auto client = Client::Start(options, local.Callbacks(), util::Context::Background());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(local.WaitCount("up", 1));
    const int fd = socketConnectedTo(server.Port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(intSocketOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intSocketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), kTcpKeepAliveIdle.count());
    EXPECT_EQ(intSocketOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), kTcpKeepAliveInterval.count());
    EXPECT_EQ(intSocketOption(fd, IPPROTO_TCP, TCP_KEEPCNT), kTcpKeepAliveProbes);
  }
}

// The client announces its maximum packet size and refuses a PUBLISH declared larger (268 MB
// here) with DISCONNECT 0x95 as soon as its header is in, before the body would be buffered.
TEST_F(ClientFakeServerTest, PublishDeclaredLargerThanTheMaximumIsRefusedAtItsHeader) {
  std::promise<std::uint32_t> announced;
  std::promise<std::optional<ReasonCode>> answer;
  FakeServer server(ca_, [&](FakeConnection& c, int index) {
    if (!c.Accept()) return;
    if (index > 0) return (void)c.WaitClosed();
    announced.set_value(c.connect.properties.maximumPacketSize.value_or(0));
    // A QoS 0 PUBLISH with remaining length 268,435,455 (the protocol's largest), topic "t/x",
    // no properties, then the first 8 KiB of its payload.
    Bytes start = {0x30, 0xff, 0xff, 0xff, 0x7f, 0x00, 0x03, 't', '/', 'x', 0x00};
    start.resize(start.size() + std::size_t{8} * 1024, 'p');
    c.SendBytes(start);
    auto reply = c.Read();
    const auto* disconnect = reply ? std::get_if<Disconnect>(&*reply) : nullptr;
    answer.set_value(disconnect ? std::optional(disconnect->reason) : std::nullopt);
    c.WaitClosed();
  });
  auto client = startClient(optionsFor(server));
  auto size = announced.get_future();
  ASSERT_EQ(size.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(size.get(), kDefaultMaximumPacketSize);
  EXPECT_EQ(kDefaultMaximumPacketSize, 256u * 1024);
  auto reason = answer.get_future();
  ASSERT_EQ(reason.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reason.get(), std::optional(ReasonCode::PacketTooLarge));
  ASSERT_TRUE(recorder_.WaitCount("up", 2));  // the connection ended and a new one came up
  std::lock_guard lock(recorder_.mu);
  ASSERT_EQ(recorder_.clientErrors.size(), 1u);
  EXPECT_NE(recorder_.clientErrors[0].Text().find("exceeds the maximum packet size"), std::string::npos)
      << recorder_.clientErrors[0].Text();
}

TEST_F(ClientFakeServerTest, ServerKeepAliveOverridesOurs) {
  std::atomic<int> pings{0};
  FakeServer server(ca_, [&](FakeConnection& c, int) {
    Connack connack;
    connack.properties.serverKeepAlive = 1;
    if (!c.Accept(connack)) return;
    while (auto p = c.Read()) {
      if (std::holds_alternative<Pingreq>(*p)) {
        ++pings;
        c.Send(Pingresp{});
      }
    }
  });
  auto options = optionsFor(server);
  options.keepAlive = 60;
  auto client = startClient(options);
  ASSERT_TRUE(Eventually([&] { return pings.load() >= 2; }));
  EXPECT_EQ(recorder_.Count("down"), 0);
}

// The packet time limit does not end a publish: a PUBACK that comes late (a slow link) completes
// it. Only the caller's own time limit ends the wait.
TEST_F(ClientFakeServerTest, ALatePubackStillCompletesThePublish) {
  FakeServer server(ca_, [](FakeConnection& c, int) {
    if (!c.Accept()) return;
    while (auto p = c.Read()) {
      if (auto* publish = std::get_if<mqtt5::Publish>(&*p)) {
        if (publish->payload == "ignored") continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        c.Send(Puback{publish->packetId, ReasonCode::Success, {}});
      }
    }
  });
  auto options = optionsFor(server);
  options.packetTimeout = std::chrono::milliseconds(200);
  auto client = startClient(options);
  ASSERT_TRUE(recorder_.WaitCount("up", 1));
  auto late = client->Publish(Within(std::chrono::seconds(10)), Message("t", "x"));
  ASSERT_TRUE(late.has_value()) << late.error().Text();
  EXPECT_EQ(late->reason, ReasonCode::Success);

  auto shortened = client->Publish(Within(std::chrono::milliseconds(50)), Message("t", "ignored"));
  ASSERT_FALSE(shortened.has_value());
  EXPECT_TRUE(shortened.error().Is(util::ErrorKind::DeadlineExceeded)) << shortened.error().Text();
}

// A receiver without room holds the delivery before its handlers run, so its PUBACK waits too;
// the receive maximum announced in CONNECT stops the server sending more meanwhile.
TEST_F(ClientFakeServerTest, ADeliveryWaitsUnacknowledgedUntilTheReceiverHasRoom) {
  std::promise<std::optional<std::uint16_t>> announced;
  std::promise<Puback> puback;
  std::atomic<bool> room{false};
  std::atomic<bool> ackedWithoutRoom{false};
  FakeServer server(ca_, [&](FakeConnection& c, int index) {
    if (!c.Accept()) return;
    if (index == 0) announced.set_value(c.connect.properties.receiveMaximum);
    auto m = Message("in/1", "work");
    m.packetId = 9;
    c.Send(m);
    while (auto p = c.Read()) {
      if (auto* ack = std::get_if<Puback>(&*p)) {
        if (!room) ackedWithoutRoom = true;
        puback.set_value(*ack);
      }
    }
  });
  auto options = optionsFor(server);
  options.receiveMaximum = 4;
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> asked{0};
  options.waitForRoom = [&](const util::Context& stop) {
    ++asked;
    std::unique_lock lock(mu);
    auto reg = stop.OnDone([&] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    cv.wait(lock, [&] { return room.load() || stop.Done(); });
    return room.load();
  };
  auto client = startClient(options);
  std::atomic<int> handled{0};
  client->AddPublishHandler([&](const mqtt5::Publish&) -> util::Result<bool> {
    ++handled;
    return true;
  });
  auto receiveMaximum = announced.get_future();
  ASSERT_EQ(receiveMaximum.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(receiveMaximum.get(), std::optional<std::uint16_t>(4));
  for (int i = 0; i < 500 && asked == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(asked.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a premature PUBACK
  EXPECT_EQ(handled.load(), 0);
  {
    std::lock_guard lock(mu);
    room = true;
  }
  cv.notify_all();
  auto ack = puback.get_future();
  ASSERT_EQ(ack.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ack.get().packetId, 9);
  EXPECT_FALSE(ackedWithoutRoom.load());
  EXPECT_EQ(handled.load(), 1);
}

// Acks for unknown packet identifiers are ignored; short-form acks (no reason code) are success.
TEST_F(ClientFakeServerTest, UnknownAndShortFormAcks) {
  FakeServer server(ca_, [](FakeConnection& c, int) {
    if (!c.Accept()) return;
    while (auto p = c.Read()) {
      if (auto* publish = std::get_if<mqtt5::Publish>(&*p)) {
        c.SendBytes({0x40, 0x02, 0x7f, 0x7f});  // PUBACK for an identifier never used
        c.SendBytes({0x40, 0x02, static_cast<std::uint8_t>(publish->packetId >> 8),
                     static_cast<std::uint8_t>(publish->packetId & 0xff)});
      }
    }
  });
  auto client = startClient(optionsFor(server));
  ASSERT_TRUE(recorder_.WaitCount("up", 1));
  for (int i = 0; i < 2; ++i) {
    auto result = client->Publish(Within(), Message("t", "x"));
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(result->reason, ReasonCode::Success);
  }
  EXPECT_EQ(recorder_.Count("down"), 0);
}

// With a receive maximum of 1 the second QoS 1 publish waits for the first one's PUBACK.
TEST_F(ClientFakeServerTest, ReceiveMaximumOneSendsOnePublishAtATime) {
  std::atomic<bool> overlapped{false};
  std::atomic<int> published{0};
  FakeServer server(ca_, [&](FakeConnection& c, int) {
    Connack connack;
    connack.properties.receiveMaximum = 1;
    if (!c.Accept(connack)) return;
    while (auto p = c.Read()) {
      auto* publish = std::get_if<mqtt5::Publish>(&*p);
      if (!publish) continue;
      ++published;
      // Nothing else may arrive before we acknowledge.
      if (auto extra = c.Read(std::chrono::milliseconds(300))) overlapped = true;
      c.Send(Puback{publish->packetId, ReasonCode::Success, {}});
    }
  });
  auto client = startClient(optionsFor(server));
  ASSERT_TRUE(recorder_.WaitCount("up", 1));
  auto first = std::async(std::launch::async, [&] { return client->Publish(Within(), Message("t", "1")); });
  auto second = std::async(std::launch::async, [&] { return client->Publish(Within(), Message("t", "2")); });
  EXPECT_TRUE(first.get().has_value());
  EXPECT_TRUE(second.get().has_value());
  EXPECT_EQ(published.load(), 2);
  EXPECT_FALSE(overlapped.load());
}

// Broken input from the server ends the connection with a client error and a clean reconnection.
TEST_F(ClientFakeServerTest, BrokenServerInputLeadsToCleanReconnection) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool closeAfter;
  };
  const std::vector<Case> cases = {
      {"closed in the middle of a PUBLISH", {0x30, 0x10, 0x00, 0x03, 't', '/', 'x'}, true},
      {"reserved packet type 0", {0x00, 0x00}, false},
      {"remaining length of five bytes", {0x30, 0xff, 0xff, 0xff, 0xff, 0x7f}, false},
      {"PUBLISH with QoS 3", {0x36, 0x05, 0x00, 0x01, 't', 0x00, 0x01}, false},
      {"SUBACK with a truncated property length", {0x90, 0x03, 0x00, 0x01, 0x80}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Recorder local;
    FakeServer server(ca_, [&](FakeConnection& c, int index) {
      if (!c.Accept()) return;
      if (index == 0) {
        c.SendBytes(tc.bytes);
        if (tc.closeAfter) return;
      }
      c.WaitClosed();
    });
    auto client = Client::Start(optionsFor(server), local.Callbacks(), util::Context::Background());
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(local.WaitCount("up", 2));
    std::lock_guard lock(local.mu);
    EXPECT_EQ(local.events, (std::vector<std::string>{"up", "client error", "down", "up"}));
  }
}

// A QoS 1 publish left unacknowledged by a lost connection is sent again (DUP set, same packet
// identifier) when the server resumes the session, and the caller gets that PUBACK.
TEST_F(ClientFakeServerTest, ResumedSessionResendsUnacknowledgedPublish) {
  std::promise<std::pair<mqtt5::Publish, mqtt5::Publish>> seen;
  mqtt5::Publish original;
  FakeServer server(ca_, [&](FakeConnection& c, int index) {
    Connack connack;
    connack.sessionPresent = index > 0;
    if (!c.Accept(connack)) return;
    auto p = c.Read();
    if (!p || !std::holds_alternative<mqtt5::Publish>(*p)) return;
    auto publish = std::get<mqtt5::Publish>(*p);
    if (index == 0) {
      original = publish;
      return;  // closes without PUBACK
    }
    seen.set_value({original, publish});
    c.Send(Puback{publish.packetId, ReasonCode::NoMatchingSubscribers, {}});
    c.WaitClosed();
  });
  auto client = startClient(optionsFor(server));
  ASSERT_TRUE(recorder_.WaitCount("up", 1));
  auto result = client->Publish(Within(std::chrono::seconds(10)), Message("resend/me", "payload"));
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->reason, ReasonCode::NoMatchingSubscribers);
  auto [first, again] = seen.get_future().get();
  EXPECT_FALSE(first.dup);
  EXPECT_TRUE(again.dup);
  EXPECT_EQ(again.packetId, first.packetId);
  EXPECT_EQ(again.payload, "payload");
}

// A QoS 1 delivery is acknowledged only after every handler returned; a handler removed at run
// time sees nothing more.
TEST_F(ClientFakeServerTest, IncomingQos1IsAcknowledgedAfterItsHandlers) {
  std::promise<void> handlerEntered;
  std::promise<void> releaseHandler;
  std::atomic<bool> pubackBeforeRelease{false};
  std::atomic<bool> released{false};
  std::promise<Puback> puback;
  FakeServer server(ca_, [&](FakeConnection& c, int) {
    if (!c.Accept()) return;
    auto m = Message("in/1", "work");
    m.packetId = 7;
    c.Send(m);
    while (auto p = c.Read()) {
      if (auto* ack = std::get_if<Puback>(&*p)) {
        if (!released) pubackBeforeRelease = true;
        puback.set_value(*ack);
      }
    }
  });
  auto client = startClient(optionsFor(server));
  std::atomic<int> removedCalls{0};
  auto remove = client->AddPublishHandler([&](const mqtt5::Publish&) -> util::Result<bool> {
    ++removedCalls;
    return false;
  });
  remove();
  client->AddPublishHandler([&](const mqtt5::Publish&) -> util::Result<bool> {
    handlerEntered.set_value();
    releaseHandler.get_future().wait();
    return util::Fail("handler failure is only logged");
  });
  ASSERT_EQ(handlerEntered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // room for a premature PUBACK
  released = true;
  releaseHandler.set_value();
  auto ack = puback.get_future();
  ASSERT_EQ(ack.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ack.get().packetId, 7);
  EXPECT_FALSE(pubackBeforeRelease.load());
  EXPECT_EQ(removedCalls.load(), 0);
}

// An offer takes a message on the thread that read it, and its PUBACK follows at once. A message
// it refuses goes to the delivery thread, which waits for room; the messages behind it follow it
// there, so that the receiver gets them in order, and the PUBACKs keep the order of the messages.
// Once the delivery thread is idle again, the offer takes the next message.
TEST_F(ClientFakeServerTest, AnOfferTakesMessagesAtOnceAndARefusedOneKeepsItsPlace) {
  std::promise<void> attached;
  std::shared_future<void> attachedFuture = attached.get_future().share();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  std::vector<std::uint16_t> acked;
  int asked = 0;
  bool room = false;
  const auto message = [](std::uint16_t id) {
    auto m = Message("in/1", std::to_string(id));
    m.packetId = id;
    return m;
  };
  FakeServer server(ca_, [&](FakeConnection& c, int) {
    if (!c.Accept()) return;
    attachedFuture.wait();
    for (std::uint16_t id : {1, 2, 3}) c.Send(message(id));
    while (auto p = c.Read(std::chrono::seconds(20))) {
      auto* ack = std::get_if<Puback>(&*p);
      if (ack == nullptr) continue;
      {
        std::lock_guard lock(mu);
        acked.push_back(ack->packetId);
      }
      cv.notify_all();
      if (ack->packetId == 3) c.Send(message(4));
    }
  });
  auto options = optionsFor(server);
  options.waitForRoom = [&](const util::Context& stop) {
    auto reg = stop.OnDone([&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    ++asked;
    cv.notify_all();
    cv.wait(lock, [&] { return room || stop.Done(); });
    return room;
  };
  auto client = startClient(options);
  client->AddPublishHandler(
      [&](const mqtt5::Publish& p) -> util::Result<bool> {
        std::lock_guard lock(mu);
        seen.push_back("handler " + p.payload);
        return true;
      },
      [&](const mqtt5::Publish& p) {
        std::lock_guard lock(mu);
        seen.push_back("offer " + p.payload);
        return p.payload != "2";
      });
  attached.set_value();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return asked == 1 && !acked.empty(); }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for the third and a premature PUBACK
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(acked, (std::vector<std::uint16_t>{1}));
    EXPECT_EQ(seen, (std::vector<std::string>{"offer 1", "offer 2"}));
    room = true;
  }
  cv.notify_all();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return acked.size() >= 4; }));
  EXPECT_EQ(acked, (std::vector<std::uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(seen, (std::vector<std::string>{"offer 1", "offer 2", "handler 2", "handler 3", "offer 4"}));
  EXPECT_EQ(asked, 2) << "asked for the refused message and the one behind it, not for those taken at once";
}

TEST_F(ClientFakeServerTest, StopSendsDisconnectAndFinishesEvenWhileConnecting) {
  std::promise<ReasonCode> disconnect;
  FakeServer server(ca_, [&](FakeConnection& c, int) {
    if (!c.Accept()) return;
    while (auto p = c.Read()) {
      if (auto* d = std::get_if<Disconnect>(&*p)) disconnect.set_value(d->reason);
    }
  });
  auto client = startClient(optionsFor(server));
  ASSERT_TRUE(recorder_.WaitCount("up", 1));
  client->Stop();
  auto reason = disconnect.get_future();
  ASSERT_EQ(reason.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reason.get(), ReasonCode::NormalDisconnection);
  EXPECT_TRUE(client->Done().WaitFor(std::chrono::seconds(10)));

  // A server that never answers the CONNECT does not hold up Stop.
  FakeServer mute(ca_, [](FakeConnection& c, int) { c.WaitClosed(std::chrono::seconds(20)); });
  auto options = optionsFor(mute);
  options.connectTimeout = std::chrono::seconds(30);
  options.packetTimeout = std::chrono::seconds(30);
  auto waiting = startClient(options);
  ASSERT_TRUE(Eventually([&] { return mute.Connections() > 0; }));
  waiting->Stop();
  EXPECT_TRUE(waiting->Done().WaitFor(std::chrono::seconds(10)));
}

TEST_F(ClientFakeServerTest, ClientMayGoWhileItsLifetimeContextIsEnding) {
  std::promise<ReasonCode> disconnect;
  FakeServer server(ca_, [&](FakeConnection& c, int) {
    if (!c.Accept()) return;
    while (auto p = c.Read()) {
      if (auto* d = std::get_if<Disconnect>(&*p)) disconnect.set_value(d->reason);
    }
  });
  auto lifetime = util::Context::Background().WithCancel();
  // Registered before the client's own callback, so it runs first and holds the cancelling thread
  // until the client is gone; the client's callback then runs after its destruction.
  std::promise<void> entered, destroyed;
  auto gone = destroyed.get_future();
  auto hold = lifetime.OnDone([&] {
    entered.set_value();
    gone.wait();
  });
  auto client = Client::Start(optionsFor(server), recorder_.Callbacks(), lifetime);
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE(recorder_.WaitCount("up", 1));
  std::thread canceller([&] { lifetime.Cancel(); });
  entered.get_future().wait();
  client->reset();
  destroyed.set_value();
  canceller.join();
  auto reason = disconnect.get_future();
  ASSERT_EQ(reason.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(reason.get(), ReasonCode::NormalDisconnection);
}

// (mosquitto's acl_file never refuses a subscription, so the refusal comes from here.)
TEST_F(ClientFakeServerTest, SubackRefusalIsReturnedToTheCaller) {
  FakeServer server(ca_, [](FakeConnection& c, int) {
    if (!c.Accept()) return;
    while (auto p = c.Read()) {
      if (auto* subscribe = std::get_if<mqtt5::Subscribe>(&*p)) {
        Suback suback;
        suback.packetId = subscribe->packetId;
        suback.reasonCodes = {ReasonCode::NotAuthorized};
        c.Send(suback);
      }
    }
  });
  auto client = startClient(optionsFor(server));
  ASSERT_TRUE(recorder_.WaitCount("up", 1));
  Subscription filter;
  filter.topicFilter = "requests/agent";
  filter.maxQos = QoS::AtLeastOnce;
  auto suback = client->Subscribe(Within(), {filter});
  ASSERT_TRUE(suback.has_value()) << suback.error().Text();
  EXPECT_EQ(suback->reasonCodes, std::vector<ReasonCode>{ReasonCode::NotAuthorized});
}

TEST_F(ClientFakeServerTest, CustomConnectFunctionMakesEveryConnection) {
  FakeServer server(ca_, [](FakeConnection& c, int) {
    if (!c.Accept()) return;
    c.WaitClosed();
  });
  std::atomic<int> calls{0};
  auto options = optionsFor(server);
  const int port = server.Port();
  options.server = {{"unresolvable.invalid", 1}, true};
  options.connect = [&, port, tls = options.tls](const asio::any_io_executor& executor,
                                                 const util::Context& ctx) {
    // The first attempt fails as a proxy might; the round after it succeeds.
    if (++calls == 1) return util::Result<std::unique_ptr<TlsStream>>(util::Fail("proxy answered 407"));
    return DialTls(executor, "127.0.0.1", static_cast<std::uint16_t>(port), tls, ctx);
  };
  auto client = startClient(options);
  ASSERT_TRUE(recorder_.WaitCount("up", 1));
  EXPECT_EQ(calls.load(), 2);
  std::lock_guard lock(recorder_.mu);
  ASSERT_EQ(recorder_.connectErrors.size(), 1u);
  EXPECT_EQ(recorder_.connectErrors[0].error.Text(),
            "connect to tls://unresolvable.invalid:1: proxy answered 407");
  EXPECT_FALSE(recorder_.connectErrors[0].rejection.has_value());
}

}  // namespace
}  // namespace halvern::mqtt5::testing
