// bench startup and bench idle: the broker as a process, from its start to its first
// subscription, and what it costs while it waits.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "bench.h"
#include "bench_support.h"
#include "crypto/securer.h"
#include "kit/bootstrap_endpoint.h"
#include "kit/files.h"
#include "model/bootstrap_request.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace halvern::devcloud {
namespace {

using devkit::PlainMqttClient;

// Has to match the wording of the broker's own record. If that changes, each start waits for
// kStartLimit and is then reported as failed.
constexpr const char* kSubscribedRecord = "Subscribed to topic";
constexpr auto kStartLimit = std::chrono::seconds(60);
constexpr auto kStopLimit = std::chrono::seconds(30);
// Time for mosquitto_sub to connect, so that its start stays out of the idle figures.
constexpr auto kFloorSettle = std::chrono::seconds(2);
constexpr auto kIoTimeout = std::chrono::seconds(30);
constexpr int kKeepAliveSeconds = 30;  // the local cloud's, which the broker is given

// The link names the running executable whatever the working directory is. If it cannot be read,
// the result is the relative path "halvern-broker".
std::filesystem::path defaultBroker() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return self.parent_path() / "halvern-broker";
}

int bootstrapPort(const std::string& url) {
  const auto colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

// A child process with its standard output and error on a pipe that we read.
struct Child {
  // There is no destructor: whoever holds a Child has to pass it to stop(), which reaps the
  // process and closes the pipe.
  pid_t pid = -1;
  int out = -1;
};

util::Result<Child> spawnWithPipe(const std::vector<std::string>& argv,
                                  const std::vector<std::string>& extraEnv) {
  int fds[2];
  // Close-on-exec keeps the two original descriptors out of the new program; the copies made by
  // dup2 stay open. The parent closes its own write end after the spawn, as otherwise reading
  // would never see the end of the output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  // The extra variables come first, because getenv returns the first match and they should win
  // over inherited ones of the same name.
  std::vector<std::string> env(extraEnv);
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp, args;
  // The pointers lead into the strings of env, which must not change again before the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy(argv);
  for (auto& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);
  Child child;
  // Does not search PATH, so argv[0] has to be a path. The error comes back as the result, not in
  // errno.
  const int rc = posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return util::Fail("cannot start " + argv[0]);
  }
  child.out = fds[0];
  return child;
}

