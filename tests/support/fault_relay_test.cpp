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

// Holds both ends of a relayed connection: client_ dials the relay, and server_ is what the
// relay's onward connection becomes at target_. The fixture's own sockets share io_, which has no
// thread behind it, so asynchronous accepts and reads advance only while accept or read runs it,
// each with a time limit.
class FaultRelayTest : public ::testing::Test {
 protected:
  FaultRelayTest() : target_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  // Connects a client through the relay and accepts its counterpart at the target.
  void connect() {
    // The kernel completes this handshake from the relay's listen queue, so success here does not
    // show that the relay has reached the target; the accept that follows does.
    client_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay_.Port()));
    accept();
  }
  bool accept(std::chrono::milliseconds within = 5s) {
    bool accepted = false;
    target_.async_accept(server_, [&](asio::error_code ec) { accepted = !ec; });
    // An io_context that has run out of work stays stopped, and run_for would return at once
    // without this restart.
    io_.restart();
    io_.run_for(within);
    if (!accepted) {
      // The pending handler refers to the local accepted, so it is cancelled and run before this
      // frame goes away. The acceptor stays usable for a later call.
      target_.cancel();
      io_.restart();
      io_.run();
    }
    return accepted;
  }

  // Reads exactly n bytes, or what arrives within the time; the error says how reading ended.
  std::string read(tcp::socket& socket, std::size_t n, std::chrono::milliseconds within = 5s,
                   asio::error_code* error = nullptr) {
    std::string data(n, '\0');
    std::size_t got = 0;
    asio::error_code result = asio::error::timed_out;
    asio::async_read(socket, asio::buffer(data), [&](asio::error_code ec, std::size_t k) {
      got = k;
      result = ec;
    });
    io_.restart();
    io_.run_for(within);
    // After a timeout the cancelled read still has to run its handler, which refers to locals
    // here. That handler stores the abort error in result and the partial count in got, so
    // timed_out is put back afterwards.
    if (result == asio::error::timed_out) {
      socket.cancel();
      io_.restart();
      io_.run();
      result = asio::error::timed_out;
    }
    if (error) *error = result;
    data.resize(got);
    return data;
  }

  asio::io_context io_;
  tcp::acceptor target_;
  // Declared after target_, which must be bound before its port can be handed to the relay.
  FaultRelay relay_{"127.0.0.1", target_.local_endpoint().port()};
  tcp::socket client_{io_};
  tcp::socket server_{io_};
};

TEST_F(FaultRelayTest, ForwardsBothDirectionsAndCountsBytes) {
  connect();
  asio::write(client_, asio::buffer(std::string("ping")));
  EXPECT_EQ(read(server_, 4), "ping");
  asio::write(server_, asio::buffer(std::string("pong!")));
  EXPECT_EQ(read(client_, 5), "pong!");
  EXPECT_EQ(relay_.Forwarded(Direction::ToTarget), 4U);
  EXPECT_EQ(relay_.Forwarded(Direction::ToClient), 5U);
  EXPECT_EQ(relay_.Accepted(), 1);
  EXPECT_EQ(relay_.Open(), 1);
}

TEST_F(FaultRelayTest, StallHoldsBytesAndResumeDeliversThemInOrder) {
  connect();
  relay_.Stall();
  asio::write(client_, asio::buffer(std::string("held ")));
  asio::write(server_, asio::buffer(std::string("back")));
  asio::error_code error;
  EXPECT_EQ(read(server_, 1, 300ms, &error), "");
  EXPECT_EQ(error, asio::error::timed_out);
  EXPECT_EQ(read(client_, 1, 100ms, &error), "");
  asio::write(client_, asio::buffer(std::string("then more")));

  relay_.Resume();
  // "held " is 5 bytes and "then more" is 9, both written during the stall, so 14 bytes must
  // arrive in the order of writing.
  EXPECT_EQ(read(server_, 14), "held then more");
  EXPECT_EQ(read(client_, 4), "back");
}

TEST_F(FaultRelayTest, NewConnectionsWaitForTheEndOfAStall) {
  relay_.Stall();
  client_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay_.Port()));
  asio::write(client_, asio::buffer(std::string("early")));
  EXPECT_FALSE(accept(300ms));
  relay_.Resume();
  ASSERT_TRUE(accept());
  EXPECT_EQ(read(server_, 5), "early");
}

TEST_F(FaultRelayTest, ACloseDuringAStallReachesTheOtherSideAsAResetOnResume) {
  connect();
  relay_.Stall();
  client_.close();
  asio::error_code error;
  read(server_, 1, 300ms, &error);
  EXPECT_EQ(error, asio::error::timed_out) << "the close passed the stall";
  relay_.Resume();
  read(server_, 1, 5s, &error);
  EXPECT_EQ(error, asio::error::connection_reset) << error.message();
  EXPECT_EQ(relay_.Open(), 0);
}

TEST_F(FaultRelayTest, CutClosesEveryConnectionWhateverIsInFlight) {
  for (auto mode : {FaultRelay::CutMode::Close, FaultRelay::CutMode::Reset}) {
    SCOPED_TRACE(mode == FaultRelay::CutMode::Close ? "close" : "reset");
    // Moving in fresh sockets closes those of the previous round, which could not be connected a
    // second time.
    client_ = tcp::socket(io_);
    server_ = tcp::socket(io_);
    connect();
    relay_.Stall();
    asio::write(client_, asio::buffer(std::string("lost")));
    relay_.Cut(mode);
    asio::error_code error;
    EXPECT_EQ(read(server_, 4, 5s, &error), "");
    const asio::error_code expected = mode == FaultRelay::CutMode::Close
                                          ? asio::error_code(asio::error::eof)
                                          : asio::error_code(asio::error::connection_reset);
    EXPECT_EQ(error, expected) << error.message();
    read(client_, 1, 5s, &error);
    EXPECT_NE(error, asio::error::timed_out);
    EXPECT_EQ(relay_.Open(), 0);
    // Ends the stall, or the next round's connection would be held and never reach target_.
    relay_.Resume();
  }
}

TEST_F(FaultRelayTest, ThrottleSpreadsBytesOverTime) {
  connect();
  relay_.Throttle(200);
  const std::string payload(100, 'x');
  asio::write(client_, asio::buffer(payload));
  // At 200 bytes a second, at most about a quarter arrives in 100 ms, however loaded the machine.
  const auto early = read(server_, payload.size(), 100ms);
  // At 200 bytes a second, 100 ms are worth 20 bytes; 50 is what 250 ms would allow.
  EXPECT_LT(early.size(), 50U);
  relay_.Throttle(0);
  // Both pieces joined must equal the payload, so throttling may delay bytes but not lose or
  // reorder them.
  EXPECT_EQ(early + read(server_, payload.size() - early.size()), payload);
}

TEST_F(FaultRelayTest, FilterRewritesAndInjectAddsBytes) {
  // Set before connect so that the first chunk already passes through it: on link 1, "abc" becomes
  // "[1:abc]", 7 bytes.
  relay_.SetFilter([](int link, Direction d, const std::string& chunk) {
    return d == Direction::ToTarget ? "[" + std::to_string(link) + ":" + chunk + "]" : chunk;
  });
  connect();
  asio::write(client_, asio::buffer(std::string("abc")));
  EXPECT_EQ(read(server_, 7), "[1:abc]");
  relay_.Inject(Direction::ToClient, "extra");
  EXPECT_EQ(read(client_, 5), "extra");
}

}  // namespace
}  // namespace halvern::testing
