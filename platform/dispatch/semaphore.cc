/*
 * Every copy of a Semaphore shares one State, so its count and condition variable outlive any
 * single handle. signal raises the count under the mutex and then wakes waiters, and wait and
 * waitFor both go through waitUntilPositive, which leaves the blocking itself to
 * internal::waitUntil.
 */
#include "platform/dispatch/semaphore.h"

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/queue_internal.h"

namespace platform::dispatch {

struct Semaphore::State {
  explicit State(long initial) : count(initial) {}
  mutable absl::Mutex mu;
  absl::CondVar signalled;
  long count ABSL_GUARDED_BY(mu);
};

Semaphore::Semaphore(long initial) : state_(std::make_shared<State>(initial)) {}

void Semaphore::signal() {
  {
    absl::MutexLock lock(&state_->mu);
    ++state_->count;
    state_->signalled.Signal();
  }
  // Called after the lock is released; it also reaches a ManualRuntime owner thread that is
  // waiting for other threads (ManualRuntime::wakeWaiters).
  internal::wakeWaiters();
}

void Semaphore::wait() { waitUntilPositive(std::nullopt); }

bool Semaphore::waitFor(Duration timeout) { return waitUntilPositive(timeout); }

bool Semaphore::waitUntilPositive(std::optional<Duration> timeout) {
  State& s = *state_;
  absl::MutexLock lock(&s.mu);
  auto positive = [&s]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) { return s.count > 0; };
  // A timeout returns before the decrement, leaving the count unchanged.
  if (!internal::waitUntil(s.mu, s.signalled, positive, timeout)) return false;
  --s.count;
  return true;
}

bool Semaphore::tryWait() {
  absl::MutexLock lock(&state_->mu);
  if (state_->count <= 0) return false;
  --state_->count;
  return true;
}

long Semaphore::count() const {
  absl::MutexLock lock(&state_->mu);
  return state_->count;
}

}  // namespace platform::dispatch
