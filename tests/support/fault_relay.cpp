/*
 * Forwards TCP connections to a target and disturbs them on demand: holding, slowing, cutting,
 * altering or adding bytes. One thread runs the io_context, and each accepted connection becomes a
 * Link with two flows that alternate between Read and Pump. The links, the stall flag, the rate
 * and the filter are touched on that thread, so the public methods that change them go through
 * run(). Only the counters are read from other threads directly, under statsMu_. New code that
 * touches links_ from elsewhere has to go through run() too.
 */
#include "support/fault_relay.h"

#include <algorithm>
#include <array>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <future>
#include <utility>

namespace halvern::testing {

namespace {

using asio::ip::tcp;

constexpr std::size_t kChunk = std::size_t{16} * 1024;
// A slow writer pauses reading on its side once this much waits, as a full TCP window would.
constexpr std::size_t kHoldLimit = std::size_t{1024} * 1024;

int index(FaultRelay::Direction d) { return d == FaultRelay::Direction::ToTarget ? 0 : 1; }

}  // namespace

// One accepted connection and its counterpart towards the target. sockets[0] is the client's,
// sockets[1] the target's; flows[0] carries client to target, flows[1] target to client.
struct FaultRelay::Link : std::enable_shared_from_this<Link> {
  struct Flow {
    explicit Flow(asio::io_context& io) : pace(io) {}
    std::string pending;
    // The bytes now being written. They are kept apart from pending because asio needs the buffer
    // unchanged until the write ends, while reads go on appending to pending.
    std::string inFlight;
    bool eof = false;
    bool reading = false;
    bool writing = false;
    std::array<char, kChunk> buffer{};
    asio::steady_timer pace;
  };

  Link(FaultRelay& r, int i, tcp::socket client)
      : relay(r), id(i), sockets{std::move(client), tcp::socket(r.io_)}, flows{Flow(r.io_), Flow(r.io_)} {}

  void Start() {
    Read(0);
    // During a stall the client is accepted and read from, but the target hears nothing of it
    // until Resume() connects.
    if (!relay.stalled_) Connect();
  }

  void Connect() {
    if (connecting || connected || closed) return;
    connecting = true;
    sockets[1].async_connect(relay.target_, [self = shared_from_this()](asio::error_code ec) {
      self->connecting = false;
      if (self->closed) return;
      if (ec) return self->Close(CutMode::Reset);
      self->connected = true;
      self->Read(1);
      // Both directions may already hold bytes: what the client sent before the target was
      // connected, and what Inject() added.
      self->Pump(0);
      self->Pump(1);
    });
  }

  void Read(int f) {
    Flow& flow = flows[f];
    if (flow.reading || flow.eof || closed) return;
    flow.reading = true;
    sockets[f].async_read_some(
        asio::buffer(flow.buffer), [self = shared_from_this(), f](asio::error_code ec, std::size_t n) {
          Flow& mine = self->flows[f];
          mine.reading = false;
          if (self->closed) return;
          if (ec) {
            mine.eof = true;
          } else {
            std::string chunk(mine.buffer.data(), n);
            // The filter sees chunks as the socket delivers them, at most 16 KiB each, so a
            // message may be split over several calls. An empty result drops the chunk.
            if (self->relay.filter_) {
              chunk = self->relay.filter_(self->id, f == 0 ? Direction::ToTarget : Direction::ToClient,
                                          std::move(chunk));
            }
            mine.pending += chunk;
            if (mine.pending.size() < kHoldLimit) self->Read(f);
          }
          self->Pump(f);
        });
  }

  // Writes what waits in one direction, at the relay's rate, unless the link is held.
  void Pump(int f) {
    Flow& flow = flows[f];
    if (closed || relay.stalled_ || !connected || flow.writing) return;
    if (flow.pending.empty()) {
      // The end of one direction closes the whole link, but only after its own waiting bytes have
      // gone out.
      if (flow.eof) Close(CutMode::Close);
      return;
    }
    std::size_t n = flow.pending.size();
    const std::size_t rate = relay.rate_;
    // One step carries a twentieth of a second's bytes, and at least one byte so that a small rate
    // still moves. At 1000 bytes per second that is 50 bytes.
    if (rate > 0) n = std::min(n, std::max<std::size_t>(1, rate / 20));
    flow.inFlight = flow.pending.substr(0, n);
    flow.pending.erase(0, n);
    flow.writing = true;
    {
      std::lock_guard lock(relay.statsMu_);
      // Counted before the write starts, so a peer that has seen the bytes finds them in
      // Forwarded() already.
      relay.stats_.delivered[f] += n;
    }
    asio::async_write(sockets[1 - f], asio::buffer(flow.inFlight),
                      [self = shared_from_this(), f, rate](asio::error_code ec, std::size_t written) {
                        Flow& mine = self->flows[f];
                        if (self->closed) return;
                        if (ec) return self->Close(CutMode::Reset);
                        // Takes up reading again if the hold limit had stopped it; if a read is
                        // already under way, this does nothing.
                        if (mine.pending.size() < kHoldLimit) self->Read(f);
                        if (rate == 0) {
                          mine.writing = false;
                          return self->Pump(f);
                        }
                        // Waits as long as the bytes should take: 50 bytes at 1000 per second give
                        // 50,000 microseconds. The writing flag stays set meanwhile, so no other
                        // Pump can get ahead of the pace.
                        mine.pace.expires_after(std::chrono::microseconds(written * 1'000'000 / rate));
                        mine.pace.async_wait([self, f](asio::error_code) {
                          self->flows[f].writing = false;
                          self->Pump(f);
                        });
                      });
  }

