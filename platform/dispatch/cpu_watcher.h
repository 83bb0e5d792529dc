// The watcher that raises the alarms of processor-time fuses on the real clock (Clock::system()):
// one thread for the whole process. A thread cannot use processor time faster than time passes,
// so after reading an armed thread's clock the watcher can wait for what is left of its limit and
// only then read it again: a busy thread is caught within about a millisecond of its limit, and
// the watcher costs a few readings per alarm. An alarm whose fuse is gone (the watcher holds the
// last reference) is dropped at the next wake. A thread that waits is read again once what is
// left of its limit has passed, as a busy one is, never later: it may start again at any moment
// and use all of it, so waiting longer would let it run past its limit by as much. A waiting
// thread close to its limit costs the watcher one reading a millisecond while its fuse lives.
//
// What the watcher reads and how it waits come from its Clocks, so tests script them.
#ifndef PLATFORM_DISPATCH_CPU_WATCHER_H_
#define PLATFORM_DISPATCH_CPU_WATCHER_H_

#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/clock.h"

namespace platform {

class CpuWatcher {
 public:
  // The shortest wait between two readings of a thread close to its limit.
  static constexpr Duration kMinimumWait = std::chrono::milliseconds(1);
  // How long the watcher waits, once no alarm is left, before it sleeps until one is armed:
  // alarms armed in that time that are due after it need not wake it. Work that arms one fuse
  // after another (an evaluation pass per event) would otherwise wake it at the first of each
  // round.
  static constexpr Duration kLinger = std::chrono::milliseconds(10);

  class Clocks {
   public:
    virtual ~Clocks() = default;
    // The processor time a thread used so far; false in `ok` when it cannot be read (the thread
    // has ended).
    virtual Duration threadCpu(clockid_t thread, bool* ok) const = 0;
    virtual MonotonicTime now() const = 0;
    // Waits on `wake` (with `mu` held) until `deadline`, or without one until signalled. False
    // when the watcher is to stop (only scripted clocks stop it).
    virtual bool wait(absl::Mutex* mu, absl::CondVar* wake,
                      std::optional<MonotonicTime> deadline) const = 0;
  };

  // A thread's last reading of its own processor clock at arming, kept by that thread.
  struct LastReading {
    Duration cpu{0};
    MonotonicTime at{};
    bool taken = false;
  };
  // How long after a reading an alarm of `limit` may be armed on it without reading again.
  static constexpr Duration readingServes(Duration limit) { return limit / 8; }

  explicit CpuWatcher(const Clocks* clocks) : clocks_(clocks) {}

  // Arms an alarm raised once `thread` used `limit` more processor time than now; null when its
  // clock cannot be read. Wakes the watcher when it would otherwise read too late. With `last`
  // (the arming thread's own), a reading taken less than readingServes(limit) ago stands for
  // one now: the thread used at most the time that passed since, and counting all of it as used
  // can only make the alarm late, by no more than that time. An older one is read again.
  std::shared_ptr<const std::atomic<bool>> arm(clockid_t thread, Duration limit,
                                               LastReading* last = nullptr);
  // Reads the armed threads and waits, again and again, until the clocks stop it. The threads'
  // clocks are read without the lock: arming never waits for them.
  void run();

  // Around a fork (pthread_atfork's handlers): the watcher's lock is taken before it, so that no
  // other thread holds it when the process is copied, and given back in the parent after it. The
  // child has no watcher thread and never takes the lock again (the copy may still name waiters
  // that are not in it, the watcher among them, and would make its first arming wait for ever):
  // its alarms are never raised, and arming there touches nothing shared.
  void lockForFork() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    if (!forked_child_.load(std::memory_order_relaxed)) mu_.Lock();
  }
  void unlockAfterForkInParent() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    if (!forked_child_.load(std::memory_order_relaxed)) mu_.Unlock();
  }
  void leaveLockedInChild() { forked_child_.store(true, std::memory_order_relaxed); }

 private:
  struct Alarm {
    clockid_t thread_clock;
    Duration deadline;  // on the thread's processor clock
    MonotonicTime due;  // the earliest time it can be past its deadline
    std::shared_ptr<std::atomic<bool>> flag;
  };

  const Clocks* clocks_;
  absl::Mutex mu_;
  absl::CondVar wake_;
  std::vector<Alarm> alarms_ ABSL_GUARDED_BY(mu_);
  std::optional<MonotonicTime> next_wake_ ABSL_GUARDED_BY(mu_);
  bool waiting_ ABSL_GUARDED_BY(mu_) = false;
  std::atomic<bool> forked_child_{false};
};

}  // namespace platform

#endif  // PLATFORM_DISPATCH_CPU_WATCHER_H_
