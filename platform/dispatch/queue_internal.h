// What the two runtimes and the primitives built on queues (timers, semaphores, groups, operation
// queues) share. Not for use outside platform/dispatch.
//
// Every queue of either runtime derives from QueueBase. While a queue runs work on a thread, a
// CurrentQueueScope on that thread's stack names it; the scopes form a chain (a sync from one queue
// onto another pushes the second on top of the first), which answers isCurrent(),
// currentQueueLabel() and the "sync onto the current queue" check.
#ifndef PLATFORM_DISPATCH_QUEUE_INTERNAL_H_
#define PLATFORM_DISPATCH_QUEUE_INTERNAL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runtime.h"

namespace platform::dispatch::internal {

// Identifies one scheduled due time: ordered by time, ties by submission.
struct DueKey {
  MonotonicTime due;
  uint64_t seq = 0;
  bool operator<(const DueKey& other) const {
    return due != other.due ? due < other.due : seq < other.seq;
  }
  bool operator==(const DueKey& other) const { return due == other.due && seq == other.seq; }
};

// The timer side of a runtime: calls `fire` once its clock reaches a due time. `fire` runs on the
// runtime's timer context (the timer thread, or inside ManualRuntime::advance) and must only hand
// work on to a queue. After the runtime is gone, scheduling is accepted and nothing ever fires.
class DueScheduler {
 public:
  virtual ~DueScheduler() = default;
  virtual std::shared_ptr<Clock> dueClock() const = 0;
  virtual DueKey scheduleDue(MonotonicTime due, Work fire) = 0;
  // False when the key had already fired or was cancelled.
  virtual bool cancelDue(const DueKey& key) = 0;
};

class QueueBase : public Queue, public std::enable_shared_from_this<QueueBase> {
 public:
  QueueBase(std::string label, bool serial, bool main);

  const std::string& label() const final { return label_; }
  bool isSerial() const final { return serial_; }
  bool isCurrent() const final;

  bool isMain() const { return main_; }
  virtual std::shared_ptr<DueScheduler> dueScheduler() const = 0;
  // See nothingQueuedBehindCurrentItem (queue_position.h): false where the runtime cannot tell.
  virtual bool nothingQueuedBehindCurrentItem() const { return false; }

 protected:
  void postAfter(Duration delay, Work work, ItemLabel label) final;

 private:
  const std::string label_;
  const bool serial_;
  const bool main_;
};

// Names `queue` as the one the calling thread runs on, for the life of the scope.
class CurrentQueueScope {
 public:
  explicit CurrentQueueScope(const QueueBase* queue);
  ~CurrentQueueScope();
  CurrentQueueScope(const CurrentQueueScope&) = delete;
  CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;

 private:
  const QueueBase* queue_;
  const CurrentQueueScope* outer_;
  friend const QueueBase* innermostQueue();
  friend bool onQueue(const QueueBase* queue);
  friend bool onMainQueue();
};

const QueueBase* innermostQueue();
bool onQueue(const QueueBase* queue);
bool onMainQueue();
// Marks the calling thread as the one running a main loop, for isMainThread().
class MainLoopScope {
 public:
  MainLoopScope();
  ~MainLoopScope();

 private:
  bool outer_;
};
bool inMainLoop();

// Runs one work item. An exception escaping it ends the process, as on the platform.
void runWork(const Work& work) noexcept;
// The processor-time reading an observed item ended with, kept by a serial queue's drain for the
// next item it runs: the two run one after the other on one thread, with nothing between them but
// the drain's own steps (releasing the first's work, the observer's call, taking the next batch),
// so the one reading stands for the end of the one and the start of the other. A drain starts
// with none: what its thread did before (other queues' items) is no item of this queue's.
struct ItemReading {
  bool taken = false;
  Duration cpu{0};
};
// Runs one item of `queue`, as runWork, telling the item observer of it (queue.h) when one is set.
// Called inside the item's CurrentQueueScope. With `chain`, a reading it holds is the item's start
// and the item's end reading is left in it (see ItemReading).
void runObservedItem(const QueueBase& queue, const Work& work, ItemLabel label,
                     ItemReading* chain = nullptr) noexcept;
inline void runItem(const QueueBase& queue, const Work& work, ItemLabel label,
                    ItemReading* chain = nullptr) noexcept {
  if (g_items_observed.load(std::memory_order_relaxed)) {
    runObservedItem(queue, work, label, chain);
  } else {
    if (chain != nullptr) chain->taken = false;
    runWork(work);
  }
}

// Prints "dispatch: <message>" and aborts.
[[noreturn]] void fatal(const std::string& message);
// The check every serial queue's sync makes first.
void checkNotSyncOntoCurrent(const QueueBase& queue);

// The queue behind a QueuePtr; aborts naming `user` when it is not one of ours.
QueueBase& queueBase(const QueuePtr& queue, const char* user);

// Labels of the main queue and of the global queues, the same in both runtimes.
inline constexpr char kMainQueueLabel[] = "main";
std::string globalQueueLabel(QoS qos);
int qosIndex(QoS qos);  // 0 (user interactive) to 4 (background)
inline constexpr int kQoSCount = 5;

// The runtime installed as current, without creating the default one.
std::shared_ptr<Runtime> installedRuntime();

// Blocks until `condition()` holds, with `mu` held on entry, on return and whenever `condition` is
// called; whoever changes what it reads signals `changed`. On the owner thread of an installed
// ManualRuntime it runs that runtime's work instead of blocking (ManualRuntime::runUntil); anywhere
// else it blocks, with `timeout` counted in real time. False when the timeout passed first.
//
// The primitives here wait on condition variables rather than Mutex::Await: a condition given to
// Await may be evaluated by the thread that releases the mutex, which the sanitizer build's
// annotations of Debian's Abseil do not order.
bool waitUntil(absl::Mutex& mu, absl::CondVar& changed, const std::function<bool()>& condition,
               std::optional<Duration> timeout) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu);
// Tells an installed ManualRuntime that something a wait may look at has changed.
void wakeWaiters();

}  // namespace platform::dispatch::internal

#endif  // PLATFORM_DISPATCH_QUEUE_INTERNAL_H_
