// One log record from the caller to both outputs, as the broker sets them up (each behind its
// own queue and writer thread): the request record that every request logs, in the text and the
// JSON format. Counts the heap allocations per record on the caller's thread inside the logger
// and on the writer threads, and the process CPU per record (callers and writers).
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "logging/handler.h"
#include "logging/lossy_multi_writer.h"
#include "logging/queued_writer.h"
#include "logging/rolling_writer.h"
#include "logging/stdio_writer.h"
#include "model/request_json.h"

namespace {

std::atomic<std::uint64_t> allocations{0};
thread_local std::uint64_t threadAllocations = 0;

}  // namespace

// Counting replacements of the global allocation functions; the others forward to these. GCC
// takes the free in a replaced delete for a mismatch once it sees both in one file.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  ++threadAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace logging = halvern::logging;

constexpr std::string_view kRequest = R"({
  "messageId": "7f3a9c1e-5b2d-4e8f-a1c3-9d7e6f5a4b3c:1",
  "category": "permission",
  "permission": {"name": "admin", "permissionId": "p-1f2e3d", "resourceType": "aws", "action": "CHECKOUT",
                 "isDraft": false, "scriptUrl": "https://scripts.example.com/aws/admin/v3.ps1?sig=abcdef0123456789",
                 "version": 3, "hash": "9c1e5b2d4e8fa1c3", "timeout": 120},
  "errorLogUrl": "https://errors.example.com/upload/7f3a9c1e?sig=0123456789abcdef",
  "environment": {"ACCOUNT": "MTIzNDU2Nzg5MDEy", "REGION": "ZXUtd2VzdC0x"},
  "encrypted_environment": {"SECRET": "bm9uY2Vub25jZW5vbmNlY2lwaGVydGV4dHRhZ3RhZ3RhZ3RhZw=="}
})";

// The broker's two outputs: standard output (here the null device) and the log file (in a fresh
// temporary directory), each behind a queue.
struct Outputs {
  std::filesystem::path dir;
  std::FILE* null = nullptr;
  std::shared_ptr<logging::Handler> previous;

  explicit Outputs(bool json) : previous(logging::Default()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvern-logbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = pattern;
    null = std::fopen("/dev/null", "w");
    auto file = std::make_shared<logging::QueuedWriter>(
        "file", logging::NewRollingWriter((dir / "broker.log").string(), 100, 7, 1 << 30));
    auto stdoutSink = std::make_shared<logging::QueuedWriter>("stdout", logging::NewStdioWriter(null));
    auto out = std::make_shared<logging::LossyMultiWriter>(
        std::vector<std::shared_ptr<logging::Writer>>{std::move(stdoutSink), std::move(file)});
    logging::SetDefault(logging::NewHandler(
        std::move(out), json ? logging::Format::JSON : logging::Format::Text, logging::Level::Info));
  }
  ~Outputs() {
    logging::Flush(std::chrono::seconds(10));
    logging::SetDefault(previous);
    std::fclose(null);
    std::filesystem::remove_all(dir);
  }
};

double processCPUNanos() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

// Arg 0: text format, 1: JSON.
void BM_RequestRecord(benchmark::State& state) {
  const auto request = halvern::model::DecodeRequest(kRequest);
  if (!request) throw std::runtime_error("request does not decode");
  const logging::Group form = request->LogValue();
  Outputs outputs(state.range(0) == 1);
  logging::Flush(std::chrono::seconds(10));
  std::uint64_t insideLog = 0;
  std::uint64_t copying = 0;
  std::uint64_t records = 0;
  const std::uint64_t allBefore = allocations.load();
  const double cpuBefore = processCPUNanos();
  for (auto _ : state) {
    std::uint64_t mine = threadAllocations;
    std::vector<logging::Attr> attrs{{"request", form}};
    copying += threadAllocations - mine;
    mine = threadAllocations;
    logging::Info("broker request", std::move(attrs));
    insideLog += threadAllocations - mine;
    // Waits now and then for the writers, so that no record is dropped for a full queue.
    if (++records % 64 == 0) logging::Flush(std::chrono::seconds(10));
  }
  logging::Flush(std::chrono::seconds(10));
  const double cpu = processCPUNanos() - cpuBefore;
  const auto n = static_cast<double>(records);
  state.counters["log_allocs"] = static_cast<double>(insideLog) / n;
  state.counters["writer_allocs"] =
      static_cast<double>(allocations.load() - allBefore - insideLog - copying) / n;
  state.counters["process_cpu_us"] = cpu / n / 1000;
}
BENCHMARK(BM_RequestRecord)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// What the caller pays before the logger: the copy of the record's attributes.
void BM_AttrCopyAlone(benchmark::State& state) {
  const auto request = halvern::model::DecodeRequest(kRequest);
  if (!request) throw std::runtime_error("request does not decode");
  const logging::Group form = request->LogValue();
  std::uint64_t copies = 0;
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    std::vector<logging::Attr> attrs{{"request", form}};
    benchmark::DoNotOptimize(attrs);
    ++copies;
  }
  state.counters["all_allocs"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(copies);
}
BENCHMARK(BM_AttrCopyAlone)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
