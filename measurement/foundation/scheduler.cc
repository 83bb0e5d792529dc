// Invariants of the worker turns (each names the row that fails without it):
// - Work a turn asks to run at its end (a batch's commit) runs in that turn only while nothing
//   waits on the worker queue behind it, asked for and at the end; otherwise it is queued behind
//   what waits, before what the turn schedules after asking and before the kept work a hold
//   releases (SchedulerTest.WorkAskedForAtATurnsEndRunsInItOnlyWhileNothingWaitsBehindIt,
//   StartupTest.EventsKeptByTheStartShareOneCommit).
#include "measurement/foundation/scheduler.h"

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "measurement/foundation/monitor.h"
#include "platform/dispatch/queue_position.h"

namespace {

std::string withBlockID(std::string_view before, std::string_view blockID, std::string_view after) {
  std::string text(before);
  text.append(blockID);
  text.append(after);
  return text;
}

// The turn observer; read once per block, so a block never waits on a lock when none is set.
absl::Mutex g_observerMu;
std::shared_ptr<const APMScheduler::TurnObserver>& turnObserver()
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(g_observerMu) {
  static auto* observer = new std::shared_ptr<const APMScheduler::TurnObserver>();
  return *observer;
}
std::atomic<bool> g_observed{false};

// A worker turn running on this thread: what it asked to run at its end (runAtTurnEnd).
struct Turn {
  // The scheduler whose block the turn runs, compared only (none: a kept block's turn).
  const APMScheduler* owner = nullptr;
  platform::dispatch::QueuePtr queue;  // its worker queue, once something was asked for
  std::vector<std::function<void()>> atEnd;
};
thread_local Turn* t_turn = nullptr;

void runGuarded(const std::string& id, const std::function<void()>& block) {
  try {
    block();
  } catch (...) {
    APMLog(1, 30000, withBlockID("Exception on worker queue. Block ID=", id, ". Exception"),
           APMException::fromCurrentException());
  }
}

// One worker turn of `block`, the queue's item named after it: an exception logged, the work asked
// for at its end run in it or queued, the turn told to the observer.
void runTurn(const std::string& id, const std::function<void()>& block,
             const APMScheduler* owner = nullptr) {
  platform::dispatch::nameCurrentItem(id);
  std::shared_ptr<const APMScheduler::TurnObserver> observer;
  if (g_observed.load(std::memory_order_relaxed)) {
    absl::MutexLock lock(&g_observerMu);
    observer = turnObserver();
  }
  const std::shared_ptr<platform::Clock> clock =
      observer ? platform::dispatch::runtimeClock() : nullptr;
  const platform::Duration start = clock ? clock->threadCpuTime() : platform::Duration{0};
  Turn turn{owner, nullptr, {}};
  Turn* const outer = t_turn;
  t_turn = &turn;
  runGuarded(id, block);
  // Work the turn asked for at its end, which may ask for more: it runs here while nothing waits
  // behind the turn, else it is queued behind what does.
  while (!turn.atEnd.empty()) {
    std::vector<std::function<void()>> atEnd = std::move(turn.atEnd);
    turn.atEnd.clear();
    const bool last = platform::dispatch::nothingQueuedBehindCurrentItem(*turn.queue);
    for (std::function<void()>& work : atEnd) {
      if (last) {
        runGuarded(id, work);
      } else {
        turn.queue->async(std::move(work));
      }
    }
  }
  t_turn = outer;
  if (observer) (*observer)(id, clock->threadCpuTime() - start);
}

// Queues, in order, what the running turn of `owner` asked to run at its end.
void queueAskedWork(const APMScheduler* owner) {
  Turn* turn = t_turn;
  if (turn == nullptr || turn->owner != owner || turn->atEnd.empty()) return;
  std::vector<std::function<void()>> atEnd = std::move(turn->atEnd);
  turn->atEnd.clear();
  for (std::function<void()>& work : atEnd) turn->queue->async(std::move(work));
}

}  // namespace

void APMScheduler::setTurnObserverForTesting(TurnObserver observer) {
  absl::MutexLock lock(&g_observerMu);
  g_observed = static_cast<bool>(observer);
  turnObserver() = observer ? std::make_shared<const TurnObserver>(std::move(observer)) : nullptr;
}

APMScheduler::APMScheduler(std::string_view workerQueueLabel)
    : workerQueue_(platform::dispatch::makeSerialQueue(std::string(workerQueueLabel),
                                                       platform::dispatch::QoS::kUtility)) {}

void APMScheduler::scheduleOnWorkerQueueBlockID(std::string_view blockID,
                                                std::function<void()> block) {
  schedule(blockID, std::move(block), hold_);
}

