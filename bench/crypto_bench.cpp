// Sealing and opening payloads of typical sizes, and decoding a typical request: the per-message
// work of the request pipeline before a script runs.
#include <benchmark/benchmark.h>

#include "crypto/securer.h"
#include "model/request_json.h"
#include "util/base64.h"

namespace {

using halvern::crypto::NewSecurer;

// The securer and the plaintext are built before the loop, so only Encrypt is timed, along with
// freeing the result it returns in each iteration.
void BM_Seal(benchmark::State& state) {
  const auto securer = *NewSecurer();
  const std::string plain(state.range(0), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(securer->Encrypt(plain));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// The sizes are bytes of plaintext: 1 << 10 is 1024 and 20 << 10 is 20480.
BENCHMARK(BM_Seal)->Arg(1 << 10)->Arg(20 << 10);

// Seals once outside the timing, then opens that same string in every iteration. One securer does
// both, so the key that sealed it also opens it.
void BM_Open(benchmark::State& state) {
  const auto securer = *NewSecurer();
  const std::string sealed = *securer->Encrypt(std::string(state.range(0), 'x'));
  for (auto _ : state) benchmark::DoNotOptimize(securer->Decrypt(sealed));
  // Counts plaintext bytes, not the length of the sealed string, so the rate compares directly
  // with BM_Seal: 1000 iterations at 1024 count as 1,024,000 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Open)->Arg(1 << 10)->Arg(20 << 10);

const std::string kRequest = R"({
  "messageId": "7f3a9c1e-5b2d-4e8f-a1c3-9d7e6f5a4b3c:1",
  "category": "permission",
  "permission": {"name": "admin", "permissionId": "p-1f2e3d", "resourceType": "aws", "action": "CHECKOUT",
                 "isDraft": false, "scriptUrl": "https://scripts.example.com/aws/admin/v3.ps1?sig=abcdef0123456789",
                 "version": 3, "hash": "9c1e5b2d4e8fa1c3", "timeout": 120},
  "errorLogUrl": "https://errors.example.com/upload/7f3a9c1e?sig=0123456789abcdef",
  "environment": {"ACCOUNT": "MTIzNDU2Nzg5MDEy", "REGION": "ZXUtd2VzdC0x", "ROLE": "YWRtaW5pc3RyYXRvcg==",
                  "DURATION": "MzYwMA==", "USER": "YWxpY2VAZXhhbXBsZS5jb20="},
  "encrypted_environment": {"SECRET": "bm1vA6Vta99kMD8qrqJzN5nimYOwcNN1dZBcY1TdL5CgM3TdTx=="}
})";

void BM_DecodeRequest(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(halvern::model::DecodeRequest(kRequest));
  // The size includes the literal's line breaks and indentation, which the decoder also has to
  // read.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kRequest.size()));
}
BENCHMARK(BM_DecodeRequest);

// The whole inbound step: open the envelope's ciphertext, then decode the request.
void BM_OpenAndDecodeRequest(benchmark::State& state) {
  const auto securer = *NewSecurer();
  const std::string sealed = *securer->Encrypt(kRequest);
  // The decrypted temporary lives until the end of the full expression, so it outlasts the
  // DecodeRequest call that reads it.
  for (auto _ : state) benchmark::DoNotOptimize(halvern::model::DecodeRequest(*securer->Decrypt(sealed)));
}
BENCHMARK(BM_OpenAndDecodeRequest);

}  // namespace

BENCHMARK_MAIN();
