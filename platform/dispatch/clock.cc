#include "platform/dispatch/clock.h"

namespace platform {

double Clock::nowSeconds() const {
  return std::chrono::duration<double>(now().time_since_epoch()).count();
}

namespace {
class SystemClock : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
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

}  // namespace platform