  void Close(CutMode mode) {
    if (closed) return;
    closed = true;
    for (auto& socket : sockets) {
      asio::error_code ignored;
      if (mode == CutMode::Reset && socket.is_open()) {
        // Linger with time zero makes close send a reset instead of an orderly end, and drops
        // unsent data.
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
      } else {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
      }
      socket.close(ignored);
    }
    for (auto& flow : flows) flow.pace.cancel();
    relay.closed(id);
  }

  FaultRelay& relay;
  int id;
  std::array<tcp::socket, 2> sockets;
  std::array<Flow, 2> flows;
  bool connecting = false;
  bool connected = false;
  bool closed = false;
};

FaultRelay::FaultRelay(const std::string& targetHost, int targetPort)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()) {
  tcp::resolver resolver(io_);
  target_ = *resolver.resolve(targetHost, std::to_string(targetPort)).begin();
  // The first accept is queued before the thread starts, because run() returns at once when the
  // io_context has no work.
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

FaultRelay::~FaultRelay() {
  run([this] {
    asio::error_code ignored;
    acceptor_.close(ignored);
    // A copy, because Close() calls closed(), which erases from links_ and would upset the loop.
    // Resume() and Cut() copy for the same reason.
    auto links = links_;
    for (auto& [id, link] : links) link->Close(CutMode::Close);
  });
  io_.stop();
  thread_.join();
}

void FaultRelay::accept() {
  acceptor_.async_accept([this](asio::error_code ec, tcp::socket socket) {
    if (ec) return;
    int id = 0;
    {
      std::lock_guard lock(statsMu_);
      // Ids start at 1 and are not reused, so the filter can tell the first connection from later
      // ones.
      id = ++stats_.accepted;
      ++stats_.open;
    }
    auto link = std::make_shared<Link>(*this, id, std::move(socket));
    links_[id] = link;
    link->Start();
    accept();
  });
}

void FaultRelay::closed(int id) {
  if (links_.erase(id) == 0) return;
  std::lock_guard lock(statsMu_);
  --stats_.open;
}

// Runs the task on the io thread and waits until it is done, which is why callers may capture
// their own parameters by reference. A call from that thread, for example out of a filter, runs
// the task directly; waiting there would block the thread that has to do the work.
void FaultRelay::run(std::function<void()> task) {
  if (std::this_thread::get_id() == thread_.get_id()) return task();
  std::promise<void> done;
  asio::post(io_, [&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

void FaultRelay::Stall() {
  run([this] { stalled_ = true; });
}

void FaultRelay::Resume() {
  run([this] {
    stalled_ = false;
    auto links = links_;
    for (auto& [id, link] : links) {
      // A link whose one side ended during the stall is reset, and the bytes held for it are lost.
      if (link->flows[0].eof || link->flows[1].eof) {
        link->Close(CutMode::Reset);
        continue;
      }
      link->Connect();
      link->Pump(0);
      link->Pump(1);
    }
  });
}

void FaultRelay::Cut(CutMode mode) {
  run([this, mode] {
    auto links = links_;
    for (auto& [id, link] : links) link->Close(mode);
  });
}

void FaultRelay::Throttle(std::size_t bytesPerSecond) {
  // Applies from the next write on; one already under way keeps the rate it started with.
  run([this, bytesPerSecond] { rate_ = bytesPerSecond; });
}

void FaultRelay::SetFilter(Filter filter) {
  run([this, &filter] { filter_ = std::move(filter); });
}

void FaultRelay::Inject(Direction direction, const std::string& bytes) {
  run([this, direction, &bytes] {
    const int f = index(direction);
    for (auto& [id, link] : links_) {
      // Goes behind the bytes already waiting and past the filter. On a stalled or unconnected
      // link it waits with them.
      link->flows[f].pending += bytes;
      link->Pump(f);
    }
  });
}

int FaultRelay::Accepted() const {
  std::lock_guard lock(statsMu_);
  return stats_.accepted;
}

int FaultRelay::Open() const {
  std::lock_guard lock(statsMu_);
  return stats_.open;
}

std::uint64_t FaultRelay::Forwarded(Direction direction) const {
  std::lock_guard lock(statsMu_);
  return stats_.delivered[index(direction)];
}

}  // namespace halvern::testing
