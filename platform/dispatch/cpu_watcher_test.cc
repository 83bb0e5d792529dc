// The watcher's schedule on scripted clocks: when it reads a thread that worked, waited and
// works again, and how late that makes the alarm, bounded absolutely (the real clock's own row
// in manual_runtime_test.cc can only bound it against what the machine shows).
#include "platform/dispatch/cpu_watcher.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"

namespace platform {
namespace {

using std::chrono::milliseconds;

// The rows that fork beside running threads skip under the thread sanitizer.
#if defined(__SANITIZE_THREAD__)
constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderThreadSanitizer = true;
#else
constexpr bool kUnderThreadSanitizer = false;
#endif
#else
constexpr bool kUnderThreadSanitizer = false;
#endif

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
    return usedAt(*raisedAt_ - MonotonicTime());
  }
  int readings() const { return readings_; }
  // Moves the timeline on before an alarm is armed.
  void skipTo(Duration t) { now_ = MonotonicTime() + t; }
  // The processor time used by `t`.
  Duration usedAt(Duration t) const {
    return t <= worked_ ? t : (t <= worked_ + waits_ ? worked_ : t - waits_);
  }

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

// An alarm armed on the thread's last reading of its clock, taken at 0 (processor time 0), at
// `armedAt`: while the reading is fresh (within readingServes of it) the clock is not read at
// arming and the alarm is raised after the limit, late by no more than the time since the
// reading; an older reading is taken again, and the alarm keeps the watcher's bound. Shapes: a
// thread that worked all along (the reading's age all used), and one that waited all along
// (none of it used, the most the alarm can be late).
TEST(CpuWatcherTest, AnAlarmArmedOnTheLastReadingIsNeverEarlyAndLateByAtMostItsAge) {
  constexpr Duration kLimit = milliseconds(40);
  static_assert(CpuWatcher::readingServes(kLimit) == milliseconds(5));
  struct Case {
    const char* shape;
    Duration worked, waits, armedAt;
    bool readsAtArming;
  };
  const Case cases[] = {
      {"worked, reading 3 ms old", std::chrono::seconds(100), Duration(0), milliseconds(3), false},
      {"waited, reading 3 ms old", Duration(0), milliseconds(50), milliseconds(3), false},
      {"waited, reading 5 ms old", Duration(0), milliseconds(50), milliseconds(5), false},
      {"worked, reading 20 ms old", std::chrono::seconds(100), Duration(0), milliseconds(20), true},
      {"waited, reading 20 ms old", Duration(0), milliseconds(50), milliseconds(20), true},
  };
  for (const Case& c : cases) {
    ScriptedClocks clocks(c.worked, c.waits);
    CpuWatcher watcher(&clocks);
    CpuWatcher::LastReading last{Duration(0), MonotonicTime(), true};
    clocks.skipTo(c.armedAt);
    std::shared_ptr<const std::atomic<bool>> flag = watcher.arm(1, kLimit, &last);
    ASSERT_NE(flag, nullptr) << c.shape;
    EXPECT_EQ(clocks.readings(), c.readsAtArming ? 1 : 0) << c.shape;
    EXPECT_EQ(last.at, MonotonicTime() + (c.readsAtArming ? c.armedAt : Duration(0))) << c.shape;
    const Duration usedAtArming = clocks.usedAt(c.armedAt);
    clocks.watch(flag);
    watcher.run();
    ASSERT_TRUE(flag->load()) << c.shape;
    const std::optional<Duration> used = clocks.usedWhenRaised();
    ASSERT_TRUE(used.has_value()) << c.shape;
    const Duration late = c.readsAtArming ? Duration(0) : c.armedAt - usedAtArming;
    EXPECT_GT(*used - usedAtArming, kLimit) << c.shape;
    EXPECT_LE(*used - usedAtArming, kLimit + late + CpuWatcher::kMinimumWait) << c.shape;
  }
}

// Clocks whose `heldReading`-th reading of a thread (0: none) blocks until the test lets it go,
// on a time that moves only with the watcher's waits; every wait's deadline is recorded, and the
// watcher stops at its `stopAfter`-th wait.
class HeldReadingClocks : public CpuWatcher::Clocks {
 public:
  HeldReadingClocks(int heldReading, int stopAfter)
      : heldReading_(heldReading), stopAfter_(stopAfter) {}

