// The runtime behind the dispatch API: who runs the queues and which clock they use.
//
// ThreadedRuntime is the app's: serial queues run on worker threads, the global queues on a small
// pool, and the main queue on whichever thread calls runMainLoop(). ManualRuntime is the tests':
// nothing runs until the test asks, work runs on the test's thread in a defined order (submission
// order across all queues), and delayed work and timers fire only when the test advances the
// ManualClock. Both sit behind the same Queue API, so code under test cannot tell them apart.
#ifndef PLATFORM_DISPATCH_RUNTIME_H_
#define PLATFORM_DISPATCH_RUNTIME_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"

namespace platform::dispatch {

class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual QueuePtr mainQueue() = 0;
  virtual QueuePtr globalQueue(QoS qos) = 0;
  virtual QueuePtr makeSerialQueue(std::string label, QoS qos) = 0;
  virtual QueuePtr makeConcurrentQueue(std::string label, QoS qos) = 0;
  virtual std::shared_ptr<Clock> clock() = 0;

  // The runtime the free functions of queue.h use. A ThreadedRuntime on the system clock is created
  // on first use unless one was installed.
  static std::shared_ptr<Runtime> current();
  static void setCurrent(std::shared_ptr<Runtime> runtime);
};

// Threads: serial and concurrent queues share one pool that grows when every thread is busy (so
// work that blocks does not starve the rest), up to a cap; one timer thread waits for the earliest
// due time on the runtime's clock and hands due work to its queue. Destruction discards work that
// has not started, waits for running work, and joins every thread. When the last owner lets go on
// one of the runtime's own threads (work holding Runtime::current() while the installer drops
// it), the same happens on a thread of its own once that work returns.
class ThreadedRuntime : public Runtime {
 public:
  explicit ThreadedRuntime(std::shared_ptr<Clock> clock = Clock::system());
  ~ThreadedRuntime() override;
  QueuePtr mainQueue() override;
  QueuePtr globalQueue(QoS qos) override;
  QueuePtr makeSerialQueue(std::string label, QoS qos) override;
  QueuePtr makeConcurrentQueue(std::string label, QoS qos) override;
  std::shared_ptr<Clock> clock() override;

  // Runs the main queue on the calling thread until stopMainLoop() is called. Items of the main
  // queue run one at a time; a stop takes effect between two items, and what is still queued stays
  // for the next runMainLoop(). A stop requested while no loop runs ends the next loop at once.
  void runMainLoop();
  // Safe from any thread, including from work on the main queue.
  void stopMainLoop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Order: every item of every queue takes a number when it is submitted, and the runtime runs the
// lowest-numbered item whose queue is free. A serial queue is busy while one of its items or a sync
// onto it is on the stack (a wait inside work pumps other work, see runUntil), and its items are
// then passed over until it is free again. Concurrent queues are never busy.
//
// sync onto a serial queue first runs that queue's items submitted before the sync (only those, in
// order), then the work, on the calling thread; items of other queues stay where they are.
//
// Delayed work and timers are due at a monotonic time; they move to their queue only inside
// advance() (or a wait, see runUntil), in due order with ties in submission order, and run with the
// clock reading exactly their due time.
//
// Threads: work runs only on the thread that created the runtime (the owner), inside runOne(),
// runUntilIdle(), advance(), runUntil() or a sync. Other threads (a library's own threads, say) may
// submit work at any time; a sync from another thread waits until the owner has run it.
class ManualRuntime : public Runtime {
 public:
  explicit ManualRuntime(std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>());
  ~ManualRuntime() override;
  QueuePtr mainQueue() override;
  QueuePtr globalQueue(QoS qos) override;
  QueuePtr makeSerialQueue(std::string label, QoS qos) override;
  QueuePtr makeConcurrentQueue(std::string label, QoS qos) override;
  std::shared_ptr<Clock> clock() override;
  const std::shared_ptr<ManualClock>& manualClock() const;

  // Runs the oldest ready item of any queue. False when nothing is ready.
  bool runOne();
  // Runs ready work (including work that work submits) until none is left; time does not move.
  // Returns how many items ran.
  size_t runUntilIdle();
  // Moves the clock forward by `d`, stopping at each due time on the way to run what fell due
  // (timers and delayed work, in due order) and everything ready after it. Work already ready runs
  // first, at the current time; advance(Duration(0)) fires what is due now.
  void advance(Duration d);
  // Items ready to run now, and delayed items still waiting.
  size_t pendingCount() const;
  size_t delayedCount() const;

  // Runs work until `done()` is true: ready work first; when none is ready, the clock moves to the
  // next due time (never beyond `timeout`, when given) and what fell due runs. Returns true once
  // `done()` holds; false when `timeout` passed on the clock first (the clock then reads the end of
  // the timeout). With no timeout and nothing left to run or fire, it waits up to the foreign-work
  // limit in real time for another thread to submit work or wake it, then aborts with a message:
  // such a wait would never end. Semaphore, Group and OperationQueue waits on the owner thread go
  // through here.
  bool runUntil(const std::function<bool()>& done, std::optional<Duration> timeout = std::nullopt);
  // Runs ready work until `done()` is true, waiting for other threads (a network reply) when none
  // is ready; the clock never moves, so delayed work stays where it is. A wait that nothing but
  // due work could end aborts as runUntil's does.
  bool runUntilOtherThreads(const std::function<bool()>& done);
  // Real time an untimed wait gives other threads before it is declared stuck (10 s by default).
  void setForeignWaitLimit(Duration limit);
  // Wakes the owner thread out of a wait for other threads (see runUntil). Semaphores and groups
  // call it when they are signalled.
  void wakeWaiters();
  // True on the thread that created the runtime.
  bool isOwnerThread() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Installs a runtime for the life of a scope (a test), restoring the previous one after.
class ScopedRuntime {
 public:
  explicit ScopedRuntime(std::shared_ptr<Runtime> runtime);
  ~ScopedRuntime();
  ScopedRuntime(const ScopedRuntime&) = delete;
  ScopedRuntime& operator=(const ScopedRuntime&) = delete;

 private:
  std::shared_ptr<Runtime> previous_;
};

}  // namespace platform::dispatch

#endif  // PLATFORM_DISPATCH_RUNTIME_H_
