// The item observer: every item a queue runs, whoever queued it and however (async, sync, delayed,
// a timer's firing, a group's work), is told of once, with its queue, where it was queued (or the
// name its work gave it) and its thread's processor time.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/time.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"
#include "platform/dispatch/timer.h"

namespace platform::dispatch {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

struct Told {
  std::string queue;
  std::string label;
  Duration cpu{0};
  bool operator==(const Told&) const = default;
};

void PrintTo(const Told& told, std::ostream* out) {
  *out << told.queue << " | " << told.label << " | " << told.cpu.count() << " ns";
}

// Keeps what the observer is told, from any thread, for the life of the scope.
class Observed {
 public:
  Observed() {
    setItemObserverForTesting([this](const ItemRun& item) {
      absl::MutexLock lock(&mu_);
      told_.push_back({std::string(item.queue), std::string(item.label), item.cpu});
      changed_.SignalAll();
    });
  }
  ~Observed() { setItemObserverForTesting(nullptr); }
  std::vector<Told> take() {
    absl::MutexLock lock(&mu_);
    return std::exchange(told_, {});
  }
  // What was told of the first item labelled `label`, once it has been (from another thread).
  std::optional<Told> waitFor(const std::string& label) {
    const absl::Time giveUp = absl::Now() + absl::FromChrono(kTestHangLimit);
    absl::MutexLock lock(&mu_);
    while (true) {
      for (const Told& told : told_) {
        if (told.label == label) return told;
      }
      if (changed_.WaitWithDeadline(&mu_, giveUp)) return std::nullopt;
    }
  }

 private:
  absl::Mutex mu_;
  absl::CondVar changed_;
  std::vector<Told> told_ ABSL_GUARDED_BY(mu_);
};

std::string here(int line) {
  return absl::StrCat("platform/dispatch/item_observer_test.cc:", line);
}

constexpr Duration kSoon = milliseconds(1);

// What a road needs to queue an item; the timer lives until the item has run.
struct Road {
  QueuePtr queue;
  Group group;
  std::unique_ptr<Timer> timer;
};

// Every road that puts an item on a queue, each giving the line it queued on (the same line as the
// call, so the label it must be told with is known).
struct RoadCase {
  const char* name;
  bool serial;  // the road's queue: a serial queue of its own, else a concurrent one
  std::function<int(Road&, Work)> queueOn;
};

const std::vector<RoadCase>& roads() {
  // Each call and __LINE__ in one expression, so that they stay on one line.
  static const std::vector<RoadCase> cases = {
      {"async", true, [](Road& r, Work w) { return (r.queue->async(std::move(w)), __LINE__); }},
      {"async on a concurrent queue", false,
       [](Road& r, Work w) { return (r.queue->async(std::move(w)), __LINE__); }},
      {"sync", true, [](Road& r, Work w) { return (r.queue->sync(std::move(w)), __LINE__); }},
      {"sync on a concurrent queue", false,
       [](Road& r, Work w) { return (r.queue->sync(std::move(w)), __LINE__); }},
      {"asyncAfter", true,
       [](Road& r, Work w) { return (r.queue->asyncAfter(kSoon, std::move(w)), __LINE__); }},
      {"a timer's firing", true,
       [](Road& r, Work w) {
         const int line = (r.timer.reset(new Timer(r.queue, std::move(w))), __LINE__);
         r.timer->scheduleOnce(kSoon);
         return line;
       }},
      {"a group's work", true,
       [](Road& r, Work w) { return (r.group.async(r.queue, std::move(w)), __LINE__); }},
      {"a group's notification", true,
       [](Road& r, Work w) { return (r.group.notify(r.queue, std::move(w)), __LINE__); }},
  };
  return cases;
}

// On the manual runtime: each road's item is told of once, named by the line that queued it, with
// the processor time its thread spent on it (and not what the thread used before or after).
TEST(ItemObserverTest, EveryRoadOntoAQueueIsToldOnceWithWhereItWasQueued) {
  for (const RoadCase& road : roads()) {
    SCOPED_TRACE(road.name);
    auto runtime = std::make_shared<ManualRuntime>();
    ScopedRuntime scope(runtime);
    const std::shared_ptr<ManualClock> clock = runtime->manualClock();
    Road r{road.serial ? makeSerialQueue("road") : makeConcurrentQueue("road")};
    Observed observed;
    clock->advanceThreadCpu(milliseconds(100));
    const int line = road.queueOn(r, [&] { clock->advanceThreadCpu(milliseconds(7)); });
    runtime->advance(milliseconds(5));
    clock->advanceThreadCpu(milliseconds(100));
    EXPECT_THAT(observed.take(), ElementsAre(Told{"road", here(line), milliseconds(7)}));
  }
}

// The same roads on the app's runtime, on real threads: told once each, from the thread that ran
// the item, with that thread's own processor time (the item spins until it has used 2 ms).
TEST(ItemObserverTest, EveryRoadIsToldOnTheThreadedRuntimeWithItsThreadsProcessorTime) {
  for (const RoadCase& road : roads()) {
    SCOPED_TRACE(road.name);
    ScopedRuntime scope(std::make_shared<ThreadedRuntime>());
    Road r{road.serial ? makeSerialQueue("road") : makeConcurrentQueue("road")};
    Observed observed;
    const int line = road.queueOn(r, [] {
      const std::shared_ptr<Clock> clock = Clock::system();
      const Duration start = clock->threadCpuTime();
      volatile uint64_t sink = 0;
      while (clock->threadCpuTime() - start < milliseconds(2)) sink = sink + 1;
    });
    const std::optional<Told> told = observed.waitFor(here(line));
    ASSERT_TRUE(told.has_value());
    EXPECT_EQ(told->queue, "road");
    EXPECT_GE(told->cpu, milliseconds(2));
  }
}

// On the app's runtime the items one drain runs share their readings of the processor clock (a
// system call on the real clock): the end of one is the start of the next. Four items queued
// behind a running one cost five readings from there, and each is still told of its own time; a
// later drain starts afresh, so what the thread used between the two is no item's. (The manual
// clock's processor time is one reading for every thread, moved 1 ns by each reading here.)
TEST(ItemObserverTest, TheItemsOfOneDrainShareTheirReadingsAndANewDrainStartsAfresh) {
  const auto clock = std::make_shared<ManualClock>();
  ScopedRuntime scope(std::make_shared<ThreadedRuntime>(clock));
  QueuePtr queue = makeSerialQueue("road");
  Observed observed;
  clock->setThreadCpuPerRead(std::chrono::nanoseconds(1));
  absl::Notification started;
  absl::Notification release;
  queue->async(
      [&] {
        started.Notify();
        release.WaitForNotification();
      },
      ItemLabel::named("holder"));
  started.WaitForNotification();
  const Duration before = clock->threadCpuTime();
  const char* const names[] = {"a", "b", "c", "d"};
  for (const char* name : names) {
    queue->async([&] { clock->advanceThreadCpu(milliseconds(7)); }, ItemLabel::named(name));
  }
  release.Notify();
  const std::optional<Told> last = observed.waitFor("d");
  ASSERT_TRUE(last.has_value());
  const Duration after = clock->threadCpuTime();
  // The holder's end and one reading at the end of each of the four.
  EXPECT_EQ((after - before - std::chrono::nanoseconds(1) - milliseconds(28)).count(), 5);
  const Duration each = milliseconds(7) + std::chrono::nanoseconds(1);
  std::vector<Told> told = observed.take();
  ASSERT_EQ(told.size(), 5u);
  EXPECT_THAT(std::vector<Told>(told.begin() + 1, told.end()),
              ElementsAre(Told{"road", "a", each}, Told{"road", "b", each}, Told{"road", "c", each},
                          Told{"road", "d", each}));
  // Once the drain has handed the queue back (a sync waits for it), the thread's time moves on
  // outside any item; the next drain's first item is told of its own time alone.
  queue->sync([] {}, ItemLabel::named("between"));
  clock->advanceThreadCpu(milliseconds(100));
  queue->async([&] { clock->advanceThreadCpu(milliseconds(7)); }, ItemLabel::named("e"));
  const std::optional<Told> next = observed.waitFor("e");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->cpu, each);
}

