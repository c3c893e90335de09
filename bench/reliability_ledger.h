#pragma once

// The books of the reliability run: every request the service sent, its re-sends and the responses
// that came back, what the broker said it answered, and the disruptions the run caused.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace halvern::reliability {

using Clock = std::chrono::steady_clock;

// When the service sends a request again under the same messageId: no response came this long after
// its last send, and it still has at least minLife to live (the script's time and the broker's margin).
// A ledger without one never re-sends, so every request lost on the way shows as never answered.
struct RetryPolicy {
  Clock::duration after;
  Clock::duration minLife;
};

// A stretch of the run in which something was down, until the broker served again.
struct Episode {
  std::string what;
  Clock::time_point start;
  std::optional<Clock::time_point> end;
};

struct Resend {
  std::string id;
  int copy;                     // 2 for the first re-send
  std::uint32_t expirySeconds;  // what is left of the request's life
};

struct Request {
  Clock::time_point sent{};
  Clock::time_point deadline{};
  std::string firstClient{};  // the client the first send addressed
  Clock::time_point lastSend{};
  int resends = 0;
  std::optional<Clock::time_point> firstResend{};
  std::vector<Clock::time_point> answers{};        // responses the service received, in order
  int firstAnswerCopy = 0;                         // which send the first response answered
  bool firstCopyAnswered = false;                  // the first send was answered, at any time
  std::vector<Clock::time_point> brokerAnswers{};  // the broker's "broker response" records seen
  bool firstAnswerGood = false;                    // SUCCESS with the script's output
  std::string answeredBy{};
};

class Ledger {
 public:
  Ledger(Clock::time_point origin, std::optional<RetryPolicy> policy) : origin_(origin), policy_(policy) {}
  Clock::time_point Origin() const { return origin_; }

  void Sent(const std::string& id, Clock::time_point at, Clock::duration lifetime, const std::string& client);
  // The requests due for a re-send now, marked as sent again.
  std::vector<Resend> DueResends(Clock::time_point now);
  // copy: which send of the request the response answers (1 the first), 0 when unknown.
  void Answered(const std::string& id, Clock::time_point at, bool good, const std::string& client, int copy);
  void BrokerAnswered(const std::string& id, Clock::time_point at);
  void PublishUnacknowledged();
  void Unopened();

  std::size_t Begin(const std::string& what, Clock::time_point at);
  void End(std::size_t episode, Clock::time_point at);
  // A stretch in which the broker had no subscribed client, from its own records. They are read
  // `lag` apart, so the stretch may have begun up to `lag` before `from`.
  void NoSubscriber(Clock::time_point from, Clock::time_point to, Clock::duration lag);

  // Every request is answered or past its deadline by grace.
  bool Settled(Clock::time_point now, Clock::duration grace) const;
  // Prints the summary; returns the requests lost: never answered although they outlived a
  // disruption (with re-sends), or although a client was subscribed when they were sent (without).
  std::vector<std::string> Report(std::ostream& out) const;
  // One line per request, tab-separated, times in seconds from the origin.
  void WriteTable(std::ostream& out) const;

 private:
  double secondsOf(Clock::time_point t) const;
  // The episode the request met first: one running at its send or starting before its first
  // re-send was due; nullopt when none.
  std::optional<std::size_t> episodeOf(const Request& r) const;
  // Alive long enough after the episode's end to be re-sent and run.
  bool outlived(const Request& r, const Episode& e) const;
  // The stretch without a subscribed client that the request was sent in, if any.
  std::optional<std::size_t> gapOf(const Request& r) const;
  Clock::duration resendAfter() const { return policy_ ? policy_->after : Clock::duration::zero(); }

  const Clock::time_point origin_;
  const std::optional<RetryPolicy> policy_;
  mutable std::mutex mu_;
  std::map<std::string, Request> requests_;
  std::vector<Episode> episodes_;
  struct Gap {
    Clock::time_point from, to;
    Clock::duration lag;
  };
  std::vector<Gap> noSubscriber_;
  std::size_t unacknowledged_ = 0;
  std::size_t unopened_ = 0;
  std::size_t unknown_ = 0;
};

}  // namespace halvern::reliability