void APMScheduler::schedule(std::string_view blockID, std::function<void()> block,
                            std::shared_ptr<Hold> hold) {
  if (!block) {
    APMLog(1, 30005,
           withBlockID("Nil block dispatched asynchronously on worker queue. Block ID=", blockID,
                       "."));
    return;
  }
  // What the running turn asked to run at its end comes before what it schedules after asking.
  queueTurnEndWork();
  workerQueue_->async([hold = std::move(hold), id = std::string(blockID), block = std::move(block),
                       owner = this]() mutable {
    if (hold && hold->keep(id, block)) return;
    runTurn(id, block, owner);
  });
}

void APMScheduler::queueTurnEndWork() { queueAskedWork(this); }

void APMScheduler::runAtTurnEnd(std::function<void()> block) {
  if (!block) return;
  Turn* turn = t_turn;
  if (turn != nullptr && turn->owner == this &&
      platform::dispatch::nothingQueuedBehindCurrentItem(*workerQueue_)) {
    turn->queue = workerQueue_;
    turn->atEnd.push_back(std::move(block));
    return;
  }
  queueTurnEndWork();
  workerQueue_->async(std::move(block));
}

bool APMScheduler::Hold::keep(std::string& blockID, std::function<void()>& block) {
  absl::MutexLock lock(&mu);
  if (!on) return false;
  kept.emplace_back(std::move(blockID), std::move(block));
  return true;
}

void APMScheduler::holdOtherWork() {
  absl::MutexLock lock(&hold_->mu);
  hold_->on = true;
}

void APMScheduler::scheduleHeldWorkBlockID(std::string_view blockID, std::function<void()> block) {
  schedule(blockID, std::move(block), nullptr);
}

void APMScheduler::endHold() {
  {
    absl::MutexLock lock(&hold_->mu);
    if (hold_->kept.empty()) {
      hold_->on = false;
      return;
    }
  }
  {
    absl::MutexLock lock(&hold_->mu);
    hold_->releasing = true;
  }
  // What was kept runs first: until the last of it has run, whatever comes after it is kept
  // behind it. What the running turn asked to run at its end (the start's batch commit) comes
  // before it, as it would had it been queued when asked for.
  queueTurnEndWork();
  runKept(workerQueue_, hold_);
}

bool APMScheduler::keepBehindReleasedWork(std::string_view blockID, std::function<void()>& block) {
  absl::MutexLock lock(&hold_->mu);
  if (!hold_->releasing) return false;
  hold_->kept.emplace_back(std::string(blockID), std::move(block));
  return true;
}

void APMScheduler::runKept(std::weak_ptr<platform::dispatch::Queue> queue,
                           std::shared_ptr<Hold> hold) {
  std::shared_ptr<platform::dispatch::Queue> strong = queue.lock();
  if (strong == nullptr) return;
  strong->async([queue = std::move(queue), hold = std::move(hold)] {
    std::pair<std::string, std::function<void()>> next;
    {
      absl::MutexLock lock(&hold->mu);
      if (hold->kept.empty()) {
        hold->releasing = false;
        return;
      }
      next = std::move(hold->kept.front());
      hold->kept.pop_front();
    }
    runTurn(next.first, next.second);
    next.second = nullptr;
    {
      absl::MutexLock lock(&hold->mu);
      if (hold->kept.empty()) {
        hold->on = false;
        hold->releasing = false;
        return;
      }
    }
    runKept(queue, hold);
  });
}

void APMScheduler::dispatchSyncOnWorkerQueueBlockID(std::string_view blockID,
                                                    std::function<void()> block) {
  if (!block) {
    APMLog(
        1, 30002,
        withBlockID("Nil block dispatched synchronously on worker queue. Block ID=", blockID, "."));
    return;
  }
  bool completed = false;
  auto wrapper = [&] {
    try {
      block();
      completed = true;
    } catch (...) {
      APMLog(1, 30003,
             withBlockID("Exception on worker queue when processing sync block. Block ID=", blockID,
                         ". Exception"),
             APMException::fromCurrentException());
    }
  };
  if (workerQueue_->isCurrent()) {
    wrapper();
  } else {
    workerQueue_->sync([&] {
      platform::dispatch::nameCurrentItem(blockID);
      wrapper();
    });
  }
  if (!completed) {
    APMLog(4, 30004, withBlockID("Synchronous task failed. Block ID=", blockID, ""));
  }
}

bool APMScheduler::checkOnBackgroundThreadWithMethodName(std::string_view methodName) {
  if (!platform::dispatch::isMainThread()) return true;
  std::string_view name = methodName.empty() ? "<empty method name>" : methodName;
  APMLog(1, 30001, withBlockID("Method ", name, " should execute on background thread"));
  return false;
}
