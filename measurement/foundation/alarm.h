// APMAlarm: a named one-shot timer that runs a block on a given queue.
//
// An alarm is idle, or pending with the time it is due (scheduledTimestamp). Scheduling always
// replaces a pending run; firing and cancelling make it idle again. Time is the dispatch runtime's,
// so tests drive alarms with the manual clock. Destroying an alarm cancels it.
//
// A replaced or cancelled run is released at once, block and timer entry both: an alarm re-armed
// often (the upload alarm) keeps one pending run alive, never one per arming until its old due
// time.
#ifndef MEASUREMENT_FOUNDATION_ALARM_H_
#define MEASUREMENT_FOUNDATION_ALARM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"

class APMAlarm {
 public:
  // `name` appears in log lines; "Timer" when empty.
  APMAlarm(platform::dispatch::QueuePtr queue, std::string_view name);
  ~APMAlarm();
  APMAlarm(const APMAlarm&) = delete;
  APMAlarm& operator=(const APMAlarm&) = delete;

  // Runs `block` once on the alarm's queue after `delaySeconds` (at once when zero, negative or
  // NaN), replacing any pending run. An empty block is refused (2000) and leaves a pending run be.
  void runAfterDelay(double delaySeconds, std::function<void()> block);
  // Drops the pending run, if any (2003).
  void cancel();

  bool hasActiveTimer() const;
  // When the pending run is due; nullopt when idle.
  std::optional<platform::WallTime> scheduledTimestamp() const;
  const std::string& name() const { return name_; }

  // Delays are capped at this many seconds (about a century), so that no clock arithmetic
  // overflows.
  static constexpr double kMaxDelaySeconds = 3.0e9;

 private:
  struct State;
  static void fire(const std::weak_ptr<State>& weak, uint64_t generation);

  const platform::dispatch::QueuePtr queue_;
  const std::string name_;
  const std::shared_ptr<platform::Clock> clock_;
  std::shared_ptr<State> state_;
  platform::dispatch::Timer timer_;
};

#endif  // MEASUREMENT_FOUNDATION_ALARM_H_
