// The fault relay between two plain sockets on 127.0.0.1.
#include "support/fault_relay.h"

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <string>

namespace halvern::testing {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using Direction = FaultRelay::Direction;

class FaultRelayTest : public ::testing::Test {
 protected:
  FaultRelayTest() : target(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // Connects a client through the relay and accepts its counterpart at the target.
  void Connect() {
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));
    Accept();
  }
  bool Accept(std::chrono::milliseconds within = 5s) {
    bool accepted = false;
    target.async_accept(server, [&](asio::error_code ec) { accepted = !ec; });
    io.restart();
    io.run_for(within);
    if (!accepted) {
      target.cancel();
      io.restart();
      io.run();
    }
    return accepted;
  }

  // Reads exactly n bytes, or what arrives within the time; the error says how reading ended.
  std::string Read(tcp::socket& socket, std::size_t n, std::chrono::milliseconds within = 5s,
                   asio::error_code* error = nullptr) {
    std::string data(n, '\0');
    std::size_t got = 0;
    asio::error_code result = asio::error::timed_out;
    asio::async_read(socket, asio::buffer(data), [&](asio::error_code ec, std::size_t k) {
      got = k;
      result = ec;
    });
    io.restart();
    io.run_for(within);
    if (result == asio::error::timed_out) {
      socket.cancel();
      io.restart();
      io.run();
      result = asio::error::timed_out;
    }
    if (error) *error = result;
    data.resize(got);
    return data;
  }

  asio::io_context io;
  tcp::acceptor target;
  FaultRelay relay{"127.0.0.1", target.local_endpoint().port()};
  tcp::socket client{io};
  tcp::socket server{io};
};

TEST_F(FaultRelayTest, ForwardsBothDirectionsAndCountsBytes) {
  Connect();
  asio::write(client, asio::buffer(std::string("ping")));
  EXPECT_EQ(Read(server, 4), "ping");
  asio::write(server, asio::buffer(std::string("pong!")));
  EXPECT_EQ(Read(client, 5), "pong!");
  EXPECT_EQ(relay.Forwarded(Direction::kToTarget), 4U);
  EXPECT_EQ(relay.Forwarded(Direction::kToClient), 5U);
  EXPECT_EQ(relay.Accepted(), 1);
  EXPECT_EQ(relay.Open(), 1);
}

TEST_F(FaultRelayTest, StallHoldsBytesAndResumeDeliversThemInOrder) {
  Connect();
  relay.Stall();
  asio::write(client, asio::buffer(std::string("held ")));
  asio::write(server, asio::buffer(std::string("back")));
  asio::error_code error;
  EXPECT_EQ(Read(server, 1, 300ms, &error), "");
  EXPECT_EQ(error, asio::error::timed_out);
  EXPECT_EQ(Read(client, 1, 100ms, &error), "");
  asio::write(client, asio::buffer(std::string("then more")));

  relay.Resume();
  EXPECT_EQ(Read(server, 14), "held then more");
  EXPECT_EQ(Read(client, 4), "back");
}

TEST_F(FaultRelayTest, NewConnectionsWaitForTheEndOfAStall) {
  relay.Stall();
  client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));
  asio::write(client, asio::buffer(std::string("early")));
  EXPECT_FALSE(Accept(300ms));
  relay.Resume();
  ASSERT_TRUE(Accept());
  EXPECT_EQ(Read(server, 5), "early");
}

TEST_F(FaultRelayTest, ACloseDuringAStallReachesTheOtherSideAsAResetOnResume) {
  Connect();
  relay.Stall();
  client.close();
  asio::error_code error;
  Read(server, 1, 300ms, &error);
  EXPECT_EQ(error, asio::error::timed_out) << "the close passed the stall";
  relay.Resume();
  Read(server, 1, 5s, &error);
  EXPECT_EQ(error, asio::error::connection_reset) << error.message();
  EXPECT_EQ(relay.Open(), 0);
}

TEST_F(FaultRelayTest, CutClosesEveryConnectionWhateverIsInFlight) {
  for (auto mode : {FaultRelay::CutMode::kClose, FaultRelay::CutMode::kReset}) {
    SCOPED_TRACE(mode == FaultRelay::CutMode::kClose ? "close" : "reset");
    client = tcp::socket(io);
    server = tcp::socket(io);
    Connect();
    relay.Stall();
    asio::write(client, asio::buffer(std::string("lost")));
    relay.Cut(mode);
    asio::error_code error;
    EXPECT_EQ(Read(server, 4, 5s, &error), "");
    const asio::error_code expected = mode == FaultRelay::CutMode::kClose
                                          ? asio::error_code(asio::error::eof)
                                          : asio::error_code(asio::error::connection_reset);
    EXPECT_EQ(error, expected) << error.message();
    Read(client, 1, 5s, &error);
    EXPECT_NE(error, asio::error::timed_out);
    EXPECT_EQ(relay.Open(), 0);
    relay.Resume();
  }
}

TEST_F(FaultRelayTest, ThrottleSpreadsBytesOverTime) {
  Connect();
  relay.Throttle(200);
  const std::string payload(100, 'x');
  asio::write(client, asio::buffer(payload));
  // At 200 bytes a second, at most about a quarter arrives in 100 ms, however loaded the machine.
  const auto early = Read(server, payload.size(), 100ms);
  EXPECT_LT(early.size(), 50U);
  relay.Throttle(0);
  EXPECT_EQ(early + Read(server, payload.size() - early.size()), payload);
}

TEST_F(FaultRelayTest, FilterRewritesAndInjectAddsBytes) {
  relay.SetFilter([](int link, Direction d, const std::string& chunk) {
    return d == Direction::kToTarget ? "[" + std::to_string(link) + ":" + chunk + "]" : chunk;
  });
  Connect();
  asio::write(client, asio::buffer(std::string("abc")));
  EXPECT_EQ(Read(server, 7), "[1:abc]");
  relay.Inject(Direction::kToClient, "extra");
  EXPECT_EQ(Read(client, 5), "extra");
}

}  // namespace
}  // namespace halvern::testing
