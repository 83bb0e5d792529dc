#include "platform/dispatch/clock.h"

#include <time.h>

namespace platform {

double Clock::nowSeconds() const {
  return std::chrono::duration<double>(now().time_since_epoch()).count();
}

namespace {
class SystemClock : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
  Duration threadCpuTime() const override {
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return Duration(0);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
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
    : clock_(clock), limit_(limit), start_(clock.threadCpuTime()) {}

bool CpuFuse::blown() {
  if (!blown_ && clock_.threadCpuTime() - start_ > limit_) blown_ = true;
  return blown_;
}

}  // namespace platform
