// APMScheduler owns the measurement controller's worker queue: the one serial queue on which all
// state of the measurement core is read and written. Work items carry a block identifier ("class
// name:number", e.g. "APMMeasurement:618") that appears in log lines and names the queue's item
// for an item observer (platform/dispatch/queue.h). An exception thrown by
// one item is logged and swallowed so that later items still run.
#ifndef MEASUREMENT_FOUNDATION_SCHEDULER_H_
#define MEASUREMENT_FOUNDATION_SCHEDULER_H_

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "absl/synchronization/mutex.h"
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

  // A hold keeps the worker's other work waiting while one piece of work goes on over several
  // turns (the start reading its stored configuration): from holdOtherWork() until
  // endHold(), every block scheduled here with scheduleOnWorkerQueueBlockID, and every one already
  // queued, is kept when its turn comes and runs after the hold, in the order it came, each in a
  // turn of its own; only blocks scheduled with scheduleHeldWorkBlockID run meanwhile. Both calls
  // are made on the worker queue. Blocks handed to the queue itself and synchronous blocks are
  // not held.
  void holdOtherWork();
  void scheduleHeldWorkBlockID(std::string_view blockID, std::function<void()> block);
  void endHold();
  // While the kept blocks are being run (after endHold, until the last has run), keeps `block`
  // behind them and says so; false otherwise, `block` left to the caller. A batch's commit queued
  // by a kept event goes behind the other kept events, so that they share one commit: queued on
  // the queue itself it would come before the next kept block, and each kept event would commit
  // alone.
  bool keepBehindReleasedWork(std::string_view blockID, std::function<void()>& block);

  // Runs `block` once the worker turn that asks for it (a block scheduled here, not a sync) has
  // done the rest of its work: still in that turn when nothing waits on the worker queue behind it
  // then, else queued behind what waits. Asked for with work already waiting behind the turn, or
  // outside a turn, it is queued at once, as the queue's async does. A block the turn schedules
  // here after asking comes after it (what was asked for is queued first). A batch's commit opened
  // by an event handled alone thus costs no turn of its own.
  void runAtTurnEnd(std::function<void()> block);

  // Benchmarks and tests: called after each block scheduled here has run on the worker queue, with
  // its block identifier and the processor time its thread spent on it (a worker turn as the
  // library schedules it). Empty: none (the default).
  using TurnObserver = std::function<void(std::string_view blockID, platform::Duration cpu)>;
  static void setTurnObserverForTesting(TurnObserver observer);

  // False, with message 30001, on the main thread; true elsewhere. Callers only log through it.
  static bool checkOnBackgroundThreadWithMethodName(std::string_view methodName);

 private:
  // What a hold keeps; shared with the blocks on the queue, which may outlive the scheduler.
  struct Hold {
    absl::Mutex mu;
    bool on ABSL_GUARDED_BY(mu) = false;
    // The kept blocks are being run (endHold came).
    bool releasing ABSL_GUARDED_BY(mu) = false;
    std::deque<std::pair<std::string, std::function<void()>>> kept ABSL_GUARDED_BY(mu);
    // Keeps the block when the hold is on, or while what it kept has not all run yet.
    bool keep(std::string& blockID, std::function<void()>& block);
  };
  // Schedules `block` as a turn of its own, kept by `hold` while it is on (none: never kept).
  void schedule(std::string_view blockID, std::function<void()> block, std::shared_ptr<Hold> hold);
  // Queues what the running turn asked to run at its end (runAtTurnEnd), in the order asked.
  void queueTurnEndWork();
  // Runs the kept blocks, one a turn, and ends the hold after the last.
  static void runKept(std::weak_ptr<platform::dispatch::Queue> queue, std::shared_ptr<Hold> hold);

  platform::dispatch::QueuePtr workerQueue_;
  std::shared_ptr<Hold> hold_ = std::make_shared<Hold>();
};

#endif  // MEASUREMENT_FOUNDATION_SCHEDULER_H_