// Work that runs what others handed it names its item; an item run inside another (a sync onto a
// second queue) is told of on its own, first, its time part of the outer one's; a name given
// inside the inner item stays with it.
TEST(ItemObserverTest, AnItemNamedByItsWorkAndAnItemInsideAnotherAreToldApart) {
  auto runtime = std::make_shared<ManualRuntime>();
  ScopedRuntime scope(runtime);
  const std::shared_ptr<ManualClock> clock = runtime->manualClock();
  QueuePtr outer = makeSerialQueue("outer");
  QueuePtr inner = makeSerialQueue("inner");
  Observed observed;
  outer->async([&] {
    clock->advanceThreadCpu(milliseconds(3));
    inner->sync([&] {
      clock->advanceThreadCpu(milliseconds(4));
      nameCurrentItem("inner block");
    });
    inner->sync([&] { clock->advanceThreadCpu(milliseconds(1)); }, ItemLabel::named("given"));
    // After the inner items: the name is the outer one's.
    nameCurrentItem("outer block");
  });
  runtime->runUntilIdle();
  EXPECT_THAT(observed.take(), ElementsAre(Told{"inner", "inner block", milliseconds(4)},
                                           Told{"inner", "given", milliseconds(1)},
                                           Told{"outer", "outer block", milliseconds(8)}));
}

// An observer of one queue is told of that queue's items alone, whatever the others run.
TEST(ItemObserverTest, AnObserverOfOneQueueIsToldOfItsItemsAlone) {
  auto runtime = std::make_shared<ManualRuntime>();
  ScopedRuntime scope(runtime);
  QueuePtr watched = makeSerialQueue("watched");
  QueuePtr other = makeSerialQueue("other");
  std::vector<std::string> told;
  setItemObserverForTesting([&](const ItemRun& item) { told.emplace_back(item.label); }, "watched");
  other->async([] {}, ItemLabel::named("other's"));
  watched->async([&] { other->sync([] {}, ItemLabel::named("inside")); },
                 ItemLabel::named("watched's"));
  runtime->runUntilIdle();
  setItemObserverForTesting(nullptr);
  EXPECT_THAT(told, ElementsAre("watched's"));
}

// Once the observer is removed nothing is told, and naming is harmless, inside an item or outside.
TEST(ItemObserverTest, ARemovedObserverIsToldNothing) {
  auto runtime = std::make_shared<ManualRuntime>();
  ScopedRuntime scope(runtime);
  QueuePtr queue = makeSerialQueue("q");
  std::vector<std::string> told;
  setItemObserverForTesting([&](const ItemRun& item) { told.emplace_back(item.label); });
  queue->async([] {}, ItemLabel::named("seen"));
  runtime->runUntilIdle();
  setItemObserverForTesting(nullptr);
  int ran = 0;
  nameCurrentItem("outside");
  queue->async([&] {
    nameCurrentItem("unseen");
    ++ran;
  });
  queue->sync([&] { ++ran; });
  runtime->runUntilIdle();
  EXPECT_EQ(ran, 2);
  EXPECT_THAT(told, ElementsAre("seen"));
}

}  // namespace
}  // namespace platform::dispatch
