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
#include <memory>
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
  virtual std::shared_ptr<Clock> clock() = 0;

  // The runtime the free functions of queue.h use. A ThreadedRuntime on the system clock is created
  // on first use unless one was installed.
  static std::shared_ptr<Runtime> current();
  static void setCurrent(std::shared_ptr<Runtime> runtime);
};

class ThreadedRuntime : public Runtime {
 public:
  explicit ThreadedRuntime(std::shared_ptr<Clock> clock = Clock::system());
  ~ThreadedRuntime() override;
  QueuePtr mainQueue() override;
  QueuePtr globalQueue(QoS qos) override;
  QueuePtr makeSerialQueue(std::string label, QoS qos) override;
  std::shared_ptr<Clock> clock() override;

  // Runs the main queue on the calling thread until stopMainLoop() is called.
  void runMainLoop();
  void stopMainLoop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ManualRuntime : public Runtime {
 public:
  explicit ManualRuntime(std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>());
  ~ManualRuntime() override;
  QueuePtr mainQueue() override;
  QueuePtr globalQueue(QoS qos) override;
  QueuePtr makeSerialQueue(std::string label, QoS qos) override;
  std::shared_ptr<Clock> clock() override;
  const std::shared_ptr<ManualClock>& manualClock() const;

  // Runs the oldest ready item of any queue. False when nothing is ready.
  bool runOne();
  // Runs ready work (including work that work submits) until none is left; time does not move.
  // Returns how many items ran.
  size_t runUntilIdle();
  // Moves the clock forward by `d`, stopping at each due time on the way to run what fell due
  // (timers and delayed work, in due order) and everything ready after it.
  void advance(Duration d);
  // Items ready to run now, and delayed items still waiting.
  size_t pendingCount() const;
  size_t delayedCount() const;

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