  Duration threadCpu(clockid_t, bool* ok) const override {
    *ok = true;
    if (readings_.fetch_add(1) + 1 == heldReading_) {
      reading_.Notify();
      release_.WaitForNotification();
    }
    return Duration(0);
  }
  MonotonicTime now() const override {
    absl::MutexLock lock(&mu_);
    return now_;
  }
  bool wait(absl::Mutex*, absl::CondVar*, std::optional<MonotonicTime> deadline) const override {
    absl::MutexLock lock(&mu_);
    deadlines_.push_back(deadline);
    if (deadline.has_value()) now_ = std::max(now_, *deadline);
    return static_cast<int>(deadlines_.size()) < stopAfter_;
  }

  void waitUntilReading() const { reading_.WaitForNotification(); }
  void release() const { release_.Notify(); }
  std::vector<std::optional<MonotonicTime>> deadlines() const {
    absl::MutexLock lock(&mu_);
    return deadlines_;
  }

 private:
  const int heldReading_, stopAfter_;
  mutable std::atomic<int> readings_{0};
  mutable absl::Notification reading_, release_;
  mutable absl::Mutex mu_;
  mutable MonotonicTime now_{};
  mutable std::vector<std::optional<MonotonicTime>> deadlines_;
};

// The watcher reads the threads' clocks without its lock: a thread arms a fuse while the watcher
// is inside a reading (were the lock held, the arming would wait for ever and the row hang), and
// the watcher, which was not woken for it, wakes by the time that alarm can be due.
TEST(CpuWatcherTest, AnAlarmArmedWhileTheWatcherReadsNeitherWaitsNorIsReadLate) {
  // The first reading is the arming's own; the second, the watcher's.
  HeldReadingClocks clocks(2, 1);
  CpuWatcher watcher(&clocks);
  std::shared_ptr<const std::atomic<bool>> first = watcher.arm(1, milliseconds(40));
  ASSERT_NE(first, nullptr);
  std::thread run([&] { watcher.run(); });
  clocks.waitUntilReading();
  std::shared_ptr<const std::atomic<bool>> second = watcher.arm(2, milliseconds(5));
  ASSERT_NE(second, nullptr);
  clocks.release();
  run.join();
  const std::vector<std::optional<MonotonicTime>> deadlines = clocks.deadlines();
  ASSERT_EQ(deadlines.size(), 1u);
  ASSERT_TRUE(deadlines[0].has_value());
  EXPECT_LE(*deadlines[0], MonotonicTime() + milliseconds(5));
}

// Once its last alarm is gone the watcher waits kLinger before it sleeps until woken, so alarms
// armed one after another (one an evaluation) are met by a watcher that is due to wake anyway.
TEST(CpuWatcherTest, TheWatcherLingersOnceAfterItsLastAlarmBeforeSleeping) {
  HeldReadingClocks clocks(0, 2);
  CpuWatcher watcher(&clocks);
  {
    std::shared_ptr<const std::atomic<bool>> gone = watcher.arm(1, milliseconds(40));
    ASSERT_NE(gone, nullptr);
  }
  watcher.run();
  const std::vector<std::optional<MonotonicTime>> deadlines = clocks.deadlines();
  ASSERT_EQ(deadlines.size(), 2u);
  EXPECT_EQ(deadlines[0], MonotonicTime() + CpuWatcher::kLinger);
  EXPECT_EQ(deadlines[1], std::nullopt);
}

// A child's wait status; none when it is still there after the ceiling (a ceiling against
// hanging, far above what an arming takes), and it is then killed.
std::optional<int> waitUnlessStuck(pid_t pid) {
  int status = 0;
  const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > ceiling) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  return status;
}

