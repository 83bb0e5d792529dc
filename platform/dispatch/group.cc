#include "platform/dispatch/group.h"

#include <optional>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/queue_internal.h"

namespace platform::dispatch {

struct Group::State {
  void leave() {
    std::vector<std::pair<QueuePtr, Work>> ready;
    {
      absl::MutexLock lock(&mu);
      if (count == 0) internal::fatal("Group::leave() without a matching enter()");
      if (--count == 0) {
        ready.swap(notifications);
        emptied.SignalAll();
      }
    }
    for (auto& [queue, work] : ready) queue->async(std::move(work));
    internal::wakeWaiters();
  }

  mutable absl::Mutex mu;
  absl::CondVar emptied;
  long count ABSL_GUARDED_BY(mu) = 0;
  std::vector<std::pair<QueuePtr, Work>> notifications ABSL_GUARDED_BY(mu);
};

namespace {

// Leaves the group once: after the work ran, or when the work is destroyed without running.
class Membership {
 public:
  explicit Membership(std::shared_ptr<Group::State> state) : state_(std::move(state)) {}
  ~Membership() {
    if (state_) state_->leave();
  }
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

void Group::async(const QueuePtr& queue, Work work) {
  enter();
  auto membership = std::make_shared<Membership>(state_);
  queue->async([membership, work = std::move(work)] {
    work();
    membership->leave();
  });
}

void Group::notify(const QueuePtr& queue, Work work) {
  {
    absl::MutexLock lock(&state_->mu);
    if (state_->count > 0) {
      state_->notifications.emplace_back(queue, std::move(work));
      return;
    }
  }
  queue->async(std::move(work));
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
