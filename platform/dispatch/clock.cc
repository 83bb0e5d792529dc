#include "platform/dispatch/clock.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "platform/dispatch/cpu_watcher.h"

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

// The real clocks: the threads' processor clocks, the monotonic clock, the condition's timed wait.
class SystemWatcherClocks : public CpuWatcher::Clocks {
 public:
  Duration threadCpu(clockid_t thread, bool* ok) const override { return readCpuClock(thread, ok); }
  MonotonicTime now() const override { return std::chrono::steady_clock::now(); }
  bool wait(absl::Mutex* mu, absl::CondVar* wake,
            std::optional<MonotonicTime> deadline) const override {
    if (deadline.has_value()) {
      wake->WaitWithTimeout(mu, absl::FromChrono(std::max(*deadline - now(), Duration::zero())));
    } else {
      wake->Wait(mu);
    }
    return true;
  }
};

// The process's watcher and its thread, started with the first alarm.
class SystemWatcher {
 public:
  static SystemWatcher& instance() {
    static SystemWatcher* const watcher =
        new SystemWatcher();  // never destroyed: its thread outlives exit
    return *watcher;
  }

  std::shared_ptr<const std::atomic<bool>> arm(Duration limit) {
    clockid_t id{};
    if (pthread_getcpuclockid(pthread_self(), &id) != 0) return nullptr;
    std::call_once(started_, [this] { std::thread([this] { watcher_.run(); }).detach(); });
    // The monotonic clock is read in user space (vDSO); the thread's processor clock is a
    // system call, taken again only once the last one is too old to stand for it.
    thread_local CpuWatcher::LastReading last;
    return watcher_.arm(id, limit, &last);
  }

 private:
  SystemWatcher() {
    pthread_atfork([] { instance().watcher_.lockForFork(); },
                   [] { instance().watcher_.unlockAfterForkInParent(); },
                   [] { instance().watcher_.leaveLockedInChild(); });
  }

  SystemWatcherClocks clocks_;
  CpuWatcher watcher_{&clocks_};
  std::once_flag started_;
};

// Made before main, before any thread the program makes. Made by the first thread to arm, it
// could be mid-construction when another thread forks (the construction registers the fork
// handlers, and the fork holds their lock until it is done): the child would be copied with the
// construction's guard held by a thread it does not have, and its first arming would wait on it
// for ever.
[[maybe_unused]] const bool kSystemWatcherMadeBeforeMain = (SystemWatcher::instance(), true);

class SystemClock : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
  Duration threadCpuTime() const override { return readCpuClock(CLOCK_THREAD_CPUTIME_ID); }
  std::shared_ptr<const std::atomic<bool>> armThreadCpuAlarm(Duration limit) const override {
    return SystemWatcher::instance().arm(limit);
  }
};
}  // namespace

std::shared_ptr<const std::atomic<bool>> CpuWatcher::arm(clockid_t thread, Duration limit,
                                                         LastReading* last) {
  const MonotonicTime now = clocks_->now();
  Duration start;
  if (last != nullptr && last->taken && now - last->at <= readingServes(limit)) {
    start = last->cpu + (now - last->at);
  } else {
    bool ok = false;
    start = clocks_->threadCpu(thread, &ok);
    if (!ok) return nullptr;
    if (last != nullptr) *last = LastReading{start, now, true};
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // A forked child has no watcher to raise it.
  if (forked_child_.load(std::memory_order_relaxed)) return flag;
  const MonotonicTime due = now + limit;
  absl::MutexLock lock(&mu_);
  alarms_.push_back(Alarm{thread, start + limit, due, flag});
  // A watcher that already wakes before this alarm can be due need not be disturbed.
  if (waiting_ && (!next_wake_.has_value() || due < *next_wake_)) wake_.Signal();
  return flag;
}

void CpuWatcher::run() {
  mu_.Lock();
  bool lingered = false;
  for (;;) {
    // The alarms are read outside the lock (each reading a system call), so that a thread arming
    // a fuse meanwhile neither waits nor wakes the watcher; what it arms is merged back after.
    std::vector<Alarm> reading = std::exchange(alarms_, {});
    mu_.Unlock();
    Duration wait = Duration::max();
    std::erase_if(reading, [this, &wait](Alarm& alarm) {
      if (alarm.flag.use_count() == 1) return true;  // its fuse is gone
      bool ok = false;
      const Duration used = clocks_->threadCpu(alarm.thread_clock, &ok);
      if (!ok || used > alarm.deadline) {  // past its limit, or the thread has ended
        alarm.flag->store(true, std::memory_order_relaxed);
        return true;
      }
      wait = std::min(wait, std::max(alarm.deadline - used, kMinimumWait));
      return false;
    });
    const MonotonicTime now = clocks_->now();
    mu_.Lock();
    // Armed while the others were read: not read yet, so read by the time each can be due.
    for (const Alarm& alarm : alarms_) {
      wait = std::min(wait, std::max(alarm.due - now, kMinimumWait));
    }
    alarms_.insert(alarms_.end(), std::make_move_iterator(reading.begin()),
                   std::make_move_iterator(reading.end()));
    next_wake_.reset();
    if (wait != Duration::max()) {
      next_wake_ = now + wait;
      lingered = false;
    } else if (!std::exchange(lingered, true)) {
      next_wake_ = now + kLinger;
    }
    waiting_ = true;
    const bool more = clocks_->wait(&mu_, &wake_, next_wake_);
    waiting_ = false;
    if (!more) break;
  }
  mu_.Unlock();
}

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
