// APMScheduler owns the measurement controller's worker queue: the one serial queue on which all
// state of the measurement core is read and written. Work items carry a block identifier ("class
// name:number", e.g. "APMMeasurement:618") that appears only in log lines. An exception thrown by
// one item is logged and swallowed so that later items still run.
#ifndef MEASUREMENT_FOUNDATION_SCHEDULER_H_
#define MEASUREMENT_FOUNDATION_SCHEDULER_H_

#include <functional>
#include <string>
#include <string_view>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"

class APMScheduler {
 public:
  // A serial queue of utility priority named `workerQueueLabel`.
  explicit APMScheduler(std::string_view workerQueueLabel);

  const platform::dispatch::QueuePtr& workerQueue() const { return workerQueue_; }

  // Runs `block` later on the worker queue. An empty block is refused (30005).
  void scheduleOnWorkerQueueBlockID(std::string_view blockID, std::function<void()> block);
  // Runs `block` on the worker queue and waits for it. An empty block is refused (30002); a block
  // that throws is logged (30003) and reported as failed (30004). Called on the worker queue itself
  // it runs the block in place instead of waiting on itself.
  void dispatchSyncOnWorkerQueueBlockID(std::string_view blockID, std::function<void()> block);

  // Benchmarks and tests: called after each block scheduled here has run on the worker queue, with
  // its block identifier and the processor time its thread spent on it (a worker turn as the
  // library schedules it). Empty: none (the default).
  using TurnObserver = std::function<void(std::string_view blockID, platform::Duration cpu)>;
  static void setTurnObserverForTesting(TurnObserver observer);

  // False, with message 30001, on the main thread; true elsewhere. Callers only log through it.
  static bool checkOnBackgroundThreadWithMethodName(std::string_view methodName);

 private:
  platform::dispatch::QueuePtr workerQueue_;
};

#endif  // MEASUREMENT_FOUNDATION_SCHEDULER_H_
