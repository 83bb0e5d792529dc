// Time for everything in the system. Code never reads std::chrono clocks directly: it takes a Clock
// (or asks the dispatch runtime for its clock), so tests can run on a ManualClock and move time
// forward themselves.
#ifndef PLATFORM_DISPATCH_CLOCK_H_
#define PLATFORM_DISPATCH_CLOCK_H_

#include <atomic>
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
  // Processor time the calling thread has used so far. Only differences between two readings on
  // one thread mean anything: it is what a fuse measures to bound how long one piece of work may
  // hold a shared queue's thread, whatever that work's own accounting says.
  virtual Duration threadCpuTime() const = 0;

  // Seconds since 1970 as a double, the form most stored timestamps take.
  double nowSeconds() const;

  // Arms an alarm that is raised once the calling thread has used `limit` more processor time,
  // by a watcher outside that thread, so that the thread learns of it by reading a flag instead
  // of the clock. Null where the clock cannot raise one (clocks that tests drive): a CpuFuse then
  // reads the clock at each check.
  virtual std::shared_ptr<const std::atomic<bool>> armThreadCpuAlarm(Duration limit) const;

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
  // Processor time is one reading for every thread and moves only when told, apart from the
  // other two: advanceThreadCpu() moves it once; with setThreadCpuPerRead(d) every reading also
  // moves it by d after it is taken, so work that checks a fuse as it goes uses up d per check.
  Duration threadCpuTime() const override;
  void advance(Duration d);
  void setWallTime(WallTime t);
  void advanceThreadCpu(Duration d);
  void setThreadCpuPerRead(Duration d);

 private:
  mutable absl::Mutex mu_;
  WallTime wall_ ABSL_GUARDED_BY(mu_);
  MonotonicTime mono_ ABSL_GUARDED_BY(mu_);
  mutable Duration cpu_ ABSL_GUARDED_BY(mu_){0};
  Duration cpu_per_read_ ABSL_GUARDED_BY(mu_){0};
};

// A bound on the processor time of one piece of work on one thread: made when the work starts,
// it blows once the thread has used more than `limit` since then, and stays blown. On the real
// clock a watcher raises a flag at the limit, so a check is one load and work can check it at
// every step, native loops included; on a clock that tests drive each check reads the clock (and
// with ManualClock::setThreadCpuPerRead, uses it up one check at a time). Used on the thread that
// made it.
class CpuFuse {
 public:
  CpuFuse(const Clock& clock, Duration limit);
  ~CpuFuse();
  CpuFuse(const CpuFuse&) = delete;
  CpuFuse& operator=(const CpuFuse&) = delete;

  bool blown() {
    if (!blown_) blown_ = alarm_ ? alarm_->load(std::memory_order_relaxed) : readClock();
    return blown_;
  }
  // Whether an earlier check found it blown, without looking again.
  bool wasBlown() const { return blown_; }
  Duration limit() const { return limit_; }

 private:
  bool readClock() const;

  const Clock& clock_;
  const Duration limit_;
  const std::shared_ptr<const std::atomic<bool>> alarm_;
  const Duration start_;  // read only without an alarm
  bool blown_ = false;
};

}  // namespace platform

#endif  // PLATFORM_DISPATCH_CLOCK_H_
