#include "logging/status_board.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>

#include "logging/record_format.h"
#include "util/thread_name.h"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace halvern::logging::status {
namespace {

using Clock = std::chrono::system_clock;

// How long the stop waits for the board's last write.
constexpr std::chrono::seconds kStopFlushLimit{2};
// Answers alone rewrite the file at most this often: under a stream of requests a rewrite per answer
// cost more than the answers' own logging. Other changes are written at once.
constexpr std::chrono::milliseconds kAnswerRewriteInterval{250};
// An error text longer than this is cut in the short state: systemctl shows one line.
constexpr std::size_t kShortErrorLength = 160;

std::string timeText(Clock::time_point t) {
  std::string out;
  AppendTimeMillis(out, t);
  return out;
}

int processID() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(::getpid());
#endif
}

struct ClientState {
  bool up = false;
  std::string endpoint;
  Clock::time_point since;
};

struct Event {
  Clock::time_point at;
  nlohmann::ordered_json fields;
};

// The state lives under mu_; a thread of the board's own writes the file and tells the listener,
// so that a caller (a record at WARN, a request's answer) only ever takes mu_ for a moment.
class Board {
 public:
  ~Board() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
  }

  void Open(const std::filesystem::path& path, const std::string& version, const std::string& runInstanceID) {
    {
      std::lock_guard lock(mu_);
      path_ = path;
      version_ = version;
      runInstanceID_ = runInstanceID;
      startedAt_ = Clock::now();
      ++changes_;
      if (!writer_.joinable()) {
        writer_ = std::thread([this] {
          util::NameThisThread("status-writer");
          writeLoop();
        });
      }
    }
    open_ = true;
    changed_.notify_all();
  }

  bool IsOpen() const { return open_; }

  // Once it returns, a removed listener is never called again: calls happen under listenerMu_.
  void SetListener(Listener listener) {
    std::lock_guard call(listenerMu_);
    std::string text;
    Listener copy;
    {
      std::lock_guard lock(mu_);
      listener_ = std::move(listener);
      if (!listener_) return;
      text = shortStateLocked();
      announced_ = text;
      copy = listener_;
    }
    copy(text);
  }

  // An answer (Pace::Answer) may wait for the next rewrite of answers; any other change is
  // written at once.
  enum class Pace { Now, Answer };

  template <typename Change>
  void Update(Change change, Pace pace = Pace::Now) {
    if (!open_) return;
    {
      std::lock_guard lock(mu_);
      change();
      ++changes_;
      if (pace == Pace::Now) {
        urgent_ = true;
      } else {
        answerPending_ = true;
      }
    }
    changed_.notify_all();
  }

  // Waits up to limit until the file holds every change made so far.
  void Flush(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    ++flushing_;
    changed_.notify_all();
    writtenCv_.wait_for(lock, limit, [&] { return stop_ || written_ >= changes_; });
    --flushing_;
  }

  std::string ShortState() {
    std::lock_guard lock(mu_);
    return shortStateLocked();
  }

  // Guarded by mu_; Update's functions change them.
  std::string phase;  // empty while running; "stopping", "stopped"
  bool everConnected = false;
  std::string bootstrapURL;
  std::string lastEndpoint;
  std::map<std::string, ClientState> clients;
  std::optional<Event> lastRequest;
  std::optional<Event> lastError;

 private:
  // Writes the latest state whenever it changed: changes that come meanwhile are written together.
  void writeLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || written_ < changes_; });
      if (stop_) return;
      if (!urgent_ && flushing_ == 0) {
        changed_.wait_until(lock, nextAnswerWrite_, [&] { return stop_ || urgent_ || flushing_ > 0; });
        if (stop_) return;
      }
      urgent_ = false;
      if (answerPending_) {
        answerPending_ = false;
        nextAnswerWrite_ = std::chrono::steady_clock::now() + kAnswerRewriteInterval;
      }
      const std::uint64_t target = changes_;
      const std::string text = renderLocked();
      const std::string shortState = shortStateLocked();
      const bool announce = listener_ && shortState != announced_;
      if (announce) announced_ = shortState;
      const std::filesystem::path path = path_;
      lock.unlock();

      const bool writeFailed = !writeFile(path, text);
      if (announce) {
        std::lock_guard call(listenerMu_);
        Listener copy;
        {
          std::lock_guard relock(mu_);
          copy = listener_;
        }
        if (copy) copy(shortState);
      }
      // Once: the warning itself comes back to the board and would fail again.
      if (writeFailed && !warned_.exchange(true)) {
        logging::Warn("Could not write the status file", {{"path", path.string()}});
      }

      lock.lock();
      written_ = target;
      writtenCv_.notify_all();
    }
  }

  std::size_t upCount() const {
    std::size_t n = 0;
    for (const auto& [id, c] : clients) n += c.up ? 1 : 0;
    return n;
  }

  std::string shortStateLocked() const {
    if (!phase.empty()) return phase;
    std::string text;
    if (const std::size_t up = upCount(); up > 0) {
      text = fmt::format("connected: {} client{}", up, up == 1 ? "" : "s");
      if (lastRequest) text += "; last request " + timeText(lastRequest->at);
      return text;
    }
    text = everConnected ? "reconnecting" : "connecting";
    if (lastError) {
      std::string error = lastError->fields.value("message", "");
      const std::string cause = lastError->fields.value("error", "");
      if (!cause.empty()) error += ": " + cause;
      if (error.size() > kShortErrorLength) error = error.substr(0, kShortErrorLength) + "...";
      text += "; last error: " + error;
    }
    return text;
  }

  std::string renderLocked() const {
    nlohmann::ordered_json doc;
    doc["pid"] = processID();
    doc["version"] = version_;
    doc["runInstanceID"] = runInstanceID_;
    doc["startedAt"] = timeText(startedAt_);
    doc["updatedAt"] = timeText(Clock::now());
    if (!phase.empty()) {
      doc["state"] = phase;
    } else {
      doc["state"] = upCount() > 0 ? "connected" : (everConnected ? "reconnecting" : "connecting");
    }
    doc["summary"] = shortStateLocked();
    doc["bootstrapURL"] = bootstrapURL;
    doc["mqttEndpoint"] = lastEndpoint;
    auto list = nlohmann::ordered_json::array();
    for (const auto& [id, c] : clients) {
      list.push_back(
          {{"clientID", id}, {"connected", c.up}, {"endpoint", c.endpoint}, {"since", timeText(c.since)}});
    }
    doc["clients"] = std::move(list);
    auto event = [](const std::optional<Event>& e) {
      if (!e) return nlohmann::ordered_json(nullptr);
      nlohmann::ordered_json out{{"at", timeText(e->at)}};
      out.update(e->fields);
      return out;
    };
    doc["lastRequest"] = event(lastRequest);
    doc["lastError"] = event(lastError);
    // Text that is not UTF-8 is replaced rather than thrown on: the file must always be written.
    return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  }

  // False when the file could not be written.
  static bool writeFile(const std::filesystem::path& path, const std::string& text) {
    if (path.empty()) return true;
    std::filesystem::path temp = path;
    temp += ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << text;
      out.close();
      if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    return !ec;
  }

  std::atomic<bool> open_{false};
  std::atomic<bool> warned_{false};
  std::mutex listenerMu_;  // one listener call at a time; taken before mu_
  std::mutex mu_;
  std::condition_variable changed_;
  std::condition_variable writtenCv_;
  bool stop_ = false;
  std::uint64_t changes_ = 0;
  std::uint64_t written_ = 0;
  bool urgent_ = false;         // a change other than an answer waits to be written
  bool answerPending_ = false;  // an answer waits to be written
  int flushing_ = 0;            // callers of Flush waiting: nothing waits for the pace
  // When answers alone may be written again.
  std::chrono::steady_clock::time_point nextAnswerWrite_{};
  std::filesystem::path path_;
  std::string version_;
  std::string runInstanceID_;
  Clock::time_point startedAt_;
  Listener listener_;
  std::string announced_;
  std::thread writer_;
};

