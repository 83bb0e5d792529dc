// The watcher's schedule on scripted clocks: when it reads a thread that worked, waited and
// works again, and how late that makes the alarm, bounded absolutely (the real clock's own row
// in manual_runtime_test.cc can only bound it against what the machine shows).
#include "platform/dispatch/cpu_watcher.h"

#include <chrono>
#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace platform {
namespace {

using std::chrono::milliseconds;

// One thread's processor time on a scripted timeline: it works from the start until `workedFor`,
// waits `waits`, then works again; the watcher's waits move the time to their deadlines.
class ScriptedClocks : public CpuWatcher::Clocks {
 public:
  ScriptedClocks(Duration workedFor, Duration waits) : worked_(workedFor), waits_(waits) {}

  Duration threadCpu(clockid_t, bool* ok) const override {
    *ok = true;
    ++readings_;
    const Duration t = now_ - MonotonicTime();
    if (t <= worked_) return t;
    if (t <= worked_ + waits_) return worked_;
    return t - waits_;
  }
  MonotonicTime now() const override { return now_; }
  bool wait(absl::Mutex*, absl::CondVar*, std::optional<MonotonicTime> deadline) const override {
    if (flag_ != nullptr && flag_->load() && !raisedAt_.has_value()) raisedAt_ = now_;
    // Nothing armed any more, or a schedule that never reads again: the run is over.
    if (!deadline.has_value() || now_ - MonotonicTime() > std::chrono::seconds(100)) return false;
    now_ = std::max(now_, *deadline);
    return true;
  }

  void watch(std::shared_ptr<const std::atomic<bool>> flag) { flag_ = std::move(flag); }
  // The processor time the thread had used when its alarm was raised.
  std::optional<Duration> usedWhenRaised() const {
    if (!raisedAt_.has_value()) return std::nullopt;
    const Duration t = *raisedAt_ - MonotonicTime();
    return t <= worked_ ? t : (t <= worked_ + waits_ ? worked_ : t - waits_);
  }
  int readings() const { return readings_; }

 private:
  Duration worked_, waits_;
  mutable MonotonicTime now_{};
  mutable int readings_ = 0;
  mutable std::optional<MonotonicTime> raisedAt_;
  std::shared_ptr<const std::atomic<bool>> flag_;
};

// A thread that waited is read again once what was left of its limit has passed, never later:
// whatever the wait, the alarm is raised within the watcher's shortest wait of the limit. A
// watcher late by the same amount at every wake would let it run that much past its limit.
TEST(CpuWatcherTest, AThreadThatWaitedIsCaughtWithinAMillisecondOfItsLimit) {
  constexpr Duration kLimit = milliseconds(40);
  for (const int workedUs : {0, 20'000, 39'000, 39'900}) {
    const Duration worked = std::chrono::microseconds(workedUs);
    for (const int waitsMs : {0, 1, 5, 33, 100, 5000}) {
      const Duration waits = milliseconds(waitsMs);
      const std::string shape = std::to_string(worked.count() / 1000) + " us worked, " +
                                std::to_string(waits.count() / 1'000'000) + " ms waited";
      ScriptedClocks clocks(worked, waits);
      CpuWatcher watcher(&clocks);
      std::shared_ptr<const std::atomic<bool>> flag = watcher.arm(1, kLimit);
      ASSERT_NE(flag, nullptr);
      clocks.watch(flag);
      watcher.run();
      ASSERT_TRUE(flag->load()) << shape;
      const std::optional<Duration> used = clocks.usedWhenRaised();
      ASSERT_TRUE(used.has_value()) << shape;
      EXPECT_GT(*used, kLimit) << shape;
      EXPECT_LE(*used, kLimit + CpuWatcher::kMinimumWait) << shape;
      // While the thread waits close to its limit, one reading a millisecond at most.
      EXPECT_LE(clocks.readings(), 2 + (kLimit + waits) / CpuWatcher::kMinimumWait) << shape;
    }
  }
}

}  // namespace
}  // namespace platform
