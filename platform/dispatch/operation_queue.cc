/*
 * Implements OperationQueue on a shared State that holds the waiting operations, a running count,
 * the width and the suspension under one mutex. Each entry point changes that state under the
 * lock, then calls startReady, which takes operations from the front of the deque while suspension
 * and width allow and posts each to the concurrent dispatch queue after releasing the lock. Every
 * started operation carries an EndOfOperation whose finish or destructor calls finished once,
 * which lowers the count, signals waiters and starts the next. Posted operations hold the State by
 * shared pointer, so it outlives the OperationQueue while any remain.
 */
#include "platform/dispatch/operation_queue.h"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/queue_internal.h"

namespace platform::dispatch {

struct OperationQueue::State : std::enable_shared_from_this<OperationQueue::State> {
  State(std::string n, QueuePtr q) : name(std::move(n)), queue(std::move(q)) {}

  // Starts what the width and the suspension allow, in the order added.
  void startReady() {
    // Collected under the lock and posted after it, so queue->async never runs with mu held;
    // running counts each one before it is posted.
    std::vector<Work> starting;
    {
      absl::MutexLock lock(&mu);
      while (!suspended && running < max_running && !waiting.empty()) {
        starting.push_back(std::move(waiting.front()));
        waiting.pop_front();
        ++running;
      }
    }
    for (Work& operation : starting) {
      // If the runtime drops the block unrun, this object's destructor still ends the operation,
      // so running is not left raised and waiters are released.
      auto end = std::make_shared<EndOfOperation>(shared_from_this());
      queue->async([end, operation = std::move(operation)] {
        operation();
        end->finish();
      });
    }
  }

  void finished() {
    {
      absl::MutexLock lock(&mu);
      --running;
      changed.SignalAll();
    }
    // Called after mu is released because startReady takes it again; the freed slot can start the
    // next waiting operation.
    startReady();
    internal::wakeWaiters();
  }

  // Ends an operation once: after it ran, or when it is discarded unrun (its runtime went away).
  class EndOfOperation {
   public:
    explicit EndOfOperation(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~EndOfOperation() {
      if (state_) state_->finished();
    }
    // Clears state_ before calling finished, so the destructor that follows does nothing and the
    // operation ends only once.
    void finish() { std::exchange(state_, nullptr)->finished(); }

   private:
    std::shared_ptr<State> state_;
  };

  const std::string name;
  const QueuePtr queue;
  mutable absl::Mutex mu;
  absl::CondVar changed;  // signalled when an operation finishes
  std::deque<Work> waiting ABSL_GUARDED_BY(mu);
  int running ABSL_GUARDED_BY(mu) = 0;
  int max_running ABSL_GUARDED_BY(mu) = 1;
  bool suspended ABSL_GUARDED_BY(mu) = false;
};

OperationQueue::OperationQueue(std::string name, QoS qos) {
  QueuePtr queue = makeConcurrentQueue(name, qos);
  state_ = std::make_shared<State>(std::move(name), std::move(queue));
}

OperationQueue::~OperationQueue() {
  // Declared before the lock, so the discarded work and whatever it captured are destroyed after
  // mu is released.
  std::deque<Work> discarded;
  absl::MutexLock lock(&state_->mu);
  discarded.swap(state_->waiting);
  state_->changed.SignalAll();
}

void OperationQueue::cancelAllOperations() {
  std::deque<Work> discarded;
  absl::MutexLock lock(&state_->mu);
  discarded.swap(state_->waiting);
  state_->changed.SignalAll();
}

void OperationQueue::addOperation(Work operation) {
  {
    absl::MutexLock lock(&state_->mu);
    state_->waiting.push_back(std::move(operation));
  }
  state_->startReady();
}

void OperationQueue::addHandOff(Work operation) {
  bool queued = false;
  {
    absl::MutexLock lock(&state_->mu);
    // Any of these means the operation cannot start now, or would jump ahead of ones already
    // waiting, so it joins the deque.
    queued =
        state_->suspended || state_->running >= state_->max_running || !state_->waiting.empty();
    if (queued) {
      state_->waiting.push_back(std::move(operation));
    } else {
      ++state_->running;
    }
  }
  if (queued) {
    state_->startReady();
    return;
  }
  // Declared before runWork, so its destructor ends the operation after the work returns on this
  // thread; running was already raised under the lock.
  State::EndOfOperation end(state_);
  internal::runWork(operation);
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
  {
    absl::MutexLock lock(&state_->mu);
    // Example: 0 or -3 is stored as 1. A raised width lets startReady start more waiting
    // operations at once.
    state_->max_running = std::max(count, 1);
  }
  state_->startReady();
}

int OperationQueue::maxConcurrentOperationCount() const {
  absl::MutexLock lock(&state_->mu);
  return state_->max_running;
}

void OperationQueue::setSuspended(bool suspended) {
  {
    absl::MutexLock lock(&state_->mu);
    state_->suspended = suspended;
  }
  if (!suspended) state_->startReady();
}

bool OperationQueue::isSuspended() const {
  absl::MutexLock lock(&state_->mu);
  return state_->suspended;
}

size_t OperationQueue::operationCount() const {
  absl::MutexLock lock(&state_->mu);
  return state_->waiting.size() + static_cast<size_t>(state_->running);
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  // Operations run on the underlying concurrent queue, so this is true inside one of them, where
  // the wait would need that operation to finish first.
  if (state_->queue->isCurrent()) {
    internal::fatal("waitUntilAllOperationsAreFinished() called from an operation of \"" +
                    state_->name + "\" would wait for itself");
  }
  State& s = *state_;
  absl::MutexLock lock(&s.mu);
  auto finished = [&s]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s.mu) {
    return s.running == 0 && s.waiting.empty();
  };
  internal::waitUntil(s.mu, s.changed, finished, std::nullopt);
}

const std::string& OperationQueue::name() const { return state_->name; }
const QueuePtr& OperationQueue::underlyingQueue() const { return state_->queue; }

}  // namespace platform::dispatch