Board& board() {
  static Board b;
  return b;
}

}  // namespace

void Open(const std::filesystem::path& path, const std::string& version, const std::string& runInstanceID) {
  board().Open(path, version, runInstanceID);
}

void SetListener(Listener listener) { board().SetListener(std::move(listener)); }

void Stopping() {
  board().Update([] { board().phase = "stopping"; });
}

void Stopped() {
  board().Update([] {
    board().phase = "stopped";
    board().clients.clear();
  });
  // The process ends soon after: the last state must be in the file by then.
  board().Flush(kStopFlushLimit);
}

void BootstrapURL(const std::string& url) {
  board().Update([&] { board().bootstrapURL = url; });
}

void ClientUp(const std::string& clientID, const std::string& endpoint) {
  board().Update([&] {
    board().clients[clientID] = ClientState{.up = true, .endpoint = endpoint, .since = Clock::now()};
    board().lastEndpoint = endpoint;
    board().everConnected = true;
  });
}

void ClientDown(const std::string& clientID) {
  board().Update([&] {
    auto it = board().clients.find(clientID);
    if (it == board().clients.end() || !it->second.up) return;
    it->second.up = false;
    it->second.since = Clock::now();
  });
}

void ClientGone(const std::string& clientID) {
  board().Update([&] { board().clients.erase(clientID); });
}

void RequestAnswered(const std::string& messageID, const std::string& responseStatus) {
  board().Update(
      [&] {
        board().lastRequest =
            Event{.at = Clock::now(), .fields = {{"messageId", messageID}, {"status", responseStatus}}};
      },
      Board::Pace::Answer);
}

void Problem(Level level, std::string_view message, const std::vector<Attr>& attrs) {
  if (!board().IsOpen()) return;
  std::string error;
  for (const auto& a : attrs) {
    if (a.key != "error") continue;
    if (const auto* text = std::get_if<std::string>(&a.value)) error = *text;
  }
  board().Update([&] {
    board().lastError = Event{
        .at = Clock::now(),
        .fields = {
            {"level", level >= Level::Error ? "ERROR" : "WARN"}, {"message", message}, {"error", error}}};
  });
}

std::string ShortState() { return board().ShortState(); }

}  // namespace halvern::logging::status
