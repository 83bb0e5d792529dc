// The collection's trigger sees every byte the memory budget holds, and honest work never fails
// for memory it no longer holds: served programs that keep state across events and make garbage
// at every event (lists, maps, long strings, closures) run thousands of events, and every event
// ends ok. Rows count how events end, on a manual clock; none of them decides by time.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/rules/rules_event_editing.h"
#include "measurement/rules/testing/program_text.h"
#include "platform/dispatch/clock.h"

namespace {

using rules_testing::ParseProgram;

// A served program on a manual clock: `declarations` at the top level, then one edit callback
// whose body is `body` (the event in "ev"). The clock moves only when a row says so, so the fuse
// never stops a run on its own.
struct Served {
  explicit Served(const std::string& declarations, const std::string& body,
                  APMPRuntimeLimits limits = {})
      : editing([&] {
          limits.clock = clock;
          return limits;
        }()) {
    absl::StatusOr<APMPBProgram> program = ParseProgram(
        R"((41 "register") (3 "register" (require "internal.registerCallback")) )" + declarations +
        R"( (50 "rules" (46 "rule") (register "e" (51 "cb" (46 "ev") )" + body +
        R"() (8 "type" "edit"))) (@activity "rules" (8)))");
    EXPECT_TRUE(program.ok()) << program.status();
    platform::Error error;
    loaded = program.ok() && editing.loadProgram(*program, &error);
    EXPECT_TRUE(loaded) << error.description();
  }

  // Handles an event of that name; the code it ended with (0: ok).
  int32_t handle(const std::string& name) {
    platform::Error error;
    editing.handleEvent(APMPEvent(name, 1, {}), &error);
    return error.code();
  }
  APMPObjectManager* manager() { return editing.runtime().objectManager(); }
  size_t used() { return manager()->memoryBudget()->used(); }
  // A collection the fuse of the last run cuts as it begins, as one of a heap too large to mark
  // within it.
  void cutCollection() {
    clock->advanceThreadCpu(std::chrono::milliseconds(41));
    EXPECT_FALSE(manager()->collectGarbage());
  }

  std::shared_ptr<platform::ManualClock> clock = std::make_shared<platform::ManualClock>();
  APMPRulesEventEditing editing;
  bool loaded = false;
};

// Makes "s" a string of 2^`doublings` units.
std::string StringOfDoublings(int doublings) {
  return R"((41 "s" "k") (3 "s" "x") (3 "k" 0)
      (42 (23 (15 "k") )" +
         std::to_string(doublings) + R"() (3 "k" (0 (15 "k") 1)) false
          (46 (3 "s" (0 (15 "s") (15 "s"))))))";
}

// How the events of a row ended: how many ended ok, and the first that did not.
struct Endings {
  int ok = 0;
  int firstFailed = -1;
  int32_t code = 0;
};

Endings HandleEvents(Served& served, int events, const std::string& name = "e",
                     size_t* mostUsed = nullptr) {
  Endings endings;
  for (int i = 0; i < events; ++i) {
    const int32_t code = served.handle(name);
    if (code == 0) {
      ++endings.ok;
    } else if (endings.firstFailed < 0) {
      endings.firstFailed = i;
      endings.code = code;
    }
    if (mostUsed != nullptr) *mostUsed = std::max(*mostUsed, served.used());
  }
  return endings;
}

