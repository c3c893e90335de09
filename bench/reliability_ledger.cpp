/*
 * Collects the life of each request as it happens and sorts the outcomes only when asked for a
 * summary. Sent opens an entry under the request's id, and DueResends, Answered and BrokerAnswered
 * then update that entry, while Begin, End and NoSubscriber record the time intervals beside it.
 * Report compares the stored times with those intervals to decide where each request went;
 * WriteTable prints the raw entries. Calls come from several threads, so public methods take mu_
 * before touching the changing records, and the private helpers rely on their caller for that.
 */
#include "reliability_ledger.h"

#include <fmt/format.h>

#include <algorithm>

namespace halvern::reliability {

// Has to run before the request is published: an answer whose id has no entry yet is counted as
// unknown and never attached to the request later.
void Ledger::Sent(const std::string& id, Clock::time_point at, Clock::duration lifetime,
                  const std::string& client) {
  std::lock_guard lock(mu_);
  Request& r = requests_[id];
  r.sent = r.lastSend = at;
  r.deadline = at + lifetime;
  r.firstClient = client;
}

// Selecting and marking happen under one lock, so a request returned here is not due again until
// `after` has passed since this call. With both policy values at 10 s and a life of 60 s, a
// request sent at 0 s can go again at about 10, 20, 30, 40 and 50 s.
std::vector<Resend> Ledger::DueResends(Clock::time_point now) {
  std::vector<Resend> due;
  if (!policy_) return due;
  std::lock_guard lock(mu_);
  for (auto& [id, r] : requests_) {
    // An expired request has negative time left, so the minLife test drops it too.
    if (!r.answers.empty() || now - r.lastSend < policy_->after || r.deadline - now < policy_->minLife)
      continue;
    r.lastSend = now;
    ++r.resends;
    if (!r.firstResend) r.firstResend = now;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(r.deadline - now).count();
    // resends was already raised above, so the first re-send is copy 2. The seconds left are cut
    // to a whole number, 49.8 becoming 49; the minLife test keeps them from being negative before
    // the unsigned cast.
    due.push_back({id, r.resends + 1, static_cast<std::uint32_t>(left)});
  }
  return due;
}

void Ledger::Answered(const std::string& id, Clock::time_point at, bool good, const std::string& client,
                      int copy) {
  std::lock_guard lock(mu_);
  auto it = requests_.find(id);
  if (it == requests_.end()) {
    ++unknown_;
    return;
  }
  // Only the first answer sets these fields; Report sorts the request by them, and later answers
  // merely add to the list.
  if (it->second.answers.empty()) {
    it->second.firstAnswerGood = good;
    it->second.answeredBy = client;
    it->second.firstAnswerCopy = copy;
  }
  // Kept outside the block above because the answer to the first send may arrive after the answer
  // to a re-send.
  if (copy == 1) it->second.firstCopyAnswered = true;
  it->second.answers.push_back(at);
}

void Ledger::BrokerAnswered(const std::string& id, Clock::time_point at) {
  std::lock_guard lock(mu_);
  // Records for an id that was never sent are dropped without being counted, unlike in Answered.
  if (auto it = requests_.find(id); it != requests_.end()) it->second.brokerAnswers.push_back(at);
}

void Ledger::PublishUnacknowledged() {
  std::lock_guard lock(mu_);
  ++unacknowledged_;
}

void Ledger::Unopened() {
  std::lock_guard lock(mu_);
  ++unopened_;
}

// The returned index stays valid as a handle for End because episodes are only ever appended.
std::size_t Ledger::Begin(const std::string& what, Clock::time_point at) {
  std::lock_guard lock(mu_);
  episodes_.push_back({what, at, std::nullopt});
  return episodes_.size() - 1;
}

void Ledger::End(std::size_t episode, Clock::time_point at) {
  std::lock_guard lock(mu_);
  // An index that Begin did not return makes at() throw std::out_of_range.
  episodes_.at(episode).end = at;
}

void Ledger::NoSubscriber(Clock::time_point from, Clock::time_point to, Clock::duration lag) {
  std::lock_guard lock(mu_);
  noSubscriber_.push_back({from, to, lag});
}

// True for an empty ledger, so the caller must first know that no new requests will follow.
bool Ledger::Settled(Clock::time_point now, Clock::duration grace) const {
  std::lock_guard lock(mu_);
  return std::ranges::all_of(requests_, [&](const auto& entry) {
    return !entry.second.answers.empty() || now > entry.second.deadline + grace;
  });
}

double Ledger::secondsOf(Clock::time_point t) const {
  return std::chrono::duration<double>(t - origin_).count();
}

// Needs mu_ held by the caller; the mutex is not recursive, so it must not be locked again here.
// With `after` at 10 s, a request sent at 25 s meets an episode starting at 32 s (32 <= 35), but
// one sent at 21 s does not. The earliest recorded match wins.
std::optional<std::size_t> Ledger::episodeOf(const Request& r) const {
  for (std::size_t i = 0; i < episodes_.size(); ++i) {
    const Episode& e = episodes_[i];
    const auto end = e.end.value_or(Clock::time_point::max());
    if (e.start <= r.sent + resendAfter() && end >= r.sent) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> Ledger::gapOf(const Request& r) const {
  for (std::size_t i = 0; i < noSubscriber_.size(); ++i) {
    const Gap& g = noSubscriber_[i];
    // Only the start is widened: a gap from 40.0 to 45.0 s with a lag of 0.1 s covers sends from
    // 39.9 to 45.0 s.
    if (g.from - g.lag <= r.sent && r.sent <= g.to) return i;
  }
  return std::nullopt;
}

// An episode still open is never outlived. With both policy values at 10 s, a deadline of 85 s
// outlives an end at 60 s (80 <= 85) but not one at 70 s (90 > 85).
bool Ledger::outlived(const Request& r, const Episode& e) const {
  // The first re-send after the end comes at most `after` later and needs minLife to run.
  return policy_ && e.end && r.deadline >= *e.end + policy_->after + policy_->minLife;
}

std::vector<std::string> Ledger::Report(std::ostream& out) const {
  std::lock_guard lock(mu_);
  struct Row {
    std::size_t sent = 0, late = 0, firstLost = 0, never = 0, duplicates = 0;
  };
  std::vector<Row> rows(episodes_.size() + 1);  // the last: requests that met no disruption
  std::size_t firstTime = 0, late = 0, lostOnTheWayIn = 0, lostOnTheWayBack = 0, never = 0, expiredWithin = 0;
  std::size_t notGood = 0, resends = 0, duplicates = 0, duplicated = 0, firstNeverAnswered = 0;
  std::size_t reran = 0, redelivered = 0, ranTwice = 0;
  std::vector<std::size_t> gapSent(noSubscriber_.size()), gapNever(noSubscriber_.size());
  std::vector<std::string> lost, faults;

  for (const auto& [id, r] : requests_) {
    const auto episode = episodeOf(r);
    Row& row = rows[episode.value_or(episodes_.size())];
    ++row.sent;
    const auto gap = gapOf(r);
    if (gap) ++gapSent[*gap];
    if (r.brokerAnswers.size() > 1) ++ranTwice;
    resends += static_cast<std::size_t>(r.resends);
    if (r.answers.size() > 1) {
      duplicates += r.answers.size() - 1;
      ++duplicated;
      row.duplicates += r.answers.size() - 1;
      // More responses than the broker wrote: the server handed one to the service twice.
      const std::size_t ran = std::min(r.answers.size(), r.brokerAnswers.size());
      // The two shares add up to the answers beyond the first. Three answers with two broker
      // records give one rerun and one redelivery; with no record, both extras count as
      // redelivered.
      reran += ran > 0 ? ran - 1 : 0;
      redelivered += r.answers.size() - std::max<std::size_t>(ran, 1);
    }
    if (!r.answers.empty() && !r.firstAnswerGood) ++notGood;
    if (!r.answers.empty() && !r.firstCopyAnswered) ++firstNeverAnswered;
    if (r.answers.empty()) {
      ++never;
      ++row.never;
      if (gap) ++gapNever[*gap];
      // With re-sends, excused only when it died during a disruption, or before a re-send after it
      // could run; without, only when no client was there to receive it.
      bool excused = gap && !policy_;
      // Checks every episode that overlaps the request's whole life, not just the one chosen for
      // its row, since a later one may be what kept it from being answered.
      for (const auto& e : episodes_) {
        const bool met = e.start <= r.deadline && (!e.end || *e.end >= r.sent);
        if (policy_ && met && !outlived(r, e)) excused = true;
      }
      if (excused) {
        ++expiredWithin;
      } else {
        // lost and faults grow together, which lets faults.size() serve as the count of lost
        // requests below.
        lost.push_back(id);
        faults.push_back(
            fmt::format("{} sent at {:.1f} s to {}, {} re-send(s), broker answered {} time(s), {}", id,
                        secondsOf(r.sent), r.firstClient, r.resends, r.brokerAnswers.size(),
                        episode ? "met: " + episodes_[*episode].what : "met no disruption"));
      }
    } else if (!r.firstResend || r.answers.front() < *r.firstResend) {
      // Decided by time alone: an answer that came before any re-send counts here whatever its
      // copy number.
      ++firstTime;
    } else if (r.firstAnswerCopy == 1) {
      ++late;
      ++row.late;
    } else {
      ++row.firstLost;
      // A request re-sent at 30 s whose broker record was seen at 20.4 s lost its response on the
      // way back; with no record before 30 s it counts as lost on the way in.
      if (!r.brokerAnswers.empty() && r.brokerAnswers.front() < *r.firstResend) {
        ++lostOnTheWayBack;
      } else {
        ++lostOnTheWayIn;
      }
    }
  }

  // Each width follows its value in the argument list. Taking the indent off the label's width
  // keeps the counts in one column at every level.
  auto line = [&](int indent, const std::string& label, std::size_t n) {
    out << fmt::format("{:{}}{:<{}}{:>7}\n", "", indent, label, 56 - indent, n);
  };
  out << "\nRequests\n";
  line(2, "sent", requests_.size());
  line(2, "answered the first time", firstTime);
  line(2, "answered after a re-send", late + lostOnTheWayIn + lostOnTheWayBack);
  line(4, "first answer from the first send, late", late);
  line(4, "first answer from a re-send; the first send:", lostOnTheWayIn + lostOnTheWayBack);
  line(6, "had no broker response before the re-send", lostOnTheWayIn);
  line(6, "had a broker response that did not arrive", lostOnTheWayBack);
  line(2, "never answered", never);
  if (policy_) {
    line(4, "expired within a disruption", expiredWithin);
    line(4, "outlived a disruption or met none (lost)", faults.size());
  } else {
    line(4, "sent while no client was subscribed", expiredWithin);
    line(4, "sent while a client was subscribed (lost)", faults.size());
  }
  line(2, "answered, but the first send never", firstNeverAnswered);
  line(2, "first answer not SUCCESS with the script's output", notGood);
  line(2, "run more than once (the broker's response records)", ranTwice);
  line(2, "re-sends", resends);
  line(2, "duplicate responses", duplicates);
  line(4, "requests answered more than once", duplicated);
  line(4, "from running a request again", reran);
  line(4, "from delivering a response again", redelivered);
  line(2, "service sends not acknowledged within 10 s", unacknowledged_);
  line(2, "responses that did not open or matched no request", unopened_ + unknown_);

  out << (policy_ ? "\nBy disruption (a request counts under the first one that its first send met: sent at "
                    "most a\nre-send interval before it began, or while it lasted)\n"
                  : "\nBy disruption (a request counts under the one it was sent in)\n");
  out << fmt::format("  {:<40}{:>7}{:>7}{:>6}{:>6}{:>12}{:>6}{:>6}\n", "disruption", "from s", "to s", "sent",
                     "late", "first lost", "never", "dups");
  // Runs one past the last episode to print the row of requests that met none.
  for (std::size_t i = 0; i <= episodes_.size(); ++i) {
    const Row& row = rows[i];
    if (i == episodes_.size()) {
      out << fmt::format("  {:<40}{:>7}{:>7}", "none", "", "");
    } else {
      const Episode& e = episodes_[i];
      out << fmt::format("  {:<40}{:>7.1f}{:>7}", e.what, secondsOf(e.start),
                         e.end ? fmt::format("{:.1f}", secondsOf(*e.end)) : "open");
    }
    out << fmt::format("{:>6}{:>6}{:>12}{:>6}{:>6}\n", row.sent, row.late, row.firstLost, row.never,
                       row.duplicates);
  }

  out << "\nNo client subscribed (the broker's records), and the requests sent meanwhile\n";
  out << fmt::format("  {:<32}{:>6}{:>7}\n", "", "sent", "never");
  for (std::size_t i = 0; i < noSubscriber_.size(); ++i) {
    const Gap& g = noSubscriber_[i];
    const auto span = fmt::format("{:.1f} s to {:.1f} s ({:.1f} s)", secondsOf(g.from), secondsOf(g.to),
                                  std::chrono::duration<double>(g.to - g.from).count());
    out << fmt::format("  {:<32}{:>6}{:>7}\n", span, gapSent[i], gapNever[i]);
  }
  if (!faults.empty()) {
    out << "\nLost requests\n";
    for (const auto& f : faults) out << "  " << f << "\n";
  }
  return lost;
}

void Ledger::WriteTable(std::ostream& out) const {
  std::lock_guard lock(mu_);
  // The column names must keep the order and number of the fields formatted below.
  out << "id\tsent_s\tdeadline_s\tfirst_client\tresends\tfirst_resend_s\tanswers_s\tbroker_answers_s\t"
         "answered_by\tfirst_answer_copy\tfirst_send_answered\tgood\n";
  // An empty list becomes a dash so that the column is never blank. A dash under answers_s also
  // marks the rows whose copy 0 and "no" mean unanswered, not a bad answer.
  auto times = [&](const std::vector<Clock::time_point>& list) {
    std::string text;
    for (const auto t : list) text += (text.empty() ? "" : ",") + fmt::format("{:.2f}", secondsOf(t));
    return text.empty() ? std::string("-") : text;
  };
  for (const auto& [id, r] : requests_) {
    out << fmt::format("{}\t{:.2f}\t{:.2f}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", id, secondsOf(r.sent),
                       secondsOf(r.deadline), r.firstClient, r.resends,
                       r.firstResend ? fmt::format("{:.2f}", secondsOf(*r.firstResend)) : "-",
                       times(r.answers), times(r.brokerAnswers), r.answeredBy.empty() ? "-" : r.answeredBy,
                       r.firstAnswerCopy, r.firstCopyAnswered ? "yes" : "no",
                       r.firstAnswerGood ? "yes" : "no");
  }
}

}  // namespace halvern::reliability
