// Test support for code that runs on dispatch queues: GoogleTest fixtures that install a fresh
// runtime for each test and put the previous one back afterwards. For tests only (it includes
// GoogleTest); this folder's tests and the layers above use it.
//
//   class MyTest : public platform::dispatch::ManualRuntimeFixture {};
//   TEST_F(MyTest, Fires) { ...; runtime_->advance(std::chrono::seconds(5)); ... }
#ifndef PLATFORM_DISPATCH_TEST_SUPPORT_H_
#define PLATFORM_DISPATCH_TEST_SUPPORT_H_

#include <chrono>
#include <memory>

#include "gtest/gtest.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/runtime.h"

namespace platform::dispatch {

// For waits on the threaded runtime that should end almost at once: reaching it means a hang.
inline constexpr Duration kTestHangLimit = std::chrono::seconds(30);

// The machine's wall and monotonic time, with processor time that never moves: for tests of work
// that a processor-time fuse guards, so that the work's own counted budgets decide what happens,
// not the speed of the build (a sanitizer build runs several times slower) or the machine's load.
// The fuse itself is tested on a ManualClock.
class StillProcessorClock : public Clock {
 public:
  WallTime now() const override { return Clock::system()->now(); }
  MonotonicTime monotonicNow() const override { return Clock::system()->monotonicNow(); }
  Duration threadCpuTime() const override { return Duration(0); }
};

class ManualRuntimeFixture : public ::testing::Test {
 protected:
  // Time since the test started, on the manual clock.
  Duration elapsed() const { return runtime_->manualClock()->monotonicNow() - start_; }

  std::shared_ptr<ManualRuntime> runtime_ = std::make_shared<ManualRuntime>();
  ScopedRuntime scope_{runtime_};
  MonotonicTime start_ = runtime_->manualClock()->monotonicNow();
};

class ThreadedRuntimeFixture : public ::testing::Test {
 protected:
  std::shared_ptr<ThreadedRuntime> runtime_ = std::make_shared<ThreadedRuntime>();
  ScopedRuntime scope_{runtime_};
};

}  // namespace platform::dispatch

#endif  // PLATFORM_DISPATCH_TEST_SUPPORT_H_
