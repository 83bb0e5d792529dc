// The threads of the threaded runtime's queues. Not for use outside platform/dispatch.
//
// Tasks wait in one FIFO per quality of service and threads take from the highest class first. The
// pool keeps at least one idle thread for every waiting task (up to a cap), so a task that blocks
// (a semaphore wait, a sync onto a busy queue) never holds up a task queued behind it. Threads are
// kept once started.
//
// A hand-off at the end of an item: the last step of a serial queue's last item that only hands
// another queue work (the measurement library's entry queue handing an event to its worker, inside
// an ItemEndHandOff) queues it without waking a thread: the thread takes it itself when the item
// returns, a moment later. The rule the runtime keeps: a post goes without a wake only where
// nothing of the calling thread's can run before the handed work, that is, made by a pool thread,
// inside an ItemEndHandOff, by an item of the innermost queue (not inside a sync onto another),
// and that item the last of the batch its queue's drain took when the batch was all the queue
// held. Items queued after the batch was taken (by the item itself or by anyone) do not count at
// the hand-off: the drain takes them as its next batch and wakes a thread for every hand-off
// before it runs the first of them. Should the item block on the dispatch layer (a wait, a sync
// onto a busy queue) the threads are woken then too. An item that goes on after its hand-off
// outside the dispatch layer breaks the rule's premise: the hand-off is the item's last step.
// Every other post wakes a thread: one made by a thread of the app's own, or by an item of any
// queue that may go on computing or sleeping after it, never waits on what its caller does next.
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
  // The same, without waking a thread when the calling thread is at the last step (an
  // ItemEndHandOff) of its queue's last item (a LastItemScope, the innermost queue): the calling
  // thread takes the task once the item returns.
  void submitHandOff(QoS qos, Work task);
  // Wakes a thread for each task the calling thread queued without waking one. Called before the
  // calling thread blocks, and before a queue's drain runs more items.
  static void wakeForHandOffs();
  // True while the calling pool thread runs the last item `queue` held (a LastItemScope of it).
  static bool runsLastItemOf(const QueueBase* queue);

  // While one lives with a queue, the calling pool thread runs the last item `queue` holds; with
  // none, an item that is not the last.
  class LastItemScope {
   public:
    explicit LastItemScope(const QueueBase* queue);
    ~LastItemScope();
    LastItemScope(const LastItemScope&) = delete;
    LastItemScope& operator=(const LastItemScope&) = delete;

   private:
    const QueueBase* const outer_;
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
