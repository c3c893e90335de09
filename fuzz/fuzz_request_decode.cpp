// Feeds arbitrary bytes to the request decoder and, when they decode, through every read-only
// operation and log form of the request.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "logging/decoded_env.h"
#include "logging/logger.h"
#include "model/request_json.h"

namespace {

class NullHandler : public halvern::logging::Handler {
 public:
  bool Enabled(halvern::logging::Level) const override { return false; }
  void Handle(const halvern::logging::Record&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kQuiet = [] {
    halvern::logging::SetDefault(std::make_shared<NullHandler>());
    return true;
  }();
  (void)kQuiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto req = halvern::model::DecodeRequest(text);
  if (!req) return 0;
  halvern::logging::SetLogDecodedEnvironment(size % 2 == 0);
  (void)req->GetResourceAction();
  (void)req->GetActionType();
  (void)req->GetExpectedScriptTimeoutSeconds();
  (void)req->GetOutputFilename();
  (void)req->GetPreSignedOutputData();
  (void)req->DecodedEnvironment();
  (void)req->String();
  (void)req->LogValue();
  // What we write must read back.
  if (!halvern::model::DecodeRequest(halvern::model::EncodeRequest(*req))) __builtin_trap();
  return 0;
}
