// The threads of the threaded runtime's queues. Not for use outside platform/dispatch.
//
// Tasks wait in one FIFO per quality of service and threads take from the highest class first. The
// pool keeps at least one idle thread for every waiting task (up to a cap), so a task that blocks
// (a semaphore wait, a sync onto a busy queue) never holds up a task queued behind it. Threads are
// kept once started.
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
  // Lets running tasks finish, discards tasks that have not started and joins every thread.
  void stop();
  // True on one of this pool's threads.
  bool isPoolThread() const;
  size_t threadCount() const;

 private:
  void workerLoop();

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
