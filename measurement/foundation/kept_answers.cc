/*
 * Holds the process-wide switches for keeping and checking answers, and the check's state: one
 * handler and a count of comparisons per place. The setter stores the handler and raises the
 * checked flag under the mutex. APMCompareKeptAnswer counts every comparison, equal or not. It
 * calls the handler with an escaped description only when the answers differ, and only after
 * releasing the mutex.
 */
#include "measurement/foundation/kept_answers.h"

#include <atomic>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"

namespace {
std::atomic<bool> gKeptAnswersEnabled{true};
std::atomic<bool> gKeptAnswersChecked{false};

struct Check {
  absl::Mutex mu;
  std::function<void(const std::string&)> handler ABSL_GUARDED_BY(mu);
  std::map<std::string, int64_t, std::less<>> comparisons ABSL_GUARDED_BY(mu);
};

Check& check() {
  // Allocated once and never destroyed, so a comparison made during static destruction still finds
  // it.
  static auto* check = new Check;
  return *check;
}
}  // namespace

bool APMKeptAnswersEnabled() { return gKeptAnswersEnabled.load(std::memory_order_relaxed); }

void APMSetKeptAnswersEnabledForTesting(bool enabled) {
  gKeptAnswersEnabled.store(enabled, std::memory_order_relaxed);
}

bool APMKeptAnswersChecked() { return gKeptAnswersChecked.load(std::memory_order_acquire); }

void APMSetKeptAnswersCheckForTesting(std::function<void(const std::string& difference)> handler) {
  Check& c = check();
  absl::MutexLock lock(&c.mu);
  // The release store pairs with the acquire load in APMKeptAnswersChecked.
  gKeptAnswersChecked.store(handler != nullptr, std::memory_order_release);
  c.handler = std::move(handler);
}

void APMCompareKeptAnswer(std::string_view where, std::string_view kept, std::string_view fresh) {
  std::function<void(const std::string&)> handler;
  {
    Check& c = check();
    absl::MutexLock lock(&c.mu);
    auto counted = c.comparisons.find(where);
    // Counted before the equality test, so matching answers count too; std::less<> lets find take
    // the string_view without building a string.
    if (counted == c.comparisons.end()) counted = c.comparisons.emplace(where, 0).first;
    ++counted->second;
    if (kept == fresh) return;
    handler = c.handler;
  }
  // Outside the lock: the handler may be a test's, which may check again.
  if (handler) {
    // Debian's Abseil has a string_view of its own.
    auto escaped = [](std::string_view bytes) {
      return absl::CHexEscape(absl::string_view(bytes.data(), bytes.size()));
    };
    handler(absl::StrCat(std::string(where), ": kept \"", escaped(kept), "\", afresh \"",
                         escaped(fresh), "\""));
  }
}

std::map<std::string, int64_t, std::less<>> APMKeptAnswerComparisonsForTesting() {
  Check& c = check();
  absl::MutexLock lock(&c.mu);
  return c.comparisons;
}
