// Drives an MQTT 5 session with a random script of calls and server packets (well-formed ones that
// answer what the session sent, and raw bytes), and checks what a caller relies on after every step:
// each operation finishes at most once and never after it was cancelled, a stop finishes every
// operation still held, a connection-ending event leaves the session disconnected, and the session's
// output is a stream of well-formed packets.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "mqtt5/codec.h"
#include "mqtt5/session.h"
#include "silent_log.h"

namespace {

using namespace halvern::mqtt5;

// Bounds the packet size the session is configured with. Packets built by the script carry at most
// 255 payload bytes, so they stay far below these 65536.
constexpr std::uint32_t kFuzzMaxPacketSize = 1 << 16;

void check(bool ok) {
  if (!ok) std::abort();
}

// Reads the fuzzer's bytes as a script; zeros once they run out.
class Script {
 public:
  // Keeps a view only, so the fuzzer's buffer must outlive the script.
  explicit Script(std::span<const std::uint8_t> data) : data_(data) {}
  bool Done() const { return data_.empty(); }
  std::uint8_t Byte() {
    if (data_.empty()) return 0;
    const std::uint8_t b = data_.front();
    data_ = data_.subspan(1);
    return b;
  }
  std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() << 8 | Byte()); }
  // Returns fewer than n bytes near the end of the input, and none once it is used up; unlike
  // Byte, it does not pad with zeros.
  std::span<const std::uint8_t> Bytes(std::size_t n) {
    n = std::min(n, data_.size());
    auto taken = data_.first(n);
    data_ = data_.subspan(n);
    return taken;
  }

 private:
  std::span<const std::uint8_t> data_;
};

// Runs the session next to a small model of what it owes its caller. Each step makes one call or
// feeds one packet, then drains events and output, and compares both with the model.
class Harness {
 public:
  explicit Harness(Script& script) : script_(script), session_(config()) {}

