// Dispatch queues: the only way the system runs work off the calling thread.
//
// A queue is serial (one item at a time, in submission order) or concurrent (the global queues).
// Queues come from the current Runtime (runtime.h): the threaded runtime runs them on real threads
// and the app's main loop drains the main queue; the manual runtime, for tests, runs nothing until
// the test drains it, and fires timers when the test advances its ManualClock. Once its runtime is
// destroyed, a queue drops what it is given (sync onto a serial queue included).
#ifndef PLATFORM_DISPATCH_QUEUE_H_
#define PLATFORM_DISPATCH_QUEUE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/dispatch/clock.h"

namespace platform::dispatch {

using Work = std::function<void()>;

// What an item observer (below) calls an item: where it was queued, the default of every call that
// queues work (the caller's source line), or a name the caller gives. A label costs nothing to
// carry: two words, its text made only when an observer asks.
class ItemLabel {
 public:
  // Where the caller is (the compilers' own builtins: both take them at the call site when they
  // are a default argument, as std::source_location would).
  static constexpr ItemLabel here(const char* file = __builtin_FILE(),
                                  uint_least32_t line = __builtin_LINE()) noexcept {
    return ItemLabel(file, line);
  }
  // A name that outlives the item (a literal).
  static constexpr ItemLabel named(const char* name) noexcept { return ItemLabel(name, 0); }

  // The name, or "path:line" with the path taken from the source tree's root.
  std::string text() const;

 private:
  constexpr ItemLabel(const char* text, uint_least32_t line) noexcept : text_(text), line_(line) {}

  const char* text_;
  uint_least32_t line_;  // 0: text_ is a name
};

// Quality of service of the global queues and of serial queues' targets.
enum class QoS { kUserInteractive, kUserInitiated, kDefault, kUtility, kBackground };

class Queue {
 public:
  virtual ~Queue() = default;

  // Runs `work` later on this queue. Never runs it inline. Work that throws ends the process.
  // `label` names the item for an item observer.
  void async(Work work, ItemLabel label = ItemLabel::here()) { post(std::move(work), label); }
  // Runs `work` on this queue and waits for it. Calling sync on the serial queue one is already
  // running on (directly or through a chain of syncs) would deadlock: it is a programming error and
  // aborts with a message naming the queue. On a concurrent queue it simply runs the work.
  void sync(Work work, ItemLabel label = ItemLabel::here()) { runSync(std::move(work), label); }
  // Runs `work` on this queue once `delay` has passed on the runtime's monotonic clock. A delay of
  // zero or less means "as soon as the timers are next looked at" (see ManualRuntime::advance).
  void asyncAfter(Duration delay, Work work, ItemLabel label = ItemLabel::here()) {
    postAfter(delay, std::move(work), label);
  }

  virtual const std::string& label() const = 0;
  virtual bool isSerial() const = 0;
  // True while the calling code runs on this queue (including inside a sync onto it).
  virtual bool isCurrent() const = 0;

 protected:
  virtual void post(Work work, ItemLabel label) = 0;
  virtual void runSync(Work work, ItemLabel label) = 0;
  virtual void postAfter(Duration delay, Work work, ItemLabel label) = 0;
};

using QueuePtr = std::shared_ptr<Queue>;

// Queues of the current runtime.
QueuePtr mainQueue();
QueuePtr globalQueue(QoS qos = QoS::kDefault);
QueuePtr makeSerialQueue(std::string label, QoS qos = QoS::kDefault);
// A concurrent queue of its own label; its work runs beside the global queue of the same QoS.
QueuePtr makeConcurrentQueue(std::string label, QoS qos = QoS::kDefault);
// The clock of the current runtime.
std::shared_ptr<Clock> runtimeClock();

// Wraps the last step of a serial queue's item that only hands work on to another queue, the item
// returning as soon as the post is made (the measurement library's entry queue handing an event
// to its worker). On the threaded runtime, work posted inside one by a queue's last item waits a
// moment for the item's own thread, which takes it once the item returns, instead of waking
// another. Without one every post wakes a thread: a caller may go on computing or sleeping for as
// long as it likes after posting, and what it posted does not wait for it.
class ItemEndHandOff {
 public:
  ItemEndHandOff();
  ~ItemEndHandOff();
  ItemEndHandOff(const ItemEndHandOff&) = delete;
  ItemEndHandOff& operator=(const ItemEndHandOff&) = delete;

 private:
  const bool outer_;
};

// Benchmarks and tests: told of every item any queue of any runtime runs, queued or sync, on the
// thread that ran it, right after it returned (still as its queue): the queue's label, the item's
// label (the name its work gave it with nameCurrentItem, else its ItemLabel's text) and the
// processor time its thread spent on it, read on its runtime's clock (Clock::threadCpuTime). The
// items one drain of a serial queue runs one after the other share readings: the end of one is
// the start of the next, whose time then also holds the drain's own steps between them (the
// first's work released, the observer's call, the next batch taken), so n items cost n + 1
// readings rather than 2n. An item run inside another (a sync onto a second queue) is told of on
// its own, and its time is also part of the outer one's. With `queue`, only the items of the queues
// of that label are timed and told of (the others cost a comparison of labels, no clock read).
// Empty: none (the default); with none, running an item costs one relaxed load more.
struct ItemRun {
  std::string_view queue;
  std::string_view label;
  Duration cpu;
};
using ItemObserver = std::function<void(const ItemRun& item)>;
void setItemObserverForTesting(ItemObserver observer, std::string queue = {});

namespace internal {
extern std::atomic<bool> g_items_observed;
void nameRunningItem(std::string_view name);
}  // namespace internal

// Names the item the calling code runs in (the innermost one on this thread), for the item
// observer, in place of where it was queued: work that runs what others handed it (the
// measurement scheduler's blocks, an alarm's) names it after what it runs. Nothing outside an
// item, or with no observer.
inline void nameCurrentItem(std::string_view name) {
  if (internal::g_items_observed.load(std::memory_order_relaxed)) internal::nameRunningItem(name);
}

// The label of the queue the caller runs on, or "" when it is not on one of our queues. Inside a
// sync onto another queue it is the label of the innermost one.
std::string currentQueueLabel();
// True on the main queue (including inside a sync onto it, or a sync from it onto another queue),
// and on the thread running ThreadedRuntime::runMainLoop().
bool isMainThread();

}  // namespace platform::dispatch

#endif  // PLATFORM_DISPATCH_QUEUE_H_
