#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace halvern::testing {

// A TCP relay on 127.0.0.1 that forwards every connection it accepts to a target port and can
// break the link the way real networks do: stall it (a blackhole: bytes are held in both
// directions and no FIN or RST reaches either side), cut it (every connection closed at once,
// wherever the stream is), or throttle it to a number of bytes per second. It runs on a thread of
// its own; every control takes effect before it returns.
class FaultRelay {
 public:
  enum class Direction {
    ToTarget,  // from the connecting client towards the target
    ToClient,  // from the target back towards the client
  };
  enum class CutMode {
    Close,  // both sides see an orderly close (FIN)
    Reset,  // both sides see a reset (RST), as when a middlebox forgets the connection
  };

  // Sees every chunk read in one direction of one connection (links are numbered from 1 in the
  // order they were accepted) and returns the bytes to forward instead: a way to rewrite, drop or
  // add packets. It runs on the relay's thread, before a stall holds the bytes.
  using Filter = std::function<std::string(int link, Direction, std::string chunk)>;

  FaultRelay(const std::string& targetHost, int targetPort);
  ~FaultRelay();
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  int Port() const { return port_; }

  // Holds all traffic, including closes and new connections, until Resume. When one side closed
  // its end during the stall, Resume closes the other side too, with a reset, as the first packet
  // after a long blackhole would.
  void Stall();
  void Resume();
  void Cut(CutMode mode = CutMode::Close);
  // Limits each direction of each connection to this rate; 0 lifts the limit.
  void Throttle(std::size_t bytesPerSecond);
  void SetFilter(Filter filter);
  // Sends bytes in one direction on every open connection, as if the other side had written them.
  void Inject(Direction direction, const std::string& bytes);

  // Connections accepted so far, and those still open.
  int Accepted() const;
  int Open() const;
  // Bytes handed on in one direction over all connections.
  std::uint64_t Forwarded(Direction direction) const;

  struct Link;

 private:
  struct Stats {
    int accepted = 0;
    int open = 0;
    std::uint64_t delivered[2] = {0, 0};
  };

  void accept();
  void run(std::function<void()> task);
  void closed(int id);

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_;
  asio::ip::tcp::endpoint target_;
  bool stalled_ = false;
  std::size_t rate_ = 0;
  Filter filter_;
  std::map<int, std::shared_ptr<Link>> links_;  // relay thread only
  mutable std::mutex statsMu_;
  Stats stats_;
  std::thread thread_;

  friend struct Link;
};

}  // namespace halvern::testing
