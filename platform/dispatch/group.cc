/*
 * Groups pieces of work so that a caller can wait until all have finished, or queue work to run
 * once they have. Every Group copy shares one State, which holds a mutex-guarded count and the
 * notifications parked while the count is above zero. enter() raises the count and State::leave()
 * lowers it. When the count reaches zero, leave() wakes the waiters and posts each parked
 * notification to its queue. async() ties each piece to a Membership, which leaves exactly once.
 */
#include "platform/dispatch/group.h"

#include <optional>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/queue_internal.h"

namespace platform::dispatch {

struct Group::State {
  struct Notification {
    QueuePtr queue;
    Work work;
    ItemLabel label;
  };

  void leave() {
    std::vector<Notification> ready;
    {
      absl::MutexLock lock(&mu);
      if (count == 0) internal::fatal("Group::leave() without a matching enter()");
      if (--count == 0) {
        // Parked notifications are taken out under the lock but posted after it is released, so a
        // queue's async never runs while mu is held.
        ready.swap(notifications);
        emptied.SignalAll();
      }
    }
    for (Notification& n : ready) n.queue->async(std::move(n.work), n.label);
    internal::wakeWaiters();
  }

  mutable absl::Mutex mu;
  absl::CondVar emptied;
  long count ABSL_GUARDED_BY(mu) = 0;
  std::vector<Notification> notifications ABSL_GUARDED_BY(mu);
};

namespace {

// Leaves the group once: after the work ran, or when the work is destroyed without running.
class Membership {
 public:
  explicit Membership(std::shared_ptr<Group::State> state) : state_(std::move(state)) {}
  ~Membership() {
    if (state_) state_->leave();
  }
  // Nulling state_ here stops the destructor from leaving a second time.
  void leave() { std::exchange(state_, nullptr)->leave(); }

 private:
  std::shared_ptr<Group::State> state_;
};

}  // namespace

Group::Group() : state_(std::make_shared<State>()) {}

void Group::enter() {
  absl::MutexLock lock(&state_->mu);
  ++state_->count;
}

void Group::leave() { state_->leave(); }

void Group::async(const QueuePtr& queue, Work work, ItemLabel label) {
  enter();
  // Copies of the wrapper share this one Membership. If the work is destroyed without running, the
  // last copy's destructor still leaves.
  auto membership = std::make_shared<Membership>(state_);
  queue->async(
      [membership, work = std::move(work)] {
        work();
        membership->leave();
      },
      label);
}

void Group::notify(const QueuePtr& queue, Work work, ItemLabel label) {
  {
    absl::MutexLock lock(&state_->mu);
    // With the count already at zero, the notification skips parking and is posted at once below.
    if (state_->count > 0) {
      state_->notifications.push_back({queue, std::move(work), label});
      return;
    }
  }
  queue->async(std::move(work), label);
}

void Group::wait() { waitUntilEmpty(std::nullopt); }

bool Group::waitFor(Duration timeout) { return waitUntilEmpty(timeout); }

bool Group::waitUntilEmpty(std::optional<Duration> timeout) {
  State& s = *state_;
  absl::MutexLock lock(&s.mu);
  auto empty = [&s]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) { return s.count == 0; };
  return internal::waitUntil(s.mu, s.emptied, empty, timeout);
}

long Group::pending() const {
  absl::MutexLock lock(&state_->mu);
  return state_->count;
}

}  // namespace platform::dispatch
