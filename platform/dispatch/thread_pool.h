// The threads of the threaded runtime's queues. Not for use outside platform/dispatch.
//
// Tasks wait in one FIFO per quality of service and threads take from the highest class first. The
// pool keeps at least one idle thread for every waiting task (up to a cap), so a task that blocks
// (a semaphore wait, a sync onto a busy queue) never holds up a task queued behind it. Threads are
// kept once started.
//
// A hand-off at the end of work: a serial queue's last item that hands a queue work (the entry
// object's block handing an event to the worker) is about to give its thread back, so the task it
// queues wakes no other thread: the thread takes it itself when the item returns. Should the item
// block on the dispatch layer instead (a wait, a sync onto a busy queue) or its queue be given
// more items, the threads are woken then, so a task queued this way never waits on the item past
// its return or its first wait.
#ifndef PLATFORM_DISPATCH_THREAD_POOL_H_
#define PLATFORM_DISPATCH_THREAD_POOL_H_

#include <array>
#include <cstddef>
#include <deque>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/queue_internal.h"

namespace platform::dispatch::internal {

class ThreadPool {
 public:
  explicit ThreadPool(size_t max_threads);
  ~ThreadPool();  // stops
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `task` (dropped once the pool is stopping).
  void submit(QoS qos, Work task);
  // The same, without waking a thread when the calling thread runs its queue's last item (in a
  // LastItemScope): the calling thread takes the task once the item returns.
  void submitHandOff(QoS qos, Work task);
  // Wakes a thread for each task the calling thread queued without waking one. Called before the
  // calling thread blocks, and before a queue's drain runs more items.
  static void wakeForHandOffs();

  // While one lives, the calling pool thread runs the last item its queue holds.
  class LastItemScope {
   public:
    explicit LastItemScope(bool last);
    ~LastItemScope();
    LastItemScope(const LastItemScope&) = delete;
    LastItemScope& operator=(const LastItemScope&) = delete;

   private:
    const bool outer_;
  };
  // Lets running tasks finish, discards tasks that have not started and joins every thread.
  void stop();
  // True on one of this pool's threads.
  bool isPoolThread() const;
  size_t threadCount() const;

 private:
  void workerLoop();
  // Queues `task`, waking a thread for it when `wake`; false once the pool is stopping.
  bool queue(QoS qos, Work task, bool wake);
  // Wakes (or starts) a thread for each of `count` queued tasks.
  void wakeLocked(size_t count) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const size_t max_threads_;
  mutable absl::Mutex mu_;
  absl::CondVar work_;  // signalled when a task is queued or the pool stops
  std::array<std::deque<Work>, kQoSCount> tasks_ ABSL_GUARDED_BY(mu_);
  size_t queued_ ABSL_GUARDED_BY(mu_) = 0;
  size_t idle_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(mu_);
};

}  // namespace platform::dispatch::internal

#endif  // PLATFORM_DISPATCH_THREAD_POOL_H_
