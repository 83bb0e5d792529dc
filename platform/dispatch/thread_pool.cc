// Invariants of the pool (each names the row that fails without it); the rule itself is stated in
// full in thread_pool.h:
// - The pool keeps an idle thread for every waiting task (up to its cap), so work that blocks never
//   holds up work queued behind it (ThreadedRuntimeTest.GlobalQueueRunsWorkSideBySide).
// - A post skips the wake only when made by a pool thread inside an ItemEndHandOff, by an item of
//   the innermost queue (not inside a sync onto another), that item the last of a batch that was
//   all its queue held; the calling thread then takes the task once the item returns
//   (ThreadedRuntimeTest.WorkHandedOnByAQueuesLastItemRunsOnTheSameThread).
// - Every other post wakes a thread: an item not at its end, an item's end inside a sync onto
//   another queue, an item with more queued behind it, items queued after the batch was taken, and
//   the app's own threads (ThreadedRuntimeTest.WorkPostedWhereItsCallerMayGoOnWakesAThread).
// - Work handed off by an item that then waits on the dispatch layer, or whose queue goes on with
//   a next batch, is woken for then
//   (ThreadedRuntimeTest.WorkHandedOnByALastItemRunsWhileTheItemWaitsOrItsQueueGoesOn).
#include "platform/dispatch/thread_pool.h"

#include <system_error>
#include <utility>

namespace platform::dispatch::internal {
namespace {
thread_local ThreadPool* t_pool = nullptr;
// The serial queue whose last item the calling pool thread runs (a LastItemScope), if any.
thread_local const QueueBase* t_last_item = nullptr;
// Inside an ItemEndHandOff: what is posted now is the item's last step.
thread_local bool t_item_end = false;
// Tasks this thread queued without waking a thread for them.
thread_local size_t t_handed_off = 0;
}  // namespace

ThreadPool::LastItemScope::LastItemScope(const QueueBase* queue) : outer_(t_last_item) {
  t_last_item = queue;
}

ThreadPool::LastItemScope::~LastItemScope() { t_last_item = outer_; }

ThreadPool::ThreadPool(size_t max_threads) : max_threads_(max_threads < 1 ? 1 : max_threads) {}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::submit(QoS qos, Work task) { queue(qos, std::move(task), true); }

void ThreadPool::submitHandOff(QoS qos, Work task) {
  // Only the item's own last step, on the queue whose drain runs it: inside a sync onto another
  // queue the item goes on once the sync returns.
  const bool handedOff =
      t_pool == this && t_item_end && t_last_item != nullptr && t_last_item == innermostQueue();
  if (queue(qos, std::move(task), !handedOff) && handedOff) ++t_handed_off;
}

bool ThreadPool::queue(QoS qos, Work task, bool wake) {
  Work dropped;
  absl::MutexLock lock(&mu_);
  if (stopping_) {
    dropped = std::move(task);
    return false;
  }
  tasks_[qosIndex(qos)].push_back(std::move(task));
  ++queued_;
  if (wake) wakeLocked(1);
  return true;
}

void ThreadPool::wakeForHandOffs() {
  if (t_handed_off == 0 || t_pool == nullptr) return;
  absl::MutexLock lock(&t_pool->mu_);
  t_pool->wakeLocked(t_handed_off);
  t_handed_off = 0;
}

bool ThreadPool::runsLastItemOf(const QueueBase* queue) {
  return queue != nullptr && t_last_item == queue;
}

void ThreadPool::wakeLocked(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    work_.Signal();
    if (queued_ > idle_ && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { workerLoop(); });
      } catch (const std::system_error& e) {
        // The task waits for a thread that is already running; with none at all it never would.
        if (threads_.empty()) fatal(std::string("cannot start a worker thread: ") + e.what());
      }
    }
  }
}

void ThreadPool::workerLoop() {
  t_pool = this;
  while (true) {
    Work task;
    {
      absl::MutexLock lock(&mu_);
      // What the last task handed off without waking anyone: this thread takes one queued task
      // itself, the others get a thread each.
      if (t_handed_off > 1) wakeLocked(t_handed_off - 1);
      t_handed_off = 0;
      ++idle_;
      while (!stopping_ && queued_ == 0) work_.Wait(&mu_);
      --idle_;
      if (stopping_) return;
      for (auto& tasks : tasks_) {
        if (tasks.empty()) continue;
        task = std::move(tasks.front());
        tasks.pop_front();
        break;
      }
      --queued_;
    }
    task();
  }
}

void ThreadPool::stop() {
  std::vector<std::thread> threads;
  std::array<std::deque<Work>, kQoSCount> tasks;
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
    work_.SignalAll();
    threads.swap(threads_);
    tasks.swap(tasks_);
    queued_ = 0;
  }
  for (std::thread& thread : threads) thread.join();
  // `tasks` is destroyed here, outside the lock: their captures may submit more, which is dropped.
}

bool ThreadPool::isPoolThread() const { return t_pool == this; }

size_t ThreadPool::threadCount() const {
  absl::MutexLock lock(&mu_);
  return threads_.size();
}

}  // namespace platform::dispatch::internal

namespace platform::dispatch {

ItemEndHandOff::ItemEndHandOff() : outer_(internal::t_item_end) { internal::t_item_end = true; }

ItemEndHandOff::~ItemEndHandOff() { internal::t_item_end = outer_; }

}  // namespace platform::dispatch