// Reads the child's output until text appears (true) or the output ends or the limit passes.
bool readUntil(int fd, const std::string& text, std::chrono::milliseconds limit, std::string& seen) {
  const auto deadline = BenchClock::now() + limit;
  char buffer[4096];
  for (;;) {
    // Searches all the output so far, since the text may be split between two reads. It comes
    // before the check of the time, so text read just before the deadline still counts.
    if (seen.find(text) != std::string::npos) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - BenchClock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted call goes back to the top, where the remaining time decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
}

// Asks the child to end and keeps reading meanwhile, since a child blocked on a full pipe could
// not finish its shutdown. One that is still there afterwards is killed. Either way it is reaped,
// so no zombie is left.
void stop(Child& child) {
  ::kill(child.pid, SIGTERM);
  std::string rest;
  readUntil(child.out, "\x01never\x01", kStopLimit, rest);  // drains until the output ends
  int status = 0;
  // With WNOHANG, 0 means that the child has not exited yet; otherwise this call has already
  // reaped it.
  if (::waitpid(child.pid, &status, WNOHANG) == 0) {
    ::kill(child.pid, SIGKILL);
    ::waitpid(child.pid, &status, 0);
  }
  ::close(child.out);
}

// One broker start: from spawning the process to its "Subscribed to topic" record.
util::Result<double> startBroker(const std::filesystem::path& broker, const Layout& layout) {
  const auto start = BenchClock::now();
  auto child =
      spawnWithPipe({broker.string(), "run"}, {"HALVERN_BROKER_CONFIG=" + layout.ConfigFile().string()});
  if (!child) return util::Fail(child.error());
  std::string output;
  const bool subscribed = readUntil(child->out, kSubscribedRecord, kStartLimit, output);
  // Taken before stop(), so the time of the shutdown is not part of the figure.
  const double seconds = Seconds(BenchClock::now() - start);
  stop(*child);
  if (!subscribed) return util::Fail("the broker did not subscribe; its output:\n" + output);
  return seconds;
}

// The floor of a start: one bootstrap exchange as a fresh HTTPS client, then a TLS connection to
// mosquitto. Both parts in seconds.
util::Result<std::pair<double, double>> floorStart(const CloudInfo& cloud) {
  // The key and the request body are made before the clock starts; only the exchange itself is to
  // count.
  auto key = crypto::NewSecurer();
  if (!key) return util::Fail(key.error());
  const auto body = model::EncodeBootstrapRequest(
      {.brokerName = "devcloud-bench-floor", .sharedKey = (*key)->B64SecretKey()});
  const std::string token = "TOKEN " + cloud.token;
  const auto start = BenchClock::now();
  httplib::SSLClient client("127.0.0.1", bootstrapPort(cloud.bootstrapURL));
  client.set_ca_cert_path(cloud.caFile);
  client.enable_server_certificate_verification(true);
  // As the broker's client (libcurl) does: no "Connection: close", and Nagle off.
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  // The client connects on its first request, so the time covers the TCP connection, the TLS
  // handshake and the answer.
  auto res = client.Post(devkit::BootstrapEndpoint::kPath,
                         httplib::Headers{{"Authorization", token}, {"X-Halvern-Broker-Auth", token}}, body,
                         "application/json");
  const double bootstrap = Seconds(BenchClock::now() - start);
  if (!res || res->status != 200)
    return util::Fail(fmt::format("bootstrap answered {}", res ? std::to_string(res->status) : "nothing"));
  const auto tlsStart = BenchClock::now();
  auto tls = PlainMqttClient::OpenTls(cloud.mqttPort, cloud.caFile, kIoTimeout);
  // Read before the result is checked, and before the connection is closed on return.
  const double connect = Seconds(BenchClock::now() - tlsStart);
  if (!tls) return util::Fail(tls.error());
  return std::pair{bootstrap, connect};
}

// --- idle ----------------------------------------------------------------------------------------

struct Usage {
  // Memory and threads are values of the moment, whereas CPU time and wake-ups grow over the life
  // of the threads. BenchIdle therefore prints the later reading of the first two and the
  // difference of the others.
  double rssMiB = 0;
  int threads = 0;
  double cpuSeconds = 0;
  long wakeUps = 0;  // voluntary context switches of all threads
};

// The line feed in the search keeps "voluntary_ctxt_switches" from matching inside
// "nonvoluntary_ctxt_switches". Callers put one in front of the text so that the first line can
// match too. The 2 skips line feed and colon, and atol stops at the unit: "VmRSS:  20480 kB" gives
// 20480. A missing field gives 0.
long statusField(const std::string& status, const std::string& name) {
  const auto at = status.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  return std::atol(status.c_str() + at + name.size() + 2);
}

util::Result<Usage> usageOf(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  const auto status = "\n" + devkit::ReadFile(dir + "/status");
  // The added line feed alone has size 1, so a size below 2 means that nothing was read.
  if (status.size() < 2) return util::Fail(fmt::format("process {} is gone", pid));
  Usage u;
  // The kernel reports kB, so 20480 becomes 20.0 MiB.
  u.rssMiB = static_cast<double>(statusField(status, "VmRSS")) / 1024.0;
  u.threads = static_cast<int>(statusField(status, "Threads"));
  // Per thread: time on the CPU in nanoseconds (the first field of schedstat), and wake-ups.
  if (DIR* tasks = ::opendir((dir + "/task").c_str())) {
    while (dirent* t = ::readdir(tasks)) {
      if (t->d_name[0] == '.') continue;
      const std::string task = dir + "/task/" + t->d_name;
      u.cpuSeconds += static_cast<double>(std::atoll(devkit::ReadFile(task + "/schedstat").c_str())) * 1e-9;
      u.wakeUps += statusField("\n" + devkit::ReadFile(task + "/status"), "voluntary_ctxt_switches");
    }
    ::closedir(tasks);
  }
  return u;
}

// The broker processes whose configuration is this cloud's.
std::vector<pid_t> brokersOf(const Layout& layout) {
  std::vector<pid_t> found;
  const std::string wanted = "HALVERN_BROKER_CONFIG=" + layout.ConfigFile().string();
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    // Entries such as "self" or "meminfo" do not start with a digit, so atoi gives 0 and they are
    // skipped.
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec).filename().string();
    // The link of another user's process may be unreadable; such a process is passed over.
    // Comparing only the start also accepts "halvern-broker (deleted)", which Linux shows once the
    // file of a running program has been replaced.
    if (ec || !exe.starts_with("halvern-broker")) continue;
    const auto environment = devkit::ReadFile(fmt::format("/proc/{}/environ", pid));
    std::size_t at = 0;
    // Entries in environ end with a null character. Each is compared as a whole, so a longer path
    // that merely begins like the wanted one does not match.
    for (std::size_t end; (end = environment.find('\0', at)) != std::string::npos; at = end + 1) {
      if (environment.compare(at, end - at, wanted) == 0) {
        found.push_back(pid);
        break;
      }
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace

// Measures broker starts and floors in pairs, stops at the first error, and prints medians and
// minimums in milliseconds.
int BenchStartup(const BenchEnv& env, const BenchOptions& options) {
  const std::string loadBefore = LoadAverage();
  const auto broker = options.broker.empty() ? defaultBroker() : std::filesystem::path(options.broker);
  if (!std::filesystem::exists(broker))
    return BenchFail("no broker at " + broker.string() + " (give --broker)");
  // Every start bootstraps a new client; send and bench go on with the one they had.
  const auto latest = devkit::ReadFile(env.layout.LatestClient());
  std::vector<double> ours, floorTotal, floorBootstrap, floorConnect;
  std::string error;
  for (int i = 0; i < options.count && error.empty(); ++i) {
    for (int side = 0; side < 2 && error.empty(); ++side) {
      // Swaps the order in every second round: broker, floor, then floor, broker. A drift in the
      // machine's load then falls on both sides alike.
      if ((side == 0) == (i % 2 == 0)) {
        auto t = startBroker(broker, env.layout);
        if (!t)
          error = "broker: " + t.error().Text();
        else
          ours.push_back(*t * 1e3);
      } else {
        auto t = floorStart(env.cloud);
        if (!t) {
          error = "floor: " + t.error().Text();
        } else {
          floorBootstrap.push_back(t->first * 1e3);
          floorConnect.push_back(t->second * 1e3);
          // Summed for each start, so the median of the total need not equal the sum of the two
          // medians printed below it.
          floorTotal.push_back((t->first + t->second) * 1e3);
        }
      }
    }
  }
  // Runs before the error is looked at, so a failed benchmark restores the file as well. Empty
  // content means that there was nothing to put back.
  if (!latest.empty()) devkit::ReplaceFile(env.layout.LatestClient(), latest, 0600);
  if (!error.empty()) return BenchFail(error);
  fmt::print("start to subscribed: {} starts of {}, interleaved with {} floors\n", options.count,
             broker.string(), options.count);
  fmt::print("  floor: a bootstrap exchange as a fresh HTTPS client, then a TLS connection to mosquitto\n");
  fmt::print("  {:<18} {:>10} {:>10}\n", "", "median", "min");
  auto row = [](const char* what, const std::vector<double>& v) {
    // min_element needs at least one value. The count is at least 1, and an error has already
    // returned, so the vectors are filled.
    fmt::print("  {:<18} {:>7.1f} ms {:>7.1f} ms\n", what, Median(v), *std::min_element(v.begin(), v.end()));
  };
  row("broker", ours);
  row("floor", floorTotal);
  row("  bootstrap", floorBootstrap);
  row("  TLS connect", floorConnect);
  // A ratio of the medians, not a median of ratios: 300 ms against 100 ms prints 3.00. The second
  // figure divides the minimums likewise.
  fmt::print(
      "  {:<18} {:>10.2f} {:>10.2f}\n", "ratio", Median(ours) / Median(floorTotal),
      *std::min_element(ours.begin(), ours.end()) / *std::min_element(floorTotal.begin(), floorTotal.end()));
  fmt::print("  load average before: {}; after: {}\n", loadBefore, LoadAverage());
  return 0;
}

// Reads the counters of the broker and of an idle mosquitto_sub before and after one shared wait,
// so that both are measured under the same load.
int BenchIdle(const BenchEnv& env, const BenchOptions& options) {
  pid_t pid = options.pid;
  if (pid == 0) {
    const auto brokers = brokersOf(env.layout);
    // None is as unusable as several: the figures are for a single process, and the message tells
    // how many were found.
    if (brokers.size() != 1)
      return BenchFail(fmt::format("{} brokers run against this cloud; name one with --pid", brokers.size()));
    pid = brokers.front();
  }
  // The floor: a plain MQTT client holding one idle TLS connection with the same keep-alive.
  auto floor =
      spawnWithPipe({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(env.cloud.mqttPort),
                     "--cafile", env.cloud.caFile, "-V", "mqttv5", "-q", "1", "-k",
                     std::to_string(kKeepAliveSeconds), "-t", "devcloud-bench/idle"},
                    {});
  if (!floor) return BenchFail(floor.error().Text());
  std::this_thread::sleep_for(kFloorSettle);
  const std::string loadBefore = LoadAverage();
  auto b0 = usageOf(pid);
  auto f0 = usageOf(floor->pid);
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  auto b1 = usageOf(pid);
  auto f1 = usageOf(floor->pid);
  // Comes before the checks below, so that no early return leaves mosquitto_sub running.
  stop(*floor);
  // Picks the reading that failed; if both did, the first one's error is shown.
  if (!b0 || !b1) return BenchFail("broker: " + (b0 ? b1 : b0).error().Text());
  if (!f0 || !f1) return BenchFail("floor (mosquitto_sub): " + (f0 ? f1 : f0).error().Text());
  fmt::print(
      "idle cost over {} s: broker process {}, floor mosquitto_sub (one idle TLS connection, keep-alive {} "
      "s)\n",
      options.seconds, pid, kKeepAliveSeconds);
  fmt::print("  {:<8} {:>12} {:>8} {:>14} {:>10}\n", "", "resident", "threads", "CPU time", "wake-ups");
  auto row = [&](const char* what, const Usage& a, const Usage& b) {
    fmt::print("  {:<8} {:>8.1f} MiB {:>8} {:>11.1f} ms {:>10}\n", what, b.rssMiB, b.threads,
               (b.cpuSeconds - a.cpuSeconds) * 1e3, b.wakeUps - a.wakeUps);
  };
  row("broker", *b0, *b1);
  row("floor", *f0, *f1);
  fmt::print(
      "  (CPU time and wake-ups over the window, all threads; wake-ups: voluntary context switches)\n");
  fmt::print("  load average before: {}; after: {}\n", loadBefore, LoadAverage());
  return 0;
}

}  // namespace halvern::devcloud
