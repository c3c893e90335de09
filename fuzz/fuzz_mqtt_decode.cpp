// Feeds arbitrary bytes to the MQTT 5 packet decoder. Besides the sanitizers' checks, every packet
// the decoder accepts must encode again and decode to the same value. The same bytes then reach a
// connected session as if the server had sent them, to shake out its handling of odd packets.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "mqtt5/codec.h"
#include "mqtt5/session.h"
#include "silent_log.h"

namespace {

using namespace halvern::mqtt5;

constexpr std::uint32_t kFuzzMaxPacketSize = 1 << 16;

void checkDecoder(std::span<const std::uint8_t> rest) {
  while (!rest.empty()) {
    DecodeResult result = Decode(rest, kFuzzMaxPacketSize);
    auto* decoded = std::get_if<Decoded>(&result);
    if (decoded == nullptr) break;
    if (decoded->size == 0 || decoded->size > rest.size()) std::abort();
    auto bytes = Encode(decoded->packet);
    if (!bytes) std::abort();
    DecodeResult again = Decode(*bytes);
    auto* redecoded = std::get_if<Decoded>(&again);
    if (redecoded == nullptr || redecoded->size != bytes->size() || !(redecoded->packet == decoded->packet)) {
      std::abort();
    }
    rest = rest.subspan(decoded->size);
  }
}

void driveSession(std::span<const std::uint8_t> data) {
  SessionConfig config;
  config.clientId = "fuzz";
  config.keepAlive = 30;
  config.maximumPacketSize = kFuzzMaxPacketSize;
  Session session(config);
  TimePoint now{};
  if (!session.Open(now)) std::abort();
  const Bytes connack = Encode(Connack{}).value();
  session.Received(connack, now);
  Publish publish;
  publish.qos = QoS::AtLeastOnce;
  publish.topic = "t";
  (void)session.Publish(publish, now);
  (void)session.Subscribe({{"t/#", QoS::AtLeastOnce, false, false, 0}}, now);
  // Two slices, so that packets are also cut at an arbitrary point.
  const std::size_t cut = data.empty() ? 0 : data[0] % (data.size() + 1);
  for (auto part : {data.first(cut), data.subspan(cut)}) {
    session.Received(part, now);
    for (Event& e : session.TakeEvents()) {
      if (auto* m = std::get_if<MessageReceived>(&e)) session.Acknowledge(m->delivery, now);
    }
    now += std::chrono::seconds(20);
    session.Tick(now);
    session.TakeOutput();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvern::fuzzing::SilenceLog();
  std::span<const std::uint8_t> input(data, size);
  checkDecoder(input);
  driveSession(input);
  return 0;
}