// A process forked while the machine's watcher works (another thread arms alarms that keep it
// reading clocks under its lock) arms an alarm in the child: the lock is never copied held. Each
// child arms and exits; one that waits for a lock nobody in it holds is still there after the
// ceiling (a ceiling against hanging, far above what an arming takes).
TEST(CpuWatcherTest, AChildForkedWhileTheWatcherWorksArmsAnAlarm) {
  if (kUnderThreadSanitizer) {
    GTEST_SKIP() << "the thread sanitizer's own locks are not kept across a fork of many threads";
  }
  const std::shared_ptr<Clock> clock = Clock::system();
  std::atomic<bool> done{false};
  std::thread busy([&] {
    while (!done.load()) {
      std::shared_ptr<const std::atomic<bool>> alarm =
          clock->armThreadCpuAlarm(std::chrono::microseconds(50));
      while (!done.load() && !alarm->load()) {
      }
    }
  });
  int stuck = 0;
  for (int i = 0; i < 200 && stuck == 0; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::shared_ptr<const std::atomic<bool>> alarm = clock->armThreadCpuAlarm(milliseconds(1));
      _exit(alarm != nullptr ? 0 : 1);
    }
    const std::optional<int> status = waitUnlessStuck(pid);
    if (!status.has_value()) {
      ++stuck;
    } else {
      EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "child " << i;
    }
  }
  done.store(true);
  busy.join();
  EXPECT_EQ(stuck, 0) << "a child waited for a lock nobody in it holds";
}

// The fork of the row below, held by its own prepare handler (the handlers registered last run
// first) until the arming thread has armed or sleeps. A thread whose arming makes the process's
// watcher sleeps inside the making, on the lock the fork holds to register the watcher's fork
// handlers: the child is copied with the making unfinished.
struct HeldFork {
  std::atomic<bool> hold{false}, go{false}, armed{false};
  std::atomic<pid_t> armer{0};
};
HeldFork heldFork;

// The state letter of one of this process's threads ('S': asleep, waiting for something).
char threadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

void holdTheForkUntilTheArmerArmedOrSleeps() {
  if (!heldFork.hold.load()) return;
  heldFork.go.store(true);
  while (!heldFork.armed.load() && threadState(heldFork.armer.load()) != 'S') {
    std::this_thread::yield();
  }
}

// A child forked while another thread arms the first alarm of its process arms an alarm too. The
// row runs in a program of its own (the threadsafe death-test style starts one), so that nothing
// was armed in it before.
TEST(CpuWatcherTest, AChildForkedWhileTheProcesssFirstAlarmIsArmedArmsAnAlarm) {
  if (kUnderThreadSanitizer) {
    GTEST_SKIP() << "the thread sanitizer's own locks are not kept across a fork of many threads";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pthread_atfork(holdTheForkUntilTheArmerArmedOrSleeps, nullptr, nullptr);
        const std::shared_ptr<Clock> clock = Clock::system();
        absl::Notification stop;
        std::thread armer([&] {
          heldFork.armer.store(static_cast<pid_t>(syscall(SYS_gettid)));
          while (!heldFork.go.load()) {
          }
          std::shared_ptr<const std::atomic<bool>> alarm =
              clock->armThreadCpuAlarm(std::chrono::seconds(100));
          heldFork.armed.store(true);
          stop.WaitForNotification();
        });
        while (heldFork.armer.load() == 0) {
        }
        heldFork.hold.store(true);
        const pid_t pid = fork();
        if (pid == 0) {
          std::shared_ptr<const std::atomic<bool>> alarm =
              clock->armThreadCpuAlarm(milliseconds(1));
          _exit(alarm != nullptr ? 0 : 1);
        }
        heldFork.hold.store(false);
        const std::optional<int> status = pid > 0 ? waitUnlessStuck(pid) : std::optional<int>(-1);
        stop.Notify();
        armer.join();
        if (!status.has_value()) {
          std::fprintf(stderr, "the child waited for ever at its first arming\n");
          std::_Exit(2);
        }
        std::_Exit(WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
