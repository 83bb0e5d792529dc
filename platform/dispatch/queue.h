// Dispatch queues: the only way the system runs work off the calling thread.
//
// A queue is serial (one item at a time, in submission order) or concurrent (the global queues).
// Queues come from the current Runtime (runtime.h): the threaded runtime runs them on real threads
// and the app's main loop drains the main queue; the manual runtime, for tests, runs nothing until
// the test drains it, and fires timers when the test advances its ManualClock. Once its runtime is
// destroyed, a queue drops what it is given (sync onto a serial queue included).
#ifndef PLATFORM_DISPATCH_QUEUE_H_
#define PLATFORM_DISPATCH_QUEUE_H_

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/clock.h"

namespace platform::dispatch {

using Work = std::function<void()>;

// Quality of service of the global queues and of serial queues' targets.
enum class QoS { kUserInteractive, kUserInitiated, kDefault, kUtility, kBackground };

class Queue {
 public:
  virtual ~Queue() = default;

  // Runs `work` later on this queue. Never runs it inline. Work that throws ends the process.
  virtual void async(Work work) = 0;
  // Runs `work` on this queue and waits for it. Calling sync on the serial queue one is already
  // running on (directly or through a chain of syncs) would deadlock: it is a programming error and
  // aborts with a message naming the queue. On a concurrent queue it simply runs the work.
  virtual void sync(Work work) = 0;
  // Runs `work` on this queue once `delay` has passed on the runtime's monotonic clock. A delay of
  // zero or less means "as soon as the timers are next looked at" (see ManualRuntime::advance).
  virtual void asyncAfter(Duration delay, Work work) = 0;

  virtual const std::string& label() const = 0;
  virtual bool isSerial() const = 0;
  // True while the calling code runs on this queue (including inside a sync onto it).
  virtual bool isCurrent() const = 0;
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

// The label of the queue the caller runs on, or "" when it is not on one of our queues. Inside a
// sync onto another queue it is the label of the innermost one.
std::string currentQueueLabel();
// True on the main queue (including inside a sync onto it, or a sync from it onto another queue),
// and on the thread running ThreadedRuntime::runMainLoop().
bool isMainThread();

}  // namespace platform::dispatch

#endif  // PLATFORM_DISPATCH_QUEUE_H_
