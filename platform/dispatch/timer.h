// A timer whose handler runs on a queue: one-shot or repeating, cancelled and re-armed at will.
//
// Deadlines are on the monotonic time of the queue's runtime. On the threaded runtime the timer
// thread hands each firing to the queue; on the manual runtime firings happen inside
// ManualRuntime::advance(), with the clock reading the deadline. Whether a firing still runs is
// decided on the queue, under the timer's lock, just before the handler is called: once cancel() or
// a re-arm has returned, no firing of the earlier arming starts, whatever thread called it. A
// handler that has already started is not interrupted.
//
// A repeating timer whose queue falls behind does not pile up firings: at most one waits on the
// queue, and missed periods are skipped (the next deadline stays on the original grid).
//
// Used by the measurement library's alarms (one-shot, on its worker queue), the session engagement
// timer (on the main queue) and anything that polls. Destroying the timer cancels it.
#ifndef PLATFORM_DISPATCH_TIMER_H_
#define PLATFORM_DISPATCH_TIMER_H_

#include <memory>
#include <optional>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"

namespace platform::dispatch {

class Timer {
 public:
  // The handler may be set later (setHandler); a timer without one fires into nothing. `label`
  // names each firing's item on the queue (queue.h): by default the line that makes the timer
  // (made through std::make_unique, that is the library's line: give the label then).
  explicit Timer(QueuePtr queue, Work handler = nullptr, ItemLabel label = ItemLabel::here());
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Replaces the handler. A firing that has not yet started runs the new one.
  void setHandler(Work handler);

  // Arms the timer to fire once, `delay` from now. Re-arming replaces the earlier deadline (and
  // interval); a delay of zero or less fires at the next look at the timers.
  void scheduleOnce(Duration delay);
  // Arms the timer to fire first `delay` from now, then every `interval` (which must be positive).
  void scheduleRepeating(Duration delay, Duration interval);
  // Stops the timer; it stays cancelled until armed again.
  void cancel();

  // True from arming until a one-shot firing has started or the timer is cancelled.
  bool isArmed() const;
  // The monotonic deadline of the next firing while armed.
  std::optional<MonotonicTime> nextFireTime() const;
  const QueuePtr& queue() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch

#endif  // PLATFORM_DISPATCH_TIMER_H_