  // One byte picks the action: 27 % 14 is 13, which lands in the default case and disconnects.
  void Step() {
    switch (script_.Byte() % 14) {
      case 0:
        // A new connection starts a new byte stream, so the unfinished tail of the old one must
        // not be joined to it. A refused Open keeps the tail.
        if (session_.Open(now_)) outgoing_.clear();
        break;
      case 1: {
        Connack connack;
        connack.sessionPresent = (script_.Byte() & 1) != 0;
        const std::uint8_t reason = script_.Byte();
        // Values below 200 accept the connection. The rest map into 0x80 to 0x9F: 200 % 0x20 is 8,
        // which gives 0x88.
        connack.reason = reason < 200 ? ReasonCode::Success : static_cast<ReasonCode>(0x80 + reason % 0x20);
        // Zero leaves the property unset; 1 to 3 gives a limit that a few unacknowledged QoS 1
        // publishes can reach.
        if (const std::uint16_t receiveMaximum = script_.Byte() % 4; receiveMaximum > 0) {
          connack.properties.receiveMaximum = receiveMaximum;
        }
        feed(connack);
        break;
      }
      case 2: {
        Puback ack;
        ack.packetId = sentID();
        ack.reason = (script_.Byte() & 1) != 0 ? ReasonCode::Success : ReasonCode::QuotaExceeded;
        feed(ack);
        break;
      }
      case 3: {
        Suback ack;
        ack.packetId = sentID();
        ack.reasonCodes = {(script_.Byte() & 1) != 0 ? ReasonCode::GrantedQoS1 : ReasonCode::NotAuthorized};
        feed(ack);
        break;
      }
      case 4: {
        Unsuback ack;
        ack.packetId = sentID();
        ack.reasonCodes = {ReasonCode::Success};
        feed(ack);
        break;
      }
      case 5: {
        Publish message;
        message.qos = (script_.Byte() & 1) != 0 ? QoS::AtLeastOnce : QoS::AtMostOnce;
        message.topic = "req";
        // Only QoS 1 carries a packet identifier. The narrow range 1 to 8 makes repeated
        // identifiers likely.
        if (message.qos == QoS::AtLeastOnce)
          message.packetId = static_cast<std::uint16_t>(1 + script_.Byte() % 8);
        message.payload = "x";
        feed(message);
        break;
      }
      case 6: {
        const auto raw = script_.Bytes(script_.Byte() % 16);
        session_.Received(raw, now_);
        break;
      }
      case 7:
        // Jumps up to 65535 * 20 ms, about 22 minutes; a word of 1500 already covers the 30 second
        // keep-alive.
        now_ += std::chrono::milliseconds(script_.Word()) * 20;
        session_.Tick(now_);
        break;
      case 8:
        // Moves straight to the next deadline, but never backwards: one already due leaves the
        // clock alone and is handled by the Tick below.
        if (auto next = session_.NextDeadline(); next && *next > now_) now_ = *next;
        session_.Tick(now_);
        break;
      case 9:
        session_.Closed(now_, halvern::util::Error("connection reset"));
        check(session_.CurrentState() == Session::State::Disconnected);
        break;
      case 10: {
        Publish publish;
        publish.qos = (script_.Byte() & 1) != 0 ? QoS::AtLeastOnce : QoS::AtMostOnce;
        publish.topic = "resp";
        publish.payload = std::string(script_.Byte(), 'p');
        // A refused call returns no identifier, so the model expects no completion for it.
        if (auto id = session_.Publish(std::move(publish), now_)) issued(*id);
        break;
      }
      case 11: {
        std::vector<Subscription> subscriptions{{"req/#", QoS::AtLeastOnce, false, false, 0}};
        if ((script_.Byte() & 1) != 0) {
          if (auto id = session_.Subscribe(std::move(subscriptions), now_)) issued(*id);
        } else if (auto id = session_.Unsubscribe({"req/#"}, now_)) {
          issued(*id);
        }
        break;
      }
      case 12:
        // The emptiness tests also guard the modulo below against zero. With nothing open, a set
        // bit falls through to acknowledging.
        if ((script_.Byte() & 1) != 0 && !open_.empty()) {
          const OperationId id = *std::next(open_.begin(), script_.Byte() % open_.size());
          session_.Cancel(id);
          // The previous step drained all events, so a completion seen from here on came after the
          // cancel and fails the check in finished.
          open_.erase(id);
        } else if (!deliveries_.empty()) {
          // The delivery stays in the list, so it can be acknowledged again or after its
          // connection has ended.
          session_.Acknowledge(deliveries_[script_.Byte() % deliveries_.size()], now_);
        }
        break;
      default:
        session_.Disconnect(now_);
        check(session_.CurrentState() == Session::State::Disconnected);
        // Draining comes first because the events that finish the held operations are what empties
        // open_.
        drain();
        check(open_.empty());  // a stop leaves no caller waiting
        return;
    }
    drain();
  }

 private:
  static SessionConfig config() {
    SessionConfig c;
    c.clientId = "fuzz";
    c.keepAlive = 30;
    c.maximumPacketSize = kFuzzMaxPacketSize;
    return c;
  }

  // Identifiers must be nonzero and never reused, even after their operation has finished, which
  // is why everIssued_ is not pruned.
  void issued(OperationId id) {
    check(id != 0 && !everIssued_.contains(id));
    everIssued_.insert(id);
    open_.insert(id);
  }

  // Erasing yields 0 for an identifier that is unknown, already finished or cancelled, so each of
  // these aborts.
  void finished(OperationId id) { check(open_.erase(id) == 1); }

  template <typename P>
  void feed(const P& packet) {
    auto bytes = Encode(Packet{packet});
    // A packet the encoder refuses is skipped, and no cut byte is read for it.
    if (!bytes) return;
    // In two slices, so that the session also sees a packet cut at any point.
    const std::size_t cut = script_.Byte() % (bytes->size() + 1);
    const std::span<const std::uint8_t> all(*bytes);
    session_.Received(all.first(cut), now_);
    session_.Received(all.subspan(cut), now_);
  }

