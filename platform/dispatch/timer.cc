/*
 * Implements Timer with every mutable field in a shared State under one mutex. Arming bumps the
 * generation, sets the deadline and registers a due callback with the queue's scheduler. That
 * callback holds only a weak pointer, checks the generation, plans the next repeating deadline and
 * posts at most one firing to the queue. The firing checks the generation again under the lock
 * just before calling the handler, so a cancel or re-arm that returned earlier stops it.
 */
#include "platform/dispatch/timer.h"

#include <algorithm>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/queue_internal.h"

namespace platform::dispatch {

// Each arming has a generation; a due time or a queued firing of an older generation does nothing.
struct Timer::State : std::enable_shared_from_this<Timer::State> {
  // The handler sits behind a shared pointer so fire() can copy it under the lock and call it
  // unlocked while setHandler swaps it.
  State(QueuePtr q, std::shared_ptr<internal::DueScheduler> s, Work h, ItemLabel l)
      : queue(std::move(q)),
        scheduler(std::move(s)),
        label(l),
        handler(std::make_shared<Work>(std::move(h))) {}

  void arm(Duration delay, Duration every) {
    absl::MutexLock lock(&mu);
    disarmLocked();
    armed = true;
    interval = every;
    // A negative delay is clamped, so scheduleOnce(-3s) is due now, just like a delay of zero.
    deadline = scheduler->dueClock()->monotonicNow() + std::max(delay, Duration::zero());
    scheduleLocked();
  }

  void disarmLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    ++generation;
    armed = false;
    // Cleared so a new arming can post its own firing while a stale one still waits; the stale one
    // returns on the generation check.
    firing_queued = false;
    if (key) scheduler->cancelDue(*key);
    key.reset();
  }

  void scheduleLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    key = scheduler->scheduleDue(deadline,
                                 [weak = weak_from_this(), gen = generation] { onDue(weak, gen); });
  }

  // On the runtime's timer context: hand a firing to the queue and, when repeating, plan the next.
  static void onDue(const std::weak_ptr<State>& weak, uint64_t gen) {
    std::shared_ptr<State> self = weak.lock();
    if (!self) return;
    {
      absl::MutexLock lock(&self->mu);
      if (gen != self->generation || !self->armed) return;
      self->key.reset();
      if (self->interval > Duration::zero()) {
        MonotonicTime now = self->scheduler->dueClock()->monotonicNow();
        MonotonicTime next = self->deadline + self->interval;
        // Skips missed periods and stays on the grid. With deadline 1s, interval 2s and now 8s,
        // next starts at 3s and becomes 3 + ((8-3)/2 + 1) * 2 = 9s, always strictly after now.
        if (next <= now) next += ((now - next) / self->interval + 1) * self->interval;
        self->deadline = next;
        self->scheduleLocked();
      }
      // A firing still waiting on the queue absorbs this period; the deadline has already moved
      // on.
      if (self->firing_queued) return;
      self->firing_queued = true;
    }
    // Posted outside the lock; the strong capture keeps State alive until the item runs, even
    // after the Timer is gone.
    self->queue->async([self, gen] { self->fire(gen); }, self->label);
  }

  // On the queue.
  void fire(uint64_t gen) {
    std::shared_ptr<const Work> run;
    {
      absl::MutexLock lock(&mu);
      if (gen != generation || !armed) return;
      firing_queued = false;
      // A one-shot disarms as its firing starts, so isArmed turns false then and a handler may
      // re-arm it.
      if (interval == Duration::zero()) armed = false;
      run = handler;
    }
    if (*run) (*run)();
  }

  const QueuePtr queue;
  const std::shared_ptr<internal::DueScheduler> scheduler;
  const ItemLabel label;
  mutable absl::Mutex mu;
  std::shared_ptr<const Work> handler ABSL_GUARDED_BY(mu);
  uint64_t generation ABSL_GUARDED_BY(mu) = 0;
  bool armed ABSL_GUARDED_BY(mu) = false;
  bool firing_queued ABSL_GUARDED_BY(mu) = false;
  MonotonicTime deadline ABSL_GUARDED_BY(mu);
  Duration interval ABSL_GUARDED_BY(mu) = Duration::zero();
  std::optional<internal::DueKey> key ABSL_GUARDED_BY(mu);
};

Timer::Timer(QueuePtr queue, Work handler, ItemLabel label) {
  std::shared_ptr<internal::DueScheduler> scheduler =
      internal::queueBase(queue, "Timer").dueScheduler();
  state_ =
      std::make_shared<State>(std::move(queue), std::move(scheduler), std::move(handler), label);
}

// Needed because a queued firing keeps State alive; cancelling bumps the generation so that firing
// does nothing.
Timer::~Timer() { cancel(); }

void Timer::setHandler(Work handler) {
  auto shared = std::make_shared<const Work>(std::move(handler));
  absl::MutexLock lock(&state_->mu);
  state_->handler = std::move(shared);
}

void Timer::scheduleOnce(Duration delay) { state_->arm(delay, Duration::zero()); }

void Timer::scheduleRepeating(Duration delay, Duration interval) {
  if (interval <= Duration::zero()) {
    internal::fatal("Timer::scheduleRepeating needs a positive interval");
  }
  state_->arm(delay, interval);
}

void Timer::cancel() {
  absl::MutexLock lock(&state_->mu);
  state_->disarmLocked();
}

bool Timer::isArmed() const {
  absl::MutexLock lock(&state_->mu);
  return state_->armed;
}

std::optional<MonotonicTime> Timer::nextFireTime() const {
  absl::MutexLock lock(&state_->mu);
  if (!state_->armed) return std::nullopt;
  return state_->deadline;
}

const QueuePtr& Timer::queue() const { return state_->queue; }

}  // namespace platform::dispatch