// A list that holds a long string is a small object holding a large charge: the string charges
// the memory budget itself, and the trigger reads that ledger, so the dead lists are collected in
// proportion to what they hold. Before, the trigger counted only what objects were charged (about
// a hundred bytes a list): an honest program keeping 2^18 numbers and dropping such a list at
// each event climbed a mebibyte an event and failed with code 19 from its 59th event on.
TEST(CollectionTest, TheTriggerSeesTheStringsThatDeadObjectsHold) {
  Served served(
      R"((41 "keep" "j") (3 "keep" (7 1.5)) (3 "j" 0)
      (42 (23 (15 "j") 18) (3 "j" (0 (15 "j") 1)) false
          (46 (3 "keep" (2 (15 "keep") "concat" (7 (15 "keep")))))))",
      StringOfDoublings(19) + R"( (41 "l") (3 "l" (7 (15 "s"))) (36 (16 (15 "keep") "length")))");
  ASSERT_TRUE(served.loaded);
  const size_t held = served.used();
  size_t most = held;
  const Endings endings = HandleEvents(served, 120, "e", &most);
  EXPECT_EQ(endings.ok, 120) << "first failed: event " << endings.firstFailed << ", code "
                             << endings.code;
  // A quarter of what was held, a mebibyte an event, and the event's own strings.
  EXPECT_LT(most, held + (size_t{4} << 20)) << held;
}

// A run that would be refused for memory first collects, under its own fuse: a runtime whose
// last run was refused for memory with garbage held (its collection after that run cut by the
// fuse, or not due) is not wedged. Before, every later run that needed memory was refused too, or
// stopped at its first evaluation once a run had ended over the limit; as those runs made next to
// nothing, the collection never became due again.
TEST(CollectionTest, ARunRefusedForMemoryMakesTheNextCollectFirst) {
  struct Row {
    const char* what;
    const char* fill;  // made again and again into "g" until the memory budget refuses the run
    bool cut;          // the collections around the fill cut by the fuse
    bool over;         // the fill ends over the memory limit (what a list or an appended string
                       // takes is charged once taken)
  } rows[] = {
      {"strings", R"((0 (15 "s") "y"))", false, false},
      {"strings, collection cut", R"((0 (15 "s") "y"))", true, false},
      {"lists, collection cut", R"((2 (15 "base") "slice" (7)))", true, true},
      // Appending to a string only the statement holds is charged once made: kept in a global,
      // the last one leaves the run over the limit, and the next would stop at its first
      // evaluation.
      {"appended strings, collection cut", R"((3 "last" (0 (0 "y" "z") (15 "s"))))", true, true},
  };
  for (const Row& row : rows) {
    APMPRuntimeLimits limits;
    limits.memoryBytes = size_t{16} << 20;
    // Each honest event keeps a count and drops a list holding a 512 KiB string: more than what
    // the fill leaves.
    Served served(StringOfDoublings(18) + R"( (41 "count" "base" "last") (3 "count" 0)
        (3 "base" (7 1.5))
        (42 (23 (16 (15 "base") "length") 4096) 0 false
            (46 (3 "base" (2 (15 "base") "concat" (7 (15 "base")))))))",
                  std::string(R"((22 (12 (2 (15 "ev") "getEventName" (7)) "fill")
                         (46 (41 "g") (3 "g" (7))
                             (42 true 0 false (46 (2 (15 "g") "push" (7 )") +
                      row.fill + R"()))))
                         (46 (3 "count" (0 (15 "count") 1))
                             (41 "t") (3 "t" (7 (0 (15 "s") "z")))))
                     (36 0))",
                  limits);
    ASSERT_TRUE(served.loaded) << row.what;
    if (row.cut) served.cutCollection();
    EXPECT_EQ(served.handle("fill"), kAPMPErrorResourceLimit) << row.what;
    if (row.cut) {
      served.cutCollection();
      // The fill reached the limit (the appended strings past it), and its garbage stayed.
      EXPECT_GT(served.used(), limits.memoryBytes - (size_t{1} << 20)) << row.what;
      EXPECT_EQ(served.used() > limits.memoryBytes, row.over) << row.what;
    }
    const Endings endings = HandleEvents(served, 50);
    EXPECT_EQ(endings.ok, 50) << row.what << ": first failed: event " << endings.firstFailed
                              << ", code " << endings.code;
    EXPECT_LT(served.used(), limits.memoryBytes / 2) << row.what;
  }
}

}  // namespace
