// A counting semaphore, for the few places that must wait for work on another queue (a reply that
// arrives through a callback, with a time limit).
//
// A Semaphore is a handle: copies share one count, so work that signals can hold a copy and outlive
// a waiter that gave up. On the threaded runtime a wait blocks the thread (its timeout is real
// time). On the thread that owns the installed ManualRuntime a wait runs that runtime's work
// instead, moving its clock to due times as needed, and its timeout is manual time; a wait that
// nothing could ever end aborts with a message (ManualRuntime::runUntil).
#ifndef PLATFORM_DISPATCH_SEMAPHORE_H_
#define PLATFORM_DISPATCH_SEMAPHORE_H_

#include <memory>
#include <optional>

#include "platform/dispatch/clock.h"

namespace platform::dispatch {

class Semaphore {
 public:
  explicit Semaphore(long initial = 0);

  // Adds one to the count, waking one waiter.
  void signal();
  // Takes one from the count, waiting while it is zero.
  void wait();
  // As wait(), giving up after `timeout`; false when it gave up (the count is then unchanged).
  bool waitFor(Duration timeout);
  // Takes one if the count is positive, without waiting.
  bool tryWait();
  long count() const;

 private:
  struct State;
  bool waitUntilPositive(std::optional<Duration> timeout);
  std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch

#endif  // PLATFORM_DISPATCH_SEMAPHORE_H_
