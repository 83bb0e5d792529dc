// The object manager's own tables (each object's slot, the free and dead slots, the marking's
// stack, the call frames kept for reuse) are bounded by the memory budget and given back when the
// objects go. Rows read the tables' bytes at the most objects a budget holds, after a drop, over
// events that make and drop as many objects each, and after deep calls; all on a manual clock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/rules/rules_event_editing.h"
#include "measurement/rules/testing/program_text.h"
#include "platform/dispatch/clock.h"

namespace {

using V = APMPRuntimeValue;

// A manual clock whose n-th reading from now comes 41 ms after the one before it: past the 40 ms
// fuse, so a collection stops at the look at the fuse the row names.
class SweepCutClock : public platform::ManualClock {
 public:
  void cutAtReading(uint64_t n) { cutAt_ = readings_ + n; }
  uint64_t readings() const { return readings_; }
  platform::Duration threadCpuTime() const override {
    if (++readings_ == cutAt_) {
      const_cast<SweepCutClock*>(this)->advanceThreadCpu(std::chrono::milliseconds(41));
    }
    return platform::ManualClock::threadCpuTime();
  }

 private:
  mutable uint64_t readings_ = 0;
  uint64_t cutAt_ = 0;
};

// What a slot of the tables takes, with its place in the list of free or dead slots.
constexpr size_t kSlotWithItsPlace = APMPObjectManager::kSlotBytes + sizeof(uint32_t);
// The least the tables keep: 1,024 slots, and as many places on the marking's stack.
constexpr size_t kLeastTables = 1024 * (kSlotWithItsPlace + sizeof(void*));

// At the most objects the budget holds, the tables hold no more slots than that number, which is
// the budget's limit over the least an object is charged (and the one past it, which the budget
// refuses at the next evaluation): 3 MiB of empty lists, 49,153 slots (doubling from 1,024 would
// have taken 65,536). A collection cut after it found them all dead keeps the dead in the tables,
// with no list of its own (16 bytes a dead object before). Once the collection ends, the tables
// are given back to the least they keep.
TEST(ObjectTablesTest, TheTablesHoldAtMostTheObjectsTheBudgetHasRoomFor) {
  auto clock = std::make_shared<SweepCutClock>();
  APMPRuntimeLimits limits;
  limits.memoryBytes = size_t{3} << 20;
  limits.clock = clock;
  APMPObjectManager manager(limits);
  EXPECT_EQ(manager.slotBound(), limits.memoryBytes / APMPObjectManager::leastObjectCharge() + 1);
  manager.resetRun();
  APMPError error;
  size_t made = 0;
  while (manager.memoryBudget()->used() <= limits.memoryBytes) {
    ASSERT_NE(manager.arrayValue({}, &error), nullptr) << made;
    ++made;
  }
  // The first object past the budget is refused for memory: the next evaluation fails.
  EXPECT_FALSE(manager.incrementInstructionCount(&error));
  EXPECT_EQ(error.code, kAPMPErrorResourceLimit);
  EXPECT_EQ(manager.trackedObjectCount(), made);
  EXPECT_LE(made, manager.slotBound());
  EXPECT_LE(manager.tableSlots(), manager.slotBound());
  const size_t bound = manager.slotBound() * kSlotWithItsPlace;
  EXPECT_LE(manager.tableBytes(), bound);

  // No root holds them: a collection finds every one dead. Cut once the sweep has found them all
  // (its own reading, the collection's first look, one look for each 1,024 found dead), as it
  // begins to free them.
  manager.restartFuse();
  clock->cutAtReading(2 + made / APMPObjectManager::kCollectionStep + 1);
  ASSERT_FALSE(manager.collectGarbage());
  ASSERT_TRUE(manager.collectionPending());
  EXPECT_FALSE(manager.collectionUnderWay());
  EXPECT_EQ(manager.trackedObjectCount(), 0u);
  EXPECT_GT(manager.memoryBudget()->used(), limits.memoryBytes / 2);
  EXPECT_LE(manager.tableBytes(), bound);

  manager.restartFuse();
  ASSERT_TRUE(manager.collectGarbage());
  EXPECT_EQ(manager.memoryBudget()->used(), 0u);
  EXPECT_EQ(manager.tableShrinks(), 1u);
  EXPECT_LE(manager.tableBytes(), kLeastTables);
}

// A list kept as a root, holding `count` new empty lists.
APMPArrayValue* keepEmptyLists(APMPObjectManager* manager, int count) {
  APMPError error;
  APMPArrayValue* kept = manager->arrayValue({}, &error);
  manager->addRoot(kept);
  std::vector<V> lists;
  for (int i = 0; i < count; ++i) lists.push_back(V::object(manager->arrayValue({}, &error)));
  kept->appendElements(lists, &error);
  return kept;
}

// After a whole collection that frees most objects the tables, the list of free slots and the
// marking's stack shrink to what the live objects need: 20,000 lists kept in a list (the marking
// pushed each), then dropped. A list made after them, in a later run, and kept alone sits past
// all their slots: it is moved down into a free slot, with its mark, its run and its charge, and
// the table cut after it.
TEST(ObjectTablesTest, TheTablesShrinkToWhatTheLiveObjectsNeedAfterADrop) {
  APMPObjectManager manager;
  manager.resetRun();
  APMPError error;
  APMPArrayValue* kept = keepEmptyLists(&manager, 20000);
  ASSERT_EQ(kept->count(), 20000u);
  manager.resetRun();
  APMPArrayValue* last = manager.arrayValue({V::number(42)}, &error);
  manager.addRoot(last);
  ASSERT_TRUE(manager.collectGarbage());
  EXPECT_EQ(manager.trackedObjectCount(), 20002u);
  const size_t full = manager.tableBytes();
  EXPECT_GE(full, 20002 * (APMPObjectManager::kSlotBytes + sizeof(void*)));

  ASSERT_TRUE(kept->setLength(0, &error));
  ASSERT_TRUE(manager.collectGarbage());
  EXPECT_EQ(manager.trackedObjectCount(), 2u);
  EXPECT_EQ(manager.tableShrinks(), 1u);
  EXPECT_EQ(manager.tableSlots(), 1024u);
  EXPECT_LE(manager.tableBytes(), kLeastTables);
  // The list moved keeps its value, its charge (a marking reads its size again and finds the
  // budget holding exactly that) and its run.
  const size_t used = manager.memoryBudget()->used();
  ASSERT_TRUE(manager.collectGarbage());
  EXPECT_EQ(manager.memoryBudget()->used(), used);
  ASSERT_EQ(last->count(), 1u);
  EXPECT_EQ(last->elementAt(0).numberPayload(), 42);
  EXPECT_FALSE(manager.olderThanRun(last));
}

// The tables are given back only when they hold more than four times what the live objects
// need: 20,000 lists kept in a list (32,768 slots), then all but some of them dropped.
TEST(ObjectTablesTest, TheTablesAreGivenBackPastFourTimesWhatTheLiveObjectsNeed) {
  struct Row {
    size_t keptLists;
    bool shrinks;
  } rows[] = {{10000, false}, {7000, true}};
  for (const Row& row : rows) {
    APMPObjectManager manager;
    manager.resetRun();
    APMPError error;
    APMPArrayValue* kept = keepEmptyLists(&manager, 20000);
    ASSERT_TRUE(manager.collectGarbage());
    ASSERT_EQ(manager.tableSlots(), 32768u);
    ASSERT_TRUE(kept->setLength(row.keptLists, &error));
    ASSERT_TRUE(manager.collectGarbage());
    EXPECT_EQ(manager.trackedObjectCount(), row.keptLists + 1) << row.keptLists;
    EXPECT_EQ(manager.tableShrinks(), row.shrinks ? 1u : 0u) << row.keptLists;
    EXPECT_EQ(manager.tableSlots(), row.shrinks ? row.keptLists + 1 : 32768u) << row.keptLists;
  }
}

// Moving the live objects down is cut by the fuse like the rest of a collection (a look every
// 1,024 moves), and what it had moved stays: 3,000 lists made after 20,000 dropped ones, cut at
// its first look. Every list keeps its value, the slots past the live objects that it had
// emptied are free again (the objects tracked are the live ones), and the tables keep the length
// it stopped at.
TEST(ObjectTablesTest, AMoveOfTheLiveObjectsCutByTheFuseKeepsWhatItMoved) {
  auto made = [](APMPObjectManager* manager) {
    manager->resetRun();
    APMPError error;
    APMPArrayValue* dropped = keepEmptyLists(manager, 20000);
    APMPArrayValue* late = manager->arrayValue({}, &error);
    manager->addRoot(late);
    std::vector<V> lists;
    for (int i = 0; i < 3000; ++i) {
      lists.push_back(V::object(manager->arrayValue({V::number(i)}, &error)));
    }
    late->appendElements(lists, &error);
    dropped->setLength(0, &error);
    manager->restartFuse();
    return late;
  };
  // The readings a whole collection takes: its last two are the move's looks (after 1,024 and
  // 2,048 of the 3,001 objects past the live ones).
  auto probeClock = std::make_shared<SweepCutClock>();
  APMPRuntimeLimits limits;
  limits.clock = probeClock;
  APMPObjectManager probe(limits);
  made(&probe);
  const uint64_t before = probeClock->readings();
  ASSERT_TRUE(probe.collectGarbage());
  const uint64_t readings = probeClock->readings() - before;
  EXPECT_EQ(probe.tableSlots(), 3002u);

  auto clock = std::make_shared<SweepCutClock>();
  limits.clock = clock;
  APMPObjectManager manager(limits);
  APMPArrayValue* late = made(&manager);
  clock->cutAtReading(readings - 1);
  manager.collectGarbage();
  EXPECT_EQ(manager.trackedObjectCount(), 3002u);
  // 1,024 moved; the slot the last of them left stays in the tables, empty.
  const size_t cutAt = 23002u - 1023u;
  EXPECT_EQ(manager.tableSlots(), cutAt);
  ASSERT_EQ(late->count(), 3000u);
  for (size_t i = 0; i < 3000; ++i) {
    ASSERT_EQ(late->elementAt(i).asArray()->elementAt(0).numberPayload(), static_cast<double>(i));
  }
  // Its free slots are taken again before the tables grow.
  manager.restartFuse();
  manager.resetRun();
  APMPError error;
  for (size_t i = 0; i < cutAt - 3002u; ++i) ASSERT_NE(manager.arrayValue({}, &error), nullptr);
  EXPECT_EQ(manager.tableSlots(), cutAt);
}

// A served program on a manual clock whose every event runs `body`.
struct ServedEvents {
  explicit ServedEvents(const std::string& declarations, const std::string& body)
      : editing([this] {
          APMPRuntimeLimits limits;
          limits.clock = clock;
          return limits;
        }()) {
    absl::StatusOr<APMPBProgram> program = rules_testing::ParseProgram(
        R"((41 "register") (3 "register" (require "internal.registerCallback")) )" + declarations +
        R"( (50 "rules" (46 "rule") (register "e" (51 "cb" (46 "ev") )" + body +
        R"() (8 "type" "edit"))) (@activity "rules" (8)))");
    EXPECT_TRUE(program.ok()) << program.status();
    platform::Error error;
    loaded = program.ok() && editing.loadProgram(*program, &error);
    EXPECT_TRUE(loaded) << error.description();
  }
  int32_t handle(const std::string& name = "e") {
    platform::Error error;
    editing.handleEvent(APMPEvent(name, 1, {}), &error);
    return error.code();
  }
  APMPObjectManager* manager() { return editing.runtime().objectManager(); }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  APMPRulesEventEditing editing;
  bool loaded = false;
};

// A program that makes and drops as many objects at every event keeps its tables: 5,000 lists
// dropped by each event, collected after each (a small heap lets little garbage stay). The tables
// shrink once, after the first such event (the load's collection found little garbage), never
// again, though a collection that finds nothing follows every third event: sized by what the live
// objects alone need, they were shrunk after each collection and grown again by the next event.
TEST(ObjectTablesTest, EventsThatMakeAndDropAsManyKeepTheirTables) {
  ServedEvents served(R"((41 "kept") (3 "kept" (7 (7) (7))))",
                      R"((41 "i" "g") (3 "i" 0)
      (42 (23 (15 "i") 5000) (3 "i" (0 (15 "i") 1)) false (46 (3 "g" (7 (15 "i"))))))");
  ASSERT_TRUE(served.loaded);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(served.handle(), 0);
  EXPECT_EQ(served.manager()->tableShrinks(), 1u);
  const uint64_t collections = served.manager()->collectionsCompleted();
  const uint64_t shrinks = served.manager()->tableShrinks();
  const size_t slots = served.manager()->tableSlots();
  for (int i = 0; i < 15; ++i) {
    ASSERT_EQ(served.handle(), 0);
    if (i % 3 == 2) {
      ASSERT_TRUE(served.manager()->collectGarbage());
    }
  }
  EXPECT_GE(served.manager()->collectionsCompleted(), collections + 15);
  EXPECT_EQ(served.manager()->tableShrinks(), shrinks);
  EXPECT_EQ(served.manager()->tableSlots(), slots);
}

// A root list of 2^18 values that are `shared` lists one after the other, each of them alone
// keeping a list of its own that holds its index; null where a list could not be made.
APMPArrayValue* keepListsReferredToAgainAndAgain(APMPObjectManager* manager, int shared) {
  manager->resetRun();
  APMPError error;
  APMPArrayValue* kept = manager->arrayValue({}, &error);
  if (kept == nullptr) return nullptr;
  manager->addRoot(kept);
  std::vector<V> referred;
  for (int i = 0; i < shared; ++i) {
    APMPArrayValue* inner = manager->arrayValue({V::number(i)}, &error);
    referred.push_back(V::object(manager->arrayValue({V::object(inner)}, &error)));
  }
  std::vector<V> values;
  for (size_t i = 0; i < (size_t{1} << 18); ++i) values.push_back(referred[i % referred.size()]);
  kept->appendElements(values, &error);
  return error.isSet() ? nullptr : kept;
}

// The marking's stack holds an object once for the values that refer to it, however many there
// are: a kept list of 2^18 values that are one list, or two lists one after the other, marks with
// the stack it keeps at least (before, an entry a value: 2 MiB). Each of those lists alone keeps a
// list of its own, which the collection keeps: pushed once, each is still walked.
TEST(ObjectTablesTest, TheMarkingsStackHoldsAnObjectOnceForTheValuesReferringToIt) {
  for (int shared : {1, 2}) {
    APMPObjectManager manager;
    APMPArrayValue* kept = keepListsReferredToAgainAndAgain(&manager, shared);
    ASSERT_NE(kept, nullptr) << shared;
    manager.resetRun();
    ASSERT_TRUE(manager.collectGarbage()) << shared;
    EXPECT_EQ(manager.trackedObjectCount(), 1u + 2u * static_cast<size_t>(shared)) << shared;
    EXPECT_LE(manager.tableBytes(), kLeastTables) << shared;
  }
}

// The marks a collection sets wrap before they reach the bit that notes an object pushed: a mark
// at that bit would read as marked an object pushed but not yet walked, and the list it alone
// keeps would be freed. The row begins three collections short of the wrap and goes past it with
// the same kept list of 2^18 values as above, every list kept at every collection.
TEST(ObjectTablesTest, TheMarksWrapBeforeTheyReachTheMarkOfAnObjectPushed) {
  for (int shared : {1, 2}) {
    APMPObjectManager manager;
    APMPArrayValue* kept = keepListsReferredToAgainAndAgain(&manager, shared);
    ASSERT_NE(kept, nullptr) << shared;
    manager.setMarkEpochForTesting((uint32_t{1} << 31) - 3);
    for (int collection = 0; collection < 5; ++collection) {
      manager.resetRun();
      ASSERT_TRUE(manager.collectGarbage()) << shared << " " << collection;
      ASSERT_EQ(manager.trackedObjectCount(), 1u + 2u * static_cast<size_t>(shared))
          << shared << " " << collection << " mark " << manager.markEpoch();
      EXPECT_LT(manager.markEpoch(), uint32_t{1} << 31) << shared << " " << collection;
    }
    EXPECT_EQ(manager.markEpoch(), 3u) << shared;
    for (int i = 0; i < shared; ++i) {
      const APMPArrayValue* inner =
          kept->elementAt(static_cast<size_t>(i)).asArray()->elementAt(0).asArray();
      EXPECT_EQ(inner->elementAt(0).numberPayload(), i) << shared;
    }
  }
}

// 400 calls deep (a frame of 6 locals each), or 100 deep with 100 locals each, the next run
// begins with at most 64 frames kept, each with at most 2 KiB of entries.
TEST(ObjectTablesTest, FramesKeptForReuseAreAFewAndSmall) {
  struct Row {
    int depth;
    int locals;
  } rows[] = {{400, 6}, {100, 100}};
  for (const Row& row : rows) {
    std::string locals;
    for (int i = 0; i < row.locals; ++i) locals += " \"v" + std::to_string(i) + "\"";
    ServedEvents served(R"((50 "deep" (46 "d") (41)" + locals + R"()
          (3 "v0" (15 "d")) (3 "v1" (15 "d"))
          (22 (18 (15 "d") 0) (46 (36 (deep (37 (15 "d") 1)))) (46 (36 0)))))",
                        R"((41 "r") (22 (12 (2 (15 "ev") "getEventName" (7)) "deep")
                        (46 (3 "r" (deep )" +
                            std::to_string(row.depth) + R"()))) (36 0))");
    ASSERT_TRUE(served.loaded) << row.depth;
    ASSERT_EQ(served.handle("deep"), 0) << row.depth;
    ASSERT_EQ(served.handle("idle"), 0) << row.depth;
    EXPECT_LE(served.manager()->tableBytes(), size_t{128} << 10) << row.depth;
  }
}

}  // namespace
