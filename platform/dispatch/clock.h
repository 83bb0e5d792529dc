// Time for everything in the system. Code never reads std::chrono clocks directly: it takes a Clock
// (or asks the dispatch runtime for its clock), so tests can run on a ManualClock and move time
// forward themselves.
#ifndef PLATFORM_DISPATCH_CLOCK_H_
#define PLATFORM_DISPATCH_CLOCK_H_

#include <chrono>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace platform {

using WallTime = std::chrono::system_clock::time_point;
using MonotonicTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Calendar time (may jump when the user changes the clock).
  virtual WallTime now() const = 0;
  // Time that only moves forward; use it for intervals and deadlines.
  virtual MonotonicTime monotonicNow() const = 0;

  // Seconds since 1970 as a double, the form most stored timestamps take.
  double nowSeconds() const;

  // The real clocks of the machine.
  static std::shared_ptr<Clock> system();
};

// A clock that moves only when told. Wall and monotonic time advance together; the wall time can
// also be set on its own, as when the user changes the device clock.
class ManualClock : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));
  WallTime now() const override;
  MonotonicTime monotonicNow() const override;
  void advance(Duration d);
  void setWallTime(WallTime t);

 private:
  mutable absl::Mutex mu_;
  WallTime wall_ ABSL_GUARDED_BY(mu_);
  MonotonicTime mono_ ABSL_GUARDED_BY(mu_);
};

}  // namespace platform

#endif  // PLATFORM_DISPATCH_CLOCK_H_
