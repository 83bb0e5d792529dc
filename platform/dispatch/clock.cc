#include "platform/dispatch/clock.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "absl/time/time.h"

namespace platform {

double Clock::nowSeconds() const {
  return std::chrono::duration<double>(now().time_since_epoch()).count();
}

std::shared_ptr<const std::atomic<bool>> Clock::armThreadCpuAlarm(Duration) const {
  return nullptr;
}

namespace {

Duration readCpuClock(clockid_t id, bool* ok = nullptr) {
  timespec ts{};
  const bool read = clock_gettime(id, &ts) == 0;
  if (ok != nullptr) *ok = read;
  if (!read) return Duration(0);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// One thread for the whole process that raises the alarms of CpuFuses on the real clock. A
// thread cannot use processor time faster than time passes, so after reading an armed thread's
// clock the watcher can sleep for what is left of its limit and only then read it again: a busy
// thread is caught within about a millisecond of its limit, and the watcher costs a few readings
// per alarm. An alarm whose fuse is gone (the watcher holds the last reference) is dropped at the
// next wake. A thread that waits is read again once what is left of its limit has passed, as a
// busy one is, never later: it may start again at any moment and use all of it, so waiting longer
// would let it run past its limit by as much. A waiting thread close to its limit costs the
// watcher one reading a millisecond while its fuse lives.
class CpuWatcher {
 public:
  static CpuWatcher& instance() {
    static CpuWatcher* const watcher =
        new CpuWatcher();  // never destroyed: its thread outlives exit
    return *watcher;
  }

  std::shared_ptr<const std::atomic<bool>> arm(Duration limit) {
    clockid_t id{};
    if (pthread_getcpuclockid(pthread_self(), &id) != 0) return nullptr;
    bool ok = false;
    const Duration start = readCpuClock(id, &ok);
    if (!ok) return nullptr;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const std::chrono::steady_clock::time_point due = std::chrono::steady_clock::now() + limit;
    absl::MutexLock lock(&mu_);
    alarms_.push_back(Alarm{id, start + limit, flag});
    if (!thread_started_) {
      thread_started_ = true;
      std::thread([this] { run(); }).detach();
    }
    // The watcher already wakes before this alarm can be due: no need to disturb it.
    if (due < next_wake_) wake_.Signal();
    return flag;
  }

 private:
  static constexpr Duration kMinimumWait = std::chrono::milliseconds(1);

  struct Alarm {
    clockid_t thread_clock;
    Duration deadline;  // on the thread's processor clock
    std::shared_ptr<std::atomic<bool>> flag;
  };

  CpuWatcher() = default;

  void run() {
    absl::MutexLock lock(&mu_);
    for (;;) {
      Duration wait = Duration::max();
      std::erase_if(alarms_, [&wait](Alarm& alarm) {
        if (alarm.flag.use_count() == 1) return true;  // its fuse is gone
        bool ok = false;
        const Duration used = readCpuClock(alarm.thread_clock, &ok);
        if (!ok || used > alarm.deadline) {  // past its limit, or the thread has ended
          alarm.flag->store(true, std::memory_order_relaxed);
          return true;
        }
        wait = std::min(wait, std::max(alarm.deadline - used, kMinimumWait));
        return false;
      });
      if (wait == Duration::max()) {
        next_wake_ = std::chrono::steady_clock::time_point::max();
        wake_.Wait(&mu_);
      } else {
        next_wake_ = std::chrono::steady_clock::now() + wait;
        wake_.WaitWithTimeout(&mu_, absl::FromChrono(wait));
      }
    }
  }

  absl::Mutex mu_;
  absl::CondVar wake_;
  std::vector<Alarm> alarms_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point next_wake_ ABSL_GUARDED_BY(mu_) =
      std::chrono::steady_clock::time_point::max();
  bool thread_started_ ABSL_GUARDED_BY(mu_) = false;
};

class SystemClock : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
  Duration threadCpuTime() const override { return readCpuClock(CLOCK_THREAD_CPUTIME_ID); }
  std::shared_ptr<const std::atomic<bool>> armThreadCpuAlarm(Duration limit) const override {
    return CpuWatcher::instance().arm(limit);
  }
};
}  // namespace

std::shared_ptr<Clock> Clock::system() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(WallTime start) : wall_(start), mono_(MonotonicTime(Duration(0))) {}

WallTime ManualClock::now() const {
  absl::MutexLock lock(&mu_);
  return wall_;
}

MonotonicTime ManualClock::monotonicNow() const {
  absl::MutexLock lock(&mu_);
  return mono_;
}

void ManualClock::advance(Duration d) {
  absl::MutexLock lock(&mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  mono_ += d;
}

void ManualClock::setWallTime(WallTime t) {
  absl::MutexLock lock(&mu_);
  wall_ = t;
}

Duration ManualClock::threadCpuTime() const {
  absl::MutexLock lock(&mu_);
  const Duration reading = cpu_;
  cpu_ += cpu_per_read_;
  return reading;
}

void ManualClock::advanceThreadCpu(Duration d) {
  absl::MutexLock lock(&mu_);
  cpu_ += d;
}

void ManualClock::setThreadCpuPerRead(Duration d) {
  absl::MutexLock lock(&mu_);
  cpu_per_read_ = d;
}

CpuFuse::CpuFuse(const Clock& clock, Duration limit)
    : clock_(clock),
      limit_(limit),
      alarm_(clock.armThreadCpuAlarm(limit)),
      // With an alarm the clock is not read again here: arming read it (one system call a fuse).
      start_(alarm_ ? Duration(0) : clock.threadCpuTime()) {}

CpuFuse::~CpuFuse() = default;

bool CpuFuse::readClock() const { return clock_.threadCpuTime() - start_ > limit_; }

}  // namespace platform