  // A packet identifier the session used on this connection, or a stray one now and then.
  std::uint16_t sentID() {
    // With three identifiers stored, a pick of 7 selects index 1. With none stored, the pick
    // itself is returned, which may be 0.
    const std::uint8_t pick = script_.Byte();
    if (sentIDs_.empty() || pick == 0xFF) return static_cast<std::uint16_t>(pick);
    return sentIDs_[pick % sentIDs_.size()];
  }

  void drain() {
    for (Event& event : session_.TakeEvents()) {
      if (auto* e = std::get_if<PublishCompleted>(&event)) finished(e->id);
      if (auto* e = std::get_if<SubscribeCompleted>(&event)) finished(e->id);
      if (auto* e = std::get_if<UnsubscribeCompleted>(&event)) finished(e->id);
      if (auto* e = std::get_if<OperationFailed>(&event)) finished(e->id);
      if (auto* e = std::get_if<MessageReceived>(&event); e != nullptr && e->delivery != 0) {
        deliveries_.push_back(e->delivery);
      }
      if (std::holds_alternative<ConnectRejected>(event) ||
          std::holds_alternative<ServerDisconnected>(event) ||
          std::holds_alternative<ConnectionFailed>(event)) {
        check(session_.CurrentState() == Session::State::Disconnected);
      }
    }
    // Bounds the list by dropping the oldest: 65 entries become 33.
    if (deliveries_.size() > 64) deliveries_.erase(deliveries_.begin(), deliveries_.begin() + 32);
    readOutput();
  }

  // The output must be whole, well-formed packets (only a packet's tail may wait for the next
  // call). Remembers the packet identifiers it carries, for the server's answers.
  void readOutput() {
    const Bytes out = session_.TakeOutput();
    outgoing_.insert(outgoing_.end(), out.begin(), out.end());
    // This view points into outgoing_, which must not change until the loop is done.
    std::span<const std::uint8_t> rest(outgoing_);
    while (!rest.empty()) {
      DecodeResult result = Decode(rest);
      check(!std::holds_alternative<DecodeError>(result));
      auto* decoded = std::get_if<Decoded>(&result);
      // Neither an error nor a packet means the bytes end mid-packet; they wait for more output.
      if (decoded == nullptr) break;
      std::uint16_t id = 0;
      if (auto* p = std::get_if<Publish>(&decoded->packet)) id = p->packetId;
      if (auto* p = std::get_if<Subscribe>(&decoded->packet)) id = p->packetId;
      if (auto* p = std::get_if<Unsubscribe>(&decoded->packet)) id = p->packetId;
      // Zero stands for packets without an identifier, such as a QoS 0 publish, and for types not
      // looked at here.
      if (id != 0) sentIDs_.push_back(id);
      rest = rest.subspan(decoded->size);
    }
    // Keeps only the undecoded tail: with 10 bytes buffered and 3 left in rest, the first 7 go.
    outgoing_.erase(outgoing_.begin(), outgoing_.end() - static_cast<std::ptrdiff_t>(rest.size()));
    if (sentIDs_.size() > 64) sentIDs_.erase(sentIDs_.begin(), sentIDs_.begin() + 32);
  }

  Script& script_;
  Session session_;
  // Simulated time, moved only by Step, so a given input replays the same way.
  TimePoint now_{};
  std::set<OperationId> everIssued_;
  std::set<OperationId> open_;  // issued, not finished, not cancelled
  std::vector<DeliveryId> deliveries_;
  std::vector<std::uint16_t> sentIDs_;
  Bytes outgoing_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvern::fuzzing::SilenceLog();
  Script script(std::span<const std::uint8_t>(data, size));
  Harness harness(script);
  // Every step uses at least one byte, so the loop ends with the input or after 512 steps.
  for (int steps = 0; !script.Done() && steps < 512; ++steps) harness.Step();
  return 0;
}
