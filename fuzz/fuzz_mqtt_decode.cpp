// Feeds arbitrary bytes to the MQTT 5 packet decoder. Besides the sanitizers' checks, every packet
// the decoder accepts must encode again and decode to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "mqtt5/codec.h"

namespace {

constexpr std::uint32_t kFuzzMaxPacketSize = 1 << 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halvern::mqtt5;
  std::span<const std::uint8_t> rest(data, size);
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
  return 0;
}
