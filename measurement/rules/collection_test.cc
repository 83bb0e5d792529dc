// The collection's trigger sees every byte the memory budget holds, and honest work never fails
// for memory it no longer holds: served programs that keep state across events and make garbage
// at every event (lists, maps, long strings, closures) run thousands of events, and every event
// ends ok. Rows count how events end, on a manual clock; none of them decides by time.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELLUM_HAS_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VELLUM_HAS_ASAN)
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif
#include <sys/mman.h>

#include "measurement/rules/rules_event_editing.h"
#include "measurement/rules/testing/program_text.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/log.h"
#include "platform/foundation/process_allocator.h"

namespace {

using rules_testing::ParseProgram;

// The manual clock, with cuts: a reading of processor time the row names comes 41 ms after the one
// before it, past any fuse (40 ms) that was armed before it. Either the n-th reading from now, or
// each reading with a probability, drawn from a seed; and with setCpuPerRead, every reading moves
// it by that much after it is taken. Nothing else moves it. As on a real thread, the processor
// time the thread uses passes on the monotonic clock too.
class CutClock : public platform::ManualClock {
 public:
  void cutAtReading(int n) { cutAt_ = readings_ + static_cast<uint64_t>(n); }
  uint64_t readings() const { return readings_; }
  void cutAtRandom(double probability, uint64_t seed) {
    probability_ = probability;
    random_.seed(seed);
  }
  void setCpuPerRead(platform::Duration d) { perRead_ = d; }
  platform::Duration threadCpuTime() const override {
    ++readings_;
    auto* self = const_cast<CutClock*>(this);
    if (readings_ == cutAt_ || (probability_ > 0 && std::uniform_real_distribution<double>(
                                                        0, 1)(random_) < probability_)) {
      self->advanceThreadCpu(std::chrono::milliseconds(41));
    }
    const platform::Duration reading = platform::ManualClock::threadCpuTime();
    if (perRead_ > platform::Duration::zero()) self->advanceThreadCpu(perRead_);
    return reading;
  }
  platform::MonotonicTime monotonicNow() const override {
    return platform::ManualClock::monotonicNow() + platform::ManualClock::threadCpuTime();
  }

 private:
  mutable uint64_t readings_ = 0;
  uint64_t cutAt_ = 0;
  double probability_ = 0;
  platform::Duration perRead_{0};
  mutable std::mt19937_64 random_;
};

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
    load(R"((41 "register") (3 "register" (require "internal.registerCallback")) )" + declarations +
         R"( (50 "rules" (46 "rule") (register "e" (51 "cb" (46 "ev") )" + body +
         R"() (8 "type" "edit"))) (@activity "rules" (8)))");
  }
  // A whole program, its host modules set up first.
  struct Whole {
    std::string text;
    std::function<void(APMPRulesEventEditing&, CutClock*)> setUp;
  };
  Served(const Whole& whole, APMPRuntimeLimits limits)
      : editing([&] {
          limits.clock = clock;
          return limits;
        }()) {
    if (whole.setUp) whole.setUp(editing, clock.get());
    load(whole.text);
  }
  void load(const std::string& text) {
    absl::StatusOr<APMPBProgram> program = ParseProgram(text);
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

  std::shared_ptr<CutClock> clock = std::make_shared<CutClock>();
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
// proportion to what they hold, as those whose own slots hold it are. Before, the trigger counted
// only what objects were charged (about a hundred bytes a list): an honest program keeping 2^18
// numbers and dropping a list holding a 2^19-unit string at each event climbed a mebibyte an
// event and failed with code 19 from its 59th event on.
TEST(CollectionTest, TheTriggerSeesWhatDeadObjectsHold) {
  struct Row {
    const char* what;
    std::string dropped;  // what each event drops
  } rows[] = {
      {"a list holding a long string", StringOfDoublings(19) + R"( (41 "l") (3 "l" (7 (15 "s"))))"},
      {"a list of 2^16 holes", R"((41 "l") (3 "l" (7)) (43 (15 "l") "length" 65536))"},
  };
  for (const Row& row : rows) {
    Served served(R"((41 "keep" "j") (3 "keep" (7 1.5)) (3 "j" 0)
        (42 (23 (15 "j") 18) (3 "j" (0 (15 "j") 1)) false
            (46 (3 "keep" (2 (15 "keep") "concat" (7 (15 "keep")))))))",
                  row.dropped + R"( (36 (16 (15 "keep") "length")))");
    ASSERT_TRUE(served.loaded) << row.what;
    const size_t held = served.used();
    const size_t objects = served.manager()->trackedObjectCount();
    size_t most = held;
    const Endings endings = HandleEvents(served, 120, "e", &most);
    EXPECT_EQ(endings.ok, 120) << row.what << ": first failed: event " << endings.firstFailed
                               << ", code " << endings.code;
    // A quarter of what was held, a mebibyte an event, and the event's own strings.
    EXPECT_LT(most, held + (size_t{4} << 20)) << row.what;
    // The dead lists of the last few events at most.
    EXPECT_LT(served.manager()->trackedObjectCount(), objects + 10) << row.what;
  }
}

// The garbage let stay between collections is sized by what marking costs, not by what the
// budget holds: forty strings of a mebibyte kept (a list of forty values to mark) let little
// garbage stay, so the dead lists each holding a string of a mebibyte are collected within an
// event or two. Sized by what was held (a quarter of it), 10 MiB of them stayed, and an event that
// needed 16 MiB then failed for memory the program no longer held.
TEST(CollectionTest, TheGarbageLetStayIsWhatMarkingCosts) {
  Served served(StringOfDoublings(19) + R"( (41 "kept" "i" "n") (3 "kept" (7)) (3 "i" 0) (3 "n" 0)
      (42 (23 (15 "i") 40) (3 "i" (0 (15 "i") 1)) false
          (46 (2 (15 "kept") "push" (7 (0 (15 "s") (15 "i")))))))",
                R"((41 "l") (3 "l" (7 (0 (15 "s") (15 "n")))) (3 "n" (0 (15 "n") 1)) (36 0))");
  ASSERT_TRUE(served.loaded);
  const size_t held = served.used();
  ASSERT_GT(held, size_t{40} << 20);
  size_t most = held;
  const Endings endings = HandleEvents(served, 30, "e", &most);
  EXPECT_EQ(endings.ok, 30);
  EXPECT_LT(most, held + (size_t{3} << 20));
}

// A run refused for memory while garbage was charged is collected in full and run again, once (a
// run that began right after a whole collection, or failed for another reason, is not);
// refused again, the next run collects first, under its own fuse: a runtime whose last run was
// refused for memory with garbage held (its collection after that run cut by the fuse, or not
// due) is not wedged. Before, every later run that needed memory was refused too, or
// stopped at its first evaluation once a run had ended over the limit; as those runs made next to
// nothing, the collection never became due again.
TEST(CollectionTest, ARunRefusedForMemoryMakesTheNextCollectFirst) {
  struct Row {
    const char* what;
    const char* fill;  // made again and again into "g" until the memory budget refuses the run
    bool cut;          // the collections around the fill cut by the fuse
  } rows[] = {
      {"strings", R"((0 (15 "s") "y"))", false},
      {"strings, collection cut", R"((0 (15 "s") "y"))", true},
      {"lists, collection cut", R"((2 (15 "base") "slice" (7)))", true},
      // Appending to a string only the statement holds is charged once made: kept in a global,
      // the last one leaves the run over the limit, and the next would stop at its first
      // evaluation.
      {"appended strings, collection cut", R"((3 "last" (0 (0 "y" "z") (15 "s"))))", true},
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
                  std::string(R"((22 (12 (2 (15 "ev") "getEventName" (7)) "loop")
                         (46 (42 true 0 false (46 1))))
                     (22 (12 (2 (15 "ev") "getEventName" (7)) "fill")
                         (46 (41 "g") (3 "g" (7))
                             (42 true 0 false (46 (2 (15 "g") "push" (7 )") +
                      row.fill + R"()))))
                         (46 (22 (12 (2 (15 "ev") "getEventName" (7)) "crumb")
                                 (46 (41 "c") (3 "c" (7 1 2 3)))
                                 (46 (3 "count" (0 (15 "count") 1))
                                     (41 "t") (3 "t" (7 (0 (15 "s") "z")))))))
                     (36 0))",
                  limits);
    ASSERT_TRUE(served.loaded) << row.what;
    // A little garbage no collection has looked at.
    EXPECT_EQ(served.handle("crumb"), 0) << row.what;
    if (row.cut) served.cutCollection();
    // Refused, collected in full, run again and refused again: memory the run itself holds.
    EXPECT_EQ(served.handle("fill"), kAPMPErrorResourceLimit) << row.what;
    EXPECT_EQ(served.editing.memoryRetries(), 1u) << row.what;
    if (row.cut) served.cutCollection();
    // Begun with a full collection (the last run was refused), a refused run is not run again.
    EXPECT_EQ(served.handle("fill"), kAPMPErrorResourceLimit) << row.what;
    EXPECT_EQ(served.editing.memoryRetries(), 1u) << row.what;
    const Endings endings = HandleEvents(served, 50);
    EXPECT_EQ(endings.ok, 50) << row.what << ": first failed: event " << endings.firstFailed
                              << ", code " << endings.code;
    EXPECT_LT(served.used(), limits.memoryBytes / 2) << row.what;
    // A run that fails for another reason is not run again, a refusal for memory before it
    // notwithstanding.
    EXPECT_EQ(served.handle("crumb"), 0) << row.what;
    EXPECT_EQ(served.handle("loop"), kAPMPErrorInstructionLimit) << row.what;
    EXPECT_EQ(served.editing.memoryRetries(), 1u) << row.what;
  }
}

// What collections an idle event starts or ends with stays in proportion to what the runs made:
// after the budget fell below where the trigger counted from (a kept string let go), and after a
// run refused for memory and the full collection that followed it, idle events over a kept heap
// of 20,000 lists do not collect. Before the trigger counted from the lower figure, the
// drop wrapped its count round and every event collected; a refusal that a whole collection did
// not clear made every event start with one (each marking the whole heap: 0.09 ms an idle event
// became 15 ms with 680,000 objects kept).
TEST(CollectionTest, IdleEventsDoNotCollectAfterADropOrARefusal) {
  struct Row {
    const char* what;
    const char* event;     // the event before the idle ones
    int32_t code;          // what it ends with
    uint64_t collections;  // with the idle events after it
  } rows[] = {
      // The budget falls by the string's mebibyte, below where the trigger counts from.
      {"a kept string let go", "drop", 0, 0},
      // The one after the event (the refused run made a budget's worth; it began right after a
      // whole collection, so it is not run again).
      {"a run refused for memory", "fill", kAPMPErrorResourceLimit, 1},
  };
  for (const Row& row : rows) {
    APMPRuntimeLimits limits;
    limits.memoryBytes = size_t{16} << 20;
    Served served(StringOfDoublings(19) + R"( (41 "keep" "i") (3 "keep" (7)) (3 "i" 0)
        (42 (23 (15 "i") 20000) (3 "i" (0 (15 "i") 1)) false (46 (2 (15 "keep") "push" (7 (7))))))",
                  R"((22 (12 (2 (15 "ev") "getEventName" (7)) "drop") (46 (3 "s" 0)))
                    (22 (12 (2 (15 "ev") "getEventName" (7)) "fill")
                        (46 (41 "g") (3 "g" (7))
                            (42 true 0 false (46 (2 (15 "g") "push" (7 (0 (15 "s") "y")))))))
                    (36 0))",
                  limits);
    ASSERT_TRUE(served.loaded) << row.what;
    ASSERT_TRUE(served.manager()->collectGarbage());
    const uint64_t collections = served.manager()->collectionsCompleted();
    EXPECT_EQ(served.handle(row.event), row.code) << row.what;
    const Endings endings = HandleEvents(served, 50, "idle");
    EXPECT_EQ(endings.ok, 50) << row.what;
    EXPECT_EQ(served.manager()->collectionsCompleted() - collections, row.collections) << row.what;
  }
}

// Makes "<name>" a list of 2^`doublings` numbers, doubled in place.
std::string ListOfDoublings(const std::string& name, int doublings) {
  return "(3 \"" + name + "\" (7 1.5)) (3 \"k\" 0) (42 (23 (15 \"k\") " +
         std::to_string(doublings) + ") (3 \"k\" (0 (15 \"k\") 1)) false (46 (2 (15 \"" + name +
         "\") \"push\" (15 \"" + name + "\"))))";
}

// A refusal for memory is said only of memory the program holds after a full collection: a run
// refused while garbage was charged that no collection had looked at is collected in full and run
// again, from the event as handed in. Eight lists of 2^16 numbers kept (8 of 16 MiB, costly to
// mark, so a quarter of that may stay as garbage); nine events drop a list of 2^13 numbers each,
// the tenth holds three of 2^17 and one of 2^16 (7 MiB): with a mebibyte of garbage it does not
// fit, without it it does.
// Every event ends ok, and some were run again. Before, every tenth event failed with code 19.
TEST(CollectionTest, ARunRefusedWhileGarbageWasChargedIsCollectedAndRunAgain) {
  APMPRuntimeLimits limits;
  limits.memoryBytes = size_t{16} << 20;
  Served served(R"((41 "kept" "a" "k" "n") (3 "kept" (7)) (3 "n" 0)
      (42 (23 (16 (15 "kept") "length") 8) 0 false
          (46 )" + ListOfDoublings("a", 16) +
                    R"( (2 (15 "kept") "push" (7 (15 "a"))))))",
                R"((41 "b1" "b2" "b3" "b4" "small")
                   (22 (12 (25 (15 "n") 10) 9)
                       (46 )" +
                    ListOfDoublings("b1", 17) + " " + ListOfDoublings("b2", 17) + " " +
                    ListOfDoublings("b3", 17) + " " + ListOfDoublings("b4", 16) + R"()
                       (46 )" +
                    ListOfDoublings("small", 13) + R"())
                   (3 "n" (0 (15 "n") 1)) (36 0))",
                limits);
  ASSERT_TRUE(served.loaded);
  const Endings endings = HandleEvents(served, 200);
  EXPECT_EQ(endings.ok, 200) << "first failed: event " << endings.firstFailed << ", code "
                             << endings.code;
  EXPECT_GT(served.editing.memoryRetries(), 0u);
}

// A number a program wrote into an event, whether it was stored as an integer or not.
double NumberOf(const platform::Value& value) {
  if (value.isInt()) return static_cast<double>(*value.asInt());
  return value.isDouble() ? *value.asDouble() : -1;
}

// A program's state, its edits and the events it creates follow the events handed in one for one,
// however the library frees memory: a global counter, a parameter the first callback adds one to,
// and an event the create callback logs with the counter, over 2,000 events, some refused for
// garbage on their first try. Eight lists of 2^12 numbers kept (512 KiB of 1 MiB, costly to mark,
// so a quarter of that may stay as garbage); nine events drop a list of 2^9 numbers each, the
// tenth's second callback holds 448 KiB: with the garbage it does not fit, without it it does. The
// first callback counts before the second is refused: the event run again sees the count as it was
// and counts it once (before, the retry counted it twice: 2,199 in 2,000 events of a program near
// its budget), and its edit and created event are made once. A second callback that first writes
// into a kept list cannot be undone: it is not run again and fails, once, and the next such event
// collects first; its writes too happen once an event.
TEST(CollectionTest, AProgramSeesEachEventOnceWhateverTheCollectionDoes) {
  struct Row {
    const char* what;
    const char* first;  // what the second callback does first, in a large event
    bool undoable;
    int events;
  } rows[] = {
      {"refused after counting", "", true, 2000},
      {"refused after writing into a kept list", R"((2 (15 "log") "push" (7 (15 "n"))))", false,
       500},
  };
  for (const Row& row : rows) {
    APMPRuntimeLimits limits;
    limits.memoryBytes = size_t{1} << 20;
    const std::string text = R"((41 "register" "logEvent" "kept" "log" "n" "a" "k")
        (3 "register" (require "internal.registerCallback"))
        (3 "logEvent" (require "internal.eventLogger"))
        (3 "kept" (7)) (3 "log" (7)) (3 "n" 0)
        (42 (23 (16 (15 "kept") "length") 8) 0 false
            (46 )" + ListOfDoublings("a", 12) +
                             R"( (2 (15 "kept") "push" (7 (15 "a")))))
        (50 "count" (46 "ev") (3 "n" (0 (15 "n") 1))
            (2 (15 "ev") "setParamValue"
               (7 "count" (0 (2 (15 "ev") "getParamValue" (7 "count")) 1)))
            (36 0))
        (50 "hold" (46 "ev") (41 "b1" "b2" "b3" "b4" "small" "k")
            (22 (12 (25 (15 "n") 10) 0)
                (46 )" + row.first +
                             " " + ListOfDoublings("b1", 13) + " " + ListOfDoublings("b2", 13) +
                             " " + ListOfDoublings("b3", 13) + " " + ListOfDoublings("b4", 12) +
                             R"()
                (46 )" + ListOfDoublings("small", 9) +
                             R"())
            (36 0))
        (50 "create" (46 "ev")
            (logEvent "made" 1 (8 "n" (15 "n") "logged" (16 (15 "log") "length")))
            (36 0))
        (50 "rules" (46 "rule")
            (register "e" (15 "count") (8 "type" "edit" "priority" 1))
            (register "e" (15 "hold") (8 "type" "edit" "priority" 2))
            (register "e" (15 "create") (8 "type" "create")))
        (@activity "rules" (8)))";
    Served served(Served::Whole{text, nullptr}, limits);
    ASSERT_TRUE(served.loaded) << row.what;
    platform::ScopedLogCapture log;
    int failed = 0;
    for (int i = 0; i < row.events; ++i) {
      platform::Error error;
      served.editing.handleEvent(APMPEvent("e", 1, {{"count", platform::Value(int64_t{0})}}),
                                 &error);
      if (error.code() != 0) {
        ++failed;
        continue;
      }
      const APMPEventContext& context = served.editing.eventContext();
      ASSERT_EQ(NumberOf(context.outputEvent().parameters().at("count")), 1) << row.what << i;
      ASSERT_EQ(context.eventsToLog().size(), 1u) << row.what << i;
      const platform::Value::Dictionary& made = context.eventsToLog()[0].parameters();
      ASSERT_EQ(NumberOf(made.at("n")), i + 1) << row.what;
      ASSERT_EQ(NumberOf(made.at("logged")), row.undoable ? 0 : (i + 1) / 10) << row.what << i;
    }
    // The failure that keeps its effects is told apart from a refusal for memory the program
    // holds (both code 19): counted, and one log line each.
    const std::vector<std::string> lines = log.lines();
    const auto kept = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("keeps its effects") != std::string::npos;
    });
    if (row.undoable) {
      EXPECT_EQ(failed, 0) << row.what;
      EXPECT_GT(served.editing.memoryRetries(), 0u) << row.what;
      EXPECT_EQ(served.editing.keptEffectsRefusals(), 0u) << row.what;
      EXPECT_EQ(kept, 0) << row.what;
    } else {
      EXPECT_EQ(failed, 1) << row.what;
      EXPECT_EQ(served.editing.memoryRetries(), 0u) << row.what;
      EXPECT_EQ(served.editing.keptEffectsRefusals(), 1u) << row.what;
      EXPECT_EQ(kept, 1) << row.what;
    }
  }
}

// Every list a run makes is charged once, where it is made: a kept list of 2^16 numbers (a
// mebibyte) sliced 33 or 36 times into one local within each event (36 MiB made, 2 held) ends
// every event ok. Before, a list made by a native operation was charged its slots twice until the
// next collection, and every such event failed with code 19.
TEST(CollectionTest, ListsMadeByNativeOperationsAreChargedOnce) {
  for (const int slices : {33, 36}) {
    Served served(R"((41 "kept" "k") )" + ListOfDoublings("kept", 16),
                  R"((41 "loc" "i") (3 "i" 0)
                     (42 (23 (15 "i") )" +
                      std::to_string(slices) +
                      R"() (3 "i" (0 (15 "i") 1)) false
                         (46 (3 "loc" (2 (15 "kept") "slice" (7)))))
                     (36 0))");
    ASSERT_TRUE(served.loaded) << slices;
    const Endings endings = HandleEvents(served, 4);
    EXPECT_EQ(endings.ok, 4) << slices << " slices: code " << endings.code;
    EXPECT_EQ(served.editing.memoryRetries(), 0u) << slices;
  }
}

// The garbage let stay is at least 16 KiB, however little marking costs and however near the
// budget's edge the program holds: idle events over forty kept strings of a mebibyte (a few
// objects to mark) collect rarely, not at every event.
TEST(CollectionTest, IdleEventsOverAHeapCheapToMarkCollectRarely) {
  Served served(StringOfDoublings(19) + R"( (41 "kept" "i") (3 "kept" (7)) (3 "i" 0)
      (42 (23 (15 "i") 40) (3 "i" (0 (15 "i") 1)) false
          (46 (2 (15 "kept") "push" (7 (0 (15 "s") (15 "i")))))))",
                R"((36 0))");
  ASSERT_TRUE(served.loaded);
  const uint64_t collections = served.manager()->collectionsCompleted();
  const Endings endings = HandleEvents(served, 100, "idle");
  EXPECT_EQ(endings.ok, 100);
  EXPECT_LE(served.manager()->collectionsCompleted() - collections, 2u);
}

// The garbage let stay follows what a collection marks: a heap whose marking walks little (a few
// objects) lets stay as much as it marks, at least 16 KiB, so its garbage is freed while a data
// cache still holds it; one whose marking walks more than 64 KiB (1,500 kept lists) lets at
// least 64 KiB stay. Each event drops a list of eight numbers.
TEST(CollectionTest, TheGarbageLetStayFollowsWhatTheMarkingWalks) {
  struct Row {
    const char* what;
    int keptLists;
    size_t fewest;  // bytes the garbage reaches at least before a collection
    size_t most;    // and at most
  } rows[] = {
      {"a heap cheap to mark", 0, size_t{15} << 10, size_t{17} << 10},
      {"a heap whose marking walks more than 64 KiB", 1500, size_t{63} << 10, size_t{66} << 10},
  };
  for (const Row& row : rows) {
    Served served(R"((41 "keep" "i") (3 "keep" (7)) (3 "i" 0)
        (42 (23 (15 "i") )" +
                      std::to_string(row.keptLists) +
                      R"() (3 "i" (0 (15 "i") 1)) false (46 (2 (15 "keep") "push" (7 (7))))))",
                  R"((41 "g") (3 "g" (7 1 2 3 4 5 6 7 8)) (36 0))");
    ASSERT_TRUE(served.loaded) << row.what;
    ASSERT_TRUE(served.manager()->collectGarbage());
    const size_t held = served.used();
    size_t mostUsed = held;
    const uint64_t collections = served.manager()->collectionsCompleted();
    const Endings endings = HandleEvents(served, 1000, "e", &mostUsed);
    EXPECT_EQ(endings.ok, 1000) << row.what;
    EXPECT_GT(served.manager()->collectionsCompleted(), collections) << row.what;
    EXPECT_GE(mostUsed - held, row.fewest) << row.what;
    EXPECT_LE(mostUsed - held, row.most) << row.what;
  }
}

// An event run again holds within the time one event is allowed: the collection before it and the
// run share what is left of the refused try's fuse, and start only when what is left holds
// another try as long as the first. Each try spends some of its fuse first (a host module that
// moves the clock, by the row's first figure in the try and its second in the run again, and a
// quarter of a millisecond each reading after it) before it is refused a string of a mebibyte;
// the collection of 20,000 kept lists reads the fuse some twenty times. A try that spent 4 ms is
// run again and ends ok; one that spent 22 ms (more than half) is not, and fails, undone; one
// that spent 10 ms is run again, and the run again that spends 26 ms more passes what is left
// (less than a fuse of its own) and fails, undone. Before, the collection and the run again each
// had a fuse of their own: an event took up to three fuses.
TEST(CollectionTest, AnEventRunAgainHoldsWithinTheTimeOfOneEvent) {
  struct Row {
    int spentMs;
    int againMs;
    int32_t code;
    uint64_t retries;
    uint64_t outOfTime;
  } rows[] = {{4, 4, 0, 1, 0},
              {22, 22, kAPMPErrorResourceLimit, 0, 1},
              {10, 26, kAPMPErrorResourceLimit, 1, 0}};
  for (const Row& row : rows) {
    APMPRuntimeLimits limits;
    limits.memoryBytes = size_t{4} << 20;
    const std::string text = R"((41 "register" "spend" "lists" "i")
        (3 "register" (require "internal.registerCallback"))
        (3 "spend" (require "internal.spend"))
        (3 "lists" (7)) (3 "i" 0) )" +
                             StringOfDoublings(19) +
                             R"( (42 (23 (15 "i") 20000) (3 "i" (0 (15 "i") 1)) false
            (46 (43 (15 "lists") (15 "i") (7))))
        (50 "hold" (46 "ev") (41 "b" "small" "k")
            (22 (12 (2 (15 "ev") "getEventName" (7)) "large")
                (46 (spend) (3 "b" (0 (15 "s") "y")))
                (46 )" + ListOfDoublings("small", 12) +
                             R"())
            (36 0))
        (50 "rules" (46 "rule") (register "e" (15 "hold") (8 "type" "edit")))
        (@activity "rules" (8)))";
    auto calls = std::make_shared<int>(0);
    const Row at = row;
    Served served(Served::Whole{text,
                                [at, calls](APMPRulesEventEditing& editing, CutClock* clock) {
                                  editing.setModuleCreator(
                                      [clock, at, calls] {
                                        return std::make_shared<APMPObjectProvider>(
                                            "internal.spend", [clock, at, calls] {
                                              clock->advanceThreadCpu(std::chrono::milliseconds(
                                                  (*calls)++ == 0 ? at.spentMs : at.againMs));
                                              clock->setCpuPerRead(std::chrono::microseconds(250));
                                              return platform::Value();
                                            });
                                      },
                                      "internal.spend");
                                }},
                  limits);
    ASSERT_TRUE(served.loaded) << row.spentMs;
    ASSERT_TRUE(served.manager()->collectGarbage());
    const size_t held = served.used();
    // Garbage no collection has looked at: enough that the large event does not fit beside it.
    int small = 0;
    while (served.used() + (size_t{1} << 20) <= limits.memoryBytes && small < 20) {
      EXPECT_EQ(served.handle("small"), 0);
      ++small;
    }
    ASSERT_LT(small, 20);
    ASSERT_LE(held + (size_t{1} << 20) + 64, limits.memoryBytes);
    EXPECT_EQ(served.handle("large"), row.code) << row.spentMs;
    EXPECT_EQ(served.editing.memoryRetries(), row.retries) << row.spentMs;
    EXPECT_EQ(served.editing.retriesOutOfTime(), row.outOfTime) << row.spentMs;
  }
}

// On a clock whose wall time bounds its processor time (the machine's own), a run's fuse is armed
// only once the run has lasted a millisecond on the monotonic clock: an ordinary event reads the
// thread's processor time not at all (on any other clock, every run arms its fuse, one reading),
// and a run that goes on is still stopped within its limit. The long run calls a host module that
// moves the clock 10 us a call until the fuse stops it; what it used from its first call to its
// last is the fuse's 40 ms, give or take the look it was seen at. Before, every run armed its
// fuse, and arming read the thread's clock: a system call, a third of an edited event.
TEST(CollectionTest, AnOrdinaryEventReadsNoThreadClockAndALongRunStopsAtItsFuse) {
  struct Row {
    bool bounded;
    bool readsPerEvent;
  } rows[] = {{false, true}, {true, false}};
  for (const Row& row : rows) {
    APMPRuntimeLimits limits;
    limits.clockBoundedByWallTime = row.bounded;
    auto first = std::make_shared<platform::Duration>(-1);
    auto last = std::make_shared<platform::Duration>(0);
    const std::string text = R"((41 "register" "spend")
        (3 "register" (require "internal.registerCallback"))
        (3 "spend" (require "internal.spend"))
        (50 "run" (46 "ev")
            (22 (12 (2 (15 "ev") "getEventName" (7)) "long") (46 (42 true 0 false (46 (spend)))))
            (36 0))
        (50 "rules" (46 "rule") (register "e" (15 "run") (8 "type" "edit")))
        (@activity "rules" (8)))";
    Served served(
        Served::Whole{text,
                      [first, last](APMPRulesEventEditing& editing, CutClock* clock) {
                        editing.setModuleCreator(
                            [clock, first, last] {
                              return std::make_shared<APMPObjectProvider>(
                                  "internal.spend", [clock, first, last] {
                                    const platform::Duration now =
                                        clock->platform::ManualClock::threadCpuTime();
                                    if (*first < platform::Duration::zero()) *first = now;
                                    clock->advanceThreadCpu(std::chrono::microseconds(10));
                                    *last = now + std::chrono::microseconds(10);
                                    return platform::Value();
                                  });
                            },
                            "internal.spend");
                      }},
        limits);
    ASSERT_TRUE(served.loaded) << row.bounded;
    const uint64_t readings = served.clock->readings();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(served.handle("short"), 0) << row.bounded;
    if (row.readsPerEvent) {
      EXPECT_GE(served.clock->readings() - readings, 100u);
    } else {
      EXPECT_EQ(served.clock->readings(), readings);
    }
    EXPECT_EQ(served.handle("long"), kAPMPErrorResourceLimit) << row.bounded;
    EXPECT_TRUE(served.manager()->fuseBlown()) << row.bounded;
    EXPECT_GE(*last - *first, std::chrono::milliseconds(40)) << row.bounded;
    EXPECT_LE(*last - *first, std::chrono::microseconds(40300)) << row.bounded;
  }
}

// Every maker of lists, maps, strings, closures and frames checks the memory it takes once, where
// it takes it, and is charged it once: a kept set at the budget's edge beside the largest result
// a maker's kind can make that fits ends every event ok over 1,000 events (the result made every
// tenth event and dropped), and the same result with a little less room is refused with code 19.
// The room each result needs is measured once under a large budget (what the event's run took at
// most past what the budget held before it), and the budget then set to what the kept set holds
// plus that, plus or minus 8 KiB; a result the maker grows in steps needs at least `least`
// bytes however its storage grows. Before, a list made by concat reserved its storage uncharged,
// the first append charged all of it and the next asked for those slots again: beside a kept set
// that left room for the result, every such event failed with code 19.
struct MakerRow {
  const char* what;
  std::string declarations;  // the kept set
  std::string maker;         // what every tenth event makes into the local "r"
  size_t least;              // bytes the result holds at least (0: what it was measured to take)
};

// The declarations and the edit callback's body of a maker row.
std::string MakerBody(const std::string& maker) {
  return R"((41 "r" "k") (22 (12 (25 (15 "n") 10) 0) (46 )" + maker +
         R"()) (3 "n" (0 (15 "n") 1)) (36 0))";
}

std::vector<MakerRow> MakerRows() {
  constexpr size_t kSlot = 16;
  return {
      {"concat of a kept list with itself",
       R"((41 "n" "kept" "k") (3 "n" 0) )" + ListOfDoublings("kept", 13),
       R"((3 "r" (2 (15 "kept") "concat" (7 (15 "kept")))))", kSlot << 14},
      {"a list doubled by concat", R"((41 "n") (3 "n" 0))",
       R"((3 "r" (7 1.5)) (3 "k" 0) (42 (23 (15 "k") 14) (3 "k" (0 (15 "k") 1)) false
           (46 (3 "r" (2 (15 "r") "concat" (7 (15 "r")))))))",
       kSlot << 14},
      {"a slice of a kept list", R"((41 "n" "kept" "k") (3 "n" 0) )" + ListOfDoublings("kept", 14),
       R"((3 "r" (2 (15 "kept") "slice" (7))))", kSlot << 14},
      {"filter", R"((41 "n" "kept" "k") (3 "n" 0) )" + ListOfDoublings("kept", 12),
       R"((3 "r" (2 (15 "kept") "filter" (7 (51 "f" (46 "x") (36 true))))))", kSlot << 12},
      {"map", R"((41 "n" "kept" "k") (3 "n" 0) )" + ListOfDoublings("kept", 12),
       R"((3 "r" (2 (15 "kept") "map" (7 (51 "f" (46 "x") (36 (15 "x")))))))", kSlot << 12},
      {"push", R"((41 "n") (3 "n" 0))",
       R"((3 "r" (7)) (3 "k" 0) (42 (23 (15 "k") 4096) (3 "k" (0 (15 "k") 1)) false
           (46 (2 (15 "r") "push" (7 (15 "k"))))))",
       kSlot << 12},
      {"a length set", R"((41 "n") (3 "n" 0))", R"((3 "r" (7)) (43 (15 "r") "length" 32768))",
       kSlot << 15},
      {"splice into a copy of a kept list",
       R"((41 "n" "kept" "k") (3 "n" 0) )" + ListOfDoublings("kept", 13),
       R"((3 "r" (2 (15 "kept") "slice" (7))) (2 (15 "r") "splice" (7 0 0 1 2 3)))",
       (kSlot << 13) + 3 * kSlot},
      {"a string joined to itself", R"((41 "n") (3 "n" 0) )" + StringOfDoublings(15),
       R"((3 "r" (0 (15 "s") (15 "s"))))", size_t{2} << 15},
      {"split into units", R"((41 "n") (3 "n" 0) )" + StringOfDoublings(12),
       R"((3 "r" (2 (15 "s") "split" (7 ""))))", 0},
      {"a map of 2,048 names", R"((41 "n") (3 "n" 0))",
       R"((3 "r" (8)) (3 "k" 0) (42 (23 (15 "k") 2048) (3 "k" (0 (15 "k") 1)) false
           (46 (43 (15 "r") (0 "key" (15 "k")) (15 "k")))))",
       0},
      {"closures that each keep their frame",
       R"((41 "n") (3 "n" 0)
          (50 "mk" (46 "a") (41 "b" "c") (3 "b" (15 "a")) (36 (51 "g" (46) (36 (15 "b"))))))",
       R"((3 "r" (7)) (3 "k" 0) (42 (23 (15 "k") 512) (3 "k" (0 (15 "k") 1)) false
           (46 (2 (15 "r") "push" (7 (mk (15 "k")))))))",
       0},
      {"frames of a deep recursion",
       R"((41 "n") (3 "n" 0)
          (50 "deep" (46 "d") (41 "a" "b" "c" "e" "f" "g" "h" "i" "j" "l")
              (22 (18 (15 "d") 0) (46 (36 (deep (37 (15 "d") 1)))) (46 (36 0)))))",
       R"((3 "r" (deep 200)))", 0},
  };
}

TEST(CollectionTest, EveryMakerTakesWhatFitsBesideAKeptSetAtTheBudgetsEdge) {
  constexpr size_t kSlack = size_t{8} << 10;
  for (const MakerRow& row : MakerRows()) {
    const std::string body = MakerBody(row.maker);
    size_t held = 0;
    size_t need = 0;
    {
      APMPRuntimeLimits large;
      large.memoryBytes = size_t{256} << 20;
      Served probe(row.declarations, body, large);
      ASSERT_TRUE(probe.loaded) << row.what;
      ASSERT_TRUE(probe.manager()->collectGarbage());
      held = probe.used();
      ASSERT_EQ(probe.handle("e"), 0) << row.what;
      need = probe.manager()->memoryBudget()->peak() - held;
    }
    const size_t least = row.least == 0 ? need : row.least;
    EXPECT_GE(need, least) << row.what;
    {
      APMPRuntimeLimits limits;
      limits.memoryBytes = held + need + kSlack;
      Served served(row.declarations, body, limits);
      ASSERT_TRUE(served.loaded) << row.what;
      const Endings endings = HandleEvents(served, 1000);
      EXPECT_EQ(endings.ok, 1000) << row.what << ": " << (need >> 10) << " KiB beside "
                                  << (held >> 10) << " KiB; first failed: event "
                                  << endings.firstFailed << ", code " << endings.code;
    }
    {
      APMPRuntimeLimits limits;
      limits.memoryBytes = held + std::min(need, least) - kSlack;
      Served served(row.declarations, body, limits);
      ASSERT_TRUE(served.loaded) << row.what;
      EXPECT_EQ(served.handle("e"), kAPMPErrorResourceLimit) << row.what;
      // Refused before it was taken: the budget never held more than its limit, but for the one
      // small object a run may make past it before its next evaluation refuses (a call frame
      // with a dozen names and their index: 1.8 KiB).
      EXPECT_LE(served.manager()->memoryBudget()->peak(), limits.memoryBytes + 2048) << row.what;
    }
  }
}

// A kept list that grows past its storage at the budget's edge moves to what the room allows, not
// to twice its storage: 2^14 numbers kept (256 KiB of storage, all of it used) with 64 KiB of
// room, one number pushed an event for 100 events. Doubled, its storage would take 256 KiB more,
// charged past the budget, and the event would fail.
TEST(CollectionTest, AListGrowingAtTheBudgetsEdgeTakesTheRoomItHas) {
  const std::string declarations =
      R"((41 "n" "kept" "k") (3 "n" 0) )" + ListOfDoublings("kept", 14);
  const std::string body = R"((2 (15 "kept") "push" (7 (15 "n"))) (3 "n" (0 (15 "n") 1)) (36 0))";
  size_t held = 0;
  {
    Served probe(declarations, body);
    ASSERT_TRUE(probe.loaded);
    ASSERT_TRUE(probe.manager()->collectGarbage());
    held = probe.used();
  }
  APMPRuntimeLimits limits;
  limits.memoryBytes = held + (size_t{64} << 10);
  Served served(declarations, body, limits);
  ASSERT_TRUE(served.loaded);
  const Endings endings = HandleEvents(served, 100);
  EXPECT_EQ(endings.ok, 100) << "first failed: event " << endings.firstFailed << ", code "
                             << endings.code;
}

// The memory mapping that holds `address`: whether the system was asked to back it with large
// pages (the "hg" of its flags in /proc/self/smaps).
bool AdvisedForLargePages(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  FILE* smaps = std::fopen("/proc/self/smaps", "r");
  if (smaps == nullptr) return false;
  char line[512];
  bool inside = false;
  bool advised = false;
  while (std::fgets(line, sizeof line, smaps) != nullptr) {
    unsigned long long start = 0, end = 0;
    if (std::sscanf(line, "%llx-%llx ", &start, &end) == 2) {
      inside = start <= at && at < end;
    } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
      advised = std::strstr(line, " hg") != nullptr;
      break;
    }
  }
  std::fclose(smaps);
  return advised;
}

// A long list's storage is first touched as it is written, a fault a 4 KiB page: 8 MiB of fresh
// pages took 30-56 ms of an event's processor time on the loaded development machine, past the
// fuse, for one value appended to a kept list of 2^19 (a copy of warm pages, 0.3 ms). Storage of
// megabytes is backed by large pages where the system has them (0.7 ms for the same 8 MiB), for
// each way a list takes long storage (2^18 slots): a growth by `push` or `splice`, a reserve
// (`concat`), a length set. The row reads the mapping's flags; where
// the system has no large pages at all it has nothing to check.
TEST(CollectionTest, LongListStorageIsBackedByLargePages) {
  FILE* enabled = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
  if (enabled == nullptr) GTEST_SKIP() << "no large pages on this system";
  std::fclose(enabled);
  struct Row {
    const char* what;
    std::string program;
    const char16_t* list;
  };
  const Row rows[] = {
      {"a list grown by push", R"((41 "a" "k") )" + ListOfDoublings("a", 18), u"a"},
      {"a list reserved by concat",
       R"((41 "a" "b" "k") )" + ListOfDoublings("a", 17) +
           R"( (3 "b" (2 (15 "a") "concat" (15 "a"))))",
       u"b"},
      {"a length set", R"((41 "c") (3 "c" (7)) (43 (15 "c") "length" 262144))", u"c"},
      {"a list grown by splice",
       R"((41 "a" "k") )" + ListOfDoublings("a", 17) + R"( (2 (15 "a") "splice" (7 0 0 (15 "a"))))",
       u"a"},
  };
  for (const Row& row : rows) {
    APMPRuntime runtime;
    const std::string result = rules_testing::RunProgram(runtime, row.program);
    ASSERT_EQ(result.rfind("error", 0), std::string::npos) << row.what << ": " << result;
    const APMPRuntimeValue list = runtime.globalScope()->valueForName(row.list);
    ASSERT_TRUE(list.isArray()) << row.what;
    const APMPValueVector& elements = list.asArray()->elements();
    ASSERT_GE(elements.capacity() * sizeof(APMPRuntimeValue), size_t{4} << 20) << row.what;
    // The first whole 2 MiB block inside the storage.
    constexpr uintptr_t kBlock = uintptr_t{2} << 20;
    const uintptr_t inner =
        (reinterpret_cast<uintptr_t>(elements.data()) + kBlock - 1) & ~(kBlock - 1);
    EXPECT_TRUE(AdvisedForLargePages(reinterpret_cast<const void*>(inner))) << row.what;
  }
}

// A loop's copy of a long list, made when the body changes the list it walks, is written at once
// into storage no one touched: 4 KiB pages cost 15-20 us each on the loaded development machine,
// so a copy of 2^20 items took 20-30 ms beside 1.5 ms on large pages. Its storage, from 4 MiB up,
// is whole 2 MiB blocks from their edge on, each advised for large pages, and the loop is charged
// what that takes. The allocator's sizes, then a loop over 2^18 + 1 holes that writes at its
// first item and leaves: the copy of the 2^18 items left is one large take, and the loop was
// charged the copy's storage rounded up to whole blocks (6 MiB for 4 MiB and 16 bytes of items).
TEST(CollectionTest, ALoopsCopyOfALongListTakesWholeLargePages) {
  using V = APMPRuntimeValue;
  constexpr size_t kBlock = platform::kLargeBlock;
  struct Size {
    size_t items;
    size_t bytes;  // what the storage takes; 0: the standard allocator's
  };
  const Size sizes[] = {
      {(size_t{4} << 20) / sizeof(V) - 1, 0},
      {(size_t{4} << 20) / sizeof(V), size_t{4} << 20},
      {(size_t{4} << 20) / sizeof(V) + 1, size_t{6} << 20},
      {(size_t{16} << 20) / sizeof(V) - 1, size_t{16} << 20},
  };
  for (const Size& size : sizes) {
    SCOPED_TRACE(size.items);
    platform::LargeBlockAllocator<V> allocator;
    const uint64_t taken = platform::largeBlocksTaken();
    V* data = allocator.allocate(size.items);
    EXPECT_EQ(platform::largeBlocksTaken() - taken, size.bytes == 0 ? 0u : 1u);
    EXPECT_EQ(platform::largeBlockBytes(size.items * sizeof(V)),
              size.bytes == 0 ? size.items * sizeof(V) : size.bytes);
    if (size.bytes != 0) {
      const auto at = reinterpret_cast<uintptr_t>(data);
      EXPECT_EQ(at % kBlock, 0u);
      // Written to its end: the storage is there.
      std::memset(static_cast<void*>(data), 1, size.bytes);
      for (size_t block = 0; block < size.bytes; block += kBlock) {
        EXPECT_TRUE(AdvisedForLargePages(reinterpret_cast<const void*>(at + block))) << block;
      }
    }
    allocator.deallocate(data, size.items);
  }

  const std::string list = R"((41 "a") (3 "a" (7)) (43 (15 "a") "length" 262145) )";
  auto run = [](const std::string& program, size_t* peak) {
    APMPRuntime runtime;
    const std::string result = rules_testing::RunProgram(runtime, program);
    *peak = runtime.objectManager()->memoryBudget()->peak();
    return result;
  };
  size_t listPeak = 0, loopPeak = 0;
  EXPECT_EQ(run(list + "(16 (15 \"a\") \"length\")", &listPeak), "262145");
  const uint64_t taken = platform::largeBlocksTaken();
  EXPECT_EQ(
      run(list + R"((65 "v" (15 "a") (46 (43 (15 "a") 0 1) (4))) (16 (15 "a") 0))", &loopPeak),
      "1");
  EXPECT_EQ(platform::largeBlocksTaken() - taken, 1u);
  EXPECT_GE(loopPeak - listPeak, size_t{6} << 20);
  EXPECT_LT(loopPeak - listPeak, size_t{7} << 20);
}

// A text whose units fill at least fifteen sixteenths of a 2 MiB block is kept in storage of its
// own, from a block's edge and advised for large pages: made in fresh 4 KiB pages, the few texts of
// 2^20 units a run may make took 25-75 ms of faults on the loaded development machine, beside
// 2.5 ms on large pages. Each way a program makes a long text, with the storage takes it makes
// (one for each long text made, none for the standard allocator's), the text it reads back, and
// the storage on a block's edge. T is the shortest long text: 983,040 units.
TEST(CollectionTest, ALongTextTakesStorageOfItsOwnOnLargePages) {
  constexpr size_t kHalf = size_t{1} << 19;
  constexpr size_t kLong = 983040;
  const std::u16string x(kHalf, u'x'), upper(kHalf, u'X');
  auto slice = [](const std::u16string& text, size_t from, size_t to) {
    return text.substr(from, to - from);
  };
  const std::u16string mixed = x + upper;
  std::u16string replaced = mixed;
  replaced.replace(kHalf - 1, 2, u"--");
  struct Row {
    const char* what;
    std::string program;  // leaves the text in "t"
    std::u16string text;
    uint64_t takes;
  };
  // "s": 2^19 units of "x"; "m": "s" then as many of "X" (a long text made by `+`).
  const std::string mixedText =
      StringOfDoublings(19) +
      R"( (41 "m" "t" "p" "h") (3 "m" (0 (15 "s") (2 (15 "s") "toUpperCase" (7)))) )";
  const Row rows[] = {
      {"two texts added", mixedText + R"((3 "t" (15 "m")))", mixed, 1},
      {"a slice", mixedText + R"((3 "t" (2 (15 "m") "slice" (7 1))))", mixed.substr(1), 2},
      {"a substring of the shortest long length",
       mixedText + R"((3 "t" (2 (15 "m") "substring" (7 0 983040))))", slice(mixed, 0, kLong), 2},
      {"a slice one unit shorter, kept by the standard allocator",
       mixedText + R"((3 "t" (2 (15 "m") "substring" (7 1 983040))))", slice(mixed, 1, kLong), 1},
      {"the concat method", mixedText + R"((3 "t" (2 (15 "s") "concat" (7 (15 "s")))))", x + x, 2},
      {"a replacement", mixedText + R"((3 "t" (2 (15 "m") "replace" (7 "xX" "--"))))", replaced, 2},
      {"a join", mixedText + R"((3 "t" (2 (7 (15 "s") (15 "s")) "join" (7 ""))))", x + x, 2},
      {"case mapping", mixedText + R"((3 "t" (2 (15 "m") "toLowerCase" (7))))", x + x, 2},
      // Appended in place (the left text is new and held by nothing else) up to one unit short;
      // the unit that makes it long makes it anew, in storage of its own.
      {"an append that makes a text long", mixedText + R"((3 "p" (2 (15 "s") "slice" (7 0 458751)))
            (3 "t" (0 (0 (15 "p") (15 "s")) "z")))",
       x.substr(0, 458751) + x + u"z", 2},
      // A long text is never appended to in place: the sum is a new text.
      {"an append to a long text", mixedText + R"((3 "h" (2 (15 "m") "slice" (7 2)))
            (3 "t" (0 (0 (15 "h") "") "z")))",
       mixed.substr(2) + u"z", 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    APMPRuntime runtime;
    const uint64_t before = platform::largeBlocksTaken();
    const std::string result = rules_testing::RunProgram(runtime, row.program);
    ASSERT_EQ(result.rfind("error", 0), std::string::npos) << result;
    EXPECT_EQ(platform::largeBlocksTaken() - before, row.takes);
    const APMPRuntimeValue t = runtime.globalScope()->valueForName(u"t");
    ASSERT_TRUE(t.isString());
    const std::u16string_view text = t.stringPayload();
    EXPECT_TRUE(text == row.text) << "length " << text.size() << " against " << row.text.size();
    if (text.size() >= kLong) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(text.data()) % platform::kLargeBlock, 0u);
      EXPECT_TRUE(AdvisedForLargePages(text.data()));
    }
  }
}

// What a text's storage takes is what its string is charged, and it goes back to the system with
// the string's last reference. Each length, with the string limit raised past one block: the
// charge beyond the string's own fixed part, the storage takes, and after the string is gone the
// budget back where it was and the storage no longer mapped.
TEST(CollectionTest, ALongTextIsChargedItsWholeStorageAndGivesItBack) {
  constexpr size_t kBlock = size_t{2} << 20;
  struct Row {
    size_t length;
    size_t bytes;  // what the storage takes, charged
    uint64_t takes;
  };
  const Row rows[] = {
      {983039, 1966096, 0},  // the standard allocator's: its units, the terminator, the header
      {983040, kBlock, 1},   // the shortest long text: a whole block
      {1048575, kBlock, 1},  // a block less one unit
      {1048576, kBlock, 1},  // a block
      {1048577, kBlock + 4096, 1},              // a block, and a page for the rest
      {1050624, kBlock + 4096, 1},              // a block and a page, exactly
      {1050625, kBlock + 8192, 1},              // a block and two pages
      {1048576 + 983039, kBlock + 1966080, 1},  // a block and the rest's pages
      {1048576 + 983040, 2 * kBlock, 1},        // two blocks
      {2097151, 2 * kBlock, 1},
  };
  APMPRuntimeLimits limits;
  limits.stringLength = size_t{1} << 22;
  APMPRuntime runtime(limits);
  APMPObjectManager* manager = runtime.objectManager();
  APMPMemoryBudget* budget = manager->memoryBudget();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    const size_t used = budget->used();
    const uint64_t before = platform::largeBlocksTaken();
    APMPError error;
    std::u16string text(row.length, u'a');
    text.back() = u'z';
    APMPRuntimeValue value = manager->makeString(std::move(text), &error);
    ASSERT_FALSE(error) << error.code;
    EXPECT_EQ(budget->used() - used, APMPString::chargeFor(0) + row.bytes);
    EXPECT_EQ(platform::largeBlocksTaken() - before, row.takes);
    const std::u16string_view units = value.stringPayload();
    ASSERT_EQ(units.size(), row.length);
    EXPECT_EQ(units.back(), u'z');
    EXPECT_EQ(units[row.length - 2], u'a');
    const auto* data = static_cast<const void*>(units.data());
    value = APMPRuntimeValue();
    EXPECT_EQ(budget->used(), used);
    if (row.takes != 0) {
      // mincore answers ENOMEM for an address no mapping holds.
      unsigned char resident = 0;
      // NOLINTNEXTLINE(performance-no-int-to-ptr): the storage's own first page.
      EXPECT_EQ(mincore(const_cast<void*>(data), 4096, &resident), -1);
      EXPECT_EQ(errno, ENOMEM);
    }
  }
}

// The shapes the concat fault was found with, at the library's limits: 53 MiB kept and a kept list
// of 2^18 numbers concatenated with itself every tenth event (61 MiB at the peak); 44 MiB kept and
// a list of 2^19 numbers built by 19 concat doublings every tenth event. Before, every tenth event
// failed with code 19 (and was run again, refused again, at ten times an event's cost).
TEST(CollectionTest, ListsMadeByConcatNearTheBudgetEndEveryEventOk) {
  struct Row {
    const char* what;
    int padding;  // kept strings of 2^19 units (a mebibyte each)
    std::string declarations;
    std::string maker;
    size_t keptMiB;
  } rows[] = {
      {"a kept list concatenated with itself", 48, ListOfDoublings("kept", 18),
       R"((3 "r" (2 (15 "kept") "concat" (7 (15 "kept")))))", 53},
      {"a list built by 19 concat doublings", 43, "",
       R"((3 "r" (7 1.5)) (3 "k" 0) (42 (23 (15 "k") 19) (3 "k" (0 (15 "k") 1)) false
           (46 (3 "r" (2 (15 "r") "concat" (7 (15 "r")))))))",
       44},
  };
  for (const Row& row : rows) {
    Served served(StringOfDoublings(19) + R"( (41 "n" "kept" "pad" "i") (3 "n" 0) (3 "pad" (7))
        (3 "i" 0) (42 (23 (15 "i") )" +
                      std::to_string(row.padding) +
                      R"() (3 "i" (0 (15 "i") 1)) false
            (46 (2 (15 "pad") "push" (7 (0 (15 "s") (15 "i")))))) )" +
                      row.declarations,
                  MakerBody(row.maker));
    ASSERT_TRUE(served.loaded) << row.what;
    ASSERT_TRUE(served.manager()->collectGarbage());
    EXPECT_EQ(served.used() >> 20, row.keptMiB) << row.what;
    const Endings endings = HandleEvents(served, 1000);
    EXPECT_EQ(endings.ok, 1000) << row.what << ": first failed: event " << endings.firstFailed
                                << ", code " << endings.code;
  }
}

// Each rule of the collection that goes on across cuts and of the journal of a run, with a row
// that fails when that rule alone is removed. The cuts are scripted: the fuse reads a clock that
// jumps at a named reading (CutClock), so a collection stops where a row says; the event that
// follows is cut at its first look too, so its run runs while the collection is under way.
struct RuleProgram {
  explicit RuleProgram(const std::string& declarations, const std::string& events,
                       APMPRuntimeLimits limits = {})
      : served(declarations,
               R"((41 "name" "t" "i" "f" "big" "k") (3 "name" (2 (15 "ev") "getEventName" (7))) )" +
                   events +
                   R"( (22 (12 (15 "name") "sum") (46 (3 "t" 0) (3 "i" 0)
                     (42 (23 (15 "i") (16 (15 "kept") "length")) (3 "i" (0 (15 "i") 1)) false
                         (46 (3 "t" (0 (15 "t") (16 (16 (15 "kept") (15 "i")) 0)))))
                     (2 (15 "ev") "setParamValue" (7 "sum" (15 "t")))))
                   (36 0))",
               limits) {}
  // A collection from its start, cut at its `reading`-th look at the clock (the fuse's own
  // reading first).
  void cutCollectionAt(int reading) {
    served.clock->cutAtReading(reading);
    served.manager()->restartFuse();
    ASSERT_FALSE(served.manager()->collectGarbage());
    ASSERT_TRUE(served.manager()->collectionUnderWay());
  }
  // An event run while the collection stays cut: the collection it starts with is cut at its
  // first look, the run has a fuse of its own, and the collection goes on after it.
  int32_t handleWhileCut(const std::string& name) {
    served.clock->cutAtReading(2);
    return served.handle(name);
  }
  // What an event reports in its parameter "sum" (-1 when it failed).
  double report(const std::string& name) {
    platform::Error error;
    served.editing.handleEvent(APMPEvent(name, 1, {}), &error);
    if (error.code() != 0) return -1;
    const auto& parameters = served.editing.eventContext().outputEvent().parameters();
    auto it = parameters.find("sum");
    return it == parameters.end() ? -1 : NumberOf(it->second);
  }
  Served served;
};

// Lists of one number each, 0 to n-1, in the list "<name>", filled by index (no other object made).
std::string ListsOfNumbers(const std::string& name, int n) {
  const std::string q = "\"" + name + "\"";
  const std::string k = "\"" + name + "_k\"";
  return "(41 " + q + " " + k + ") (3 " + q + " (7)) (3 " + k + " 0) (42 (23 (15 " + k + ") " +
         std::to_string(n) + ") (3 " + k + " (0 (15 " + k + ") 1)) false (46 (43 (15 " + q +
         ") (15 " + k + ") (7 (15 " + k + ")))))";
}
std::string KeptNumbers(int n) { return ListsOfNumbers("kept", n); }

double SumBelow(int n) { return static_cast<double>(n) * (n - 1) / 2; }

// An object made while the sweep is under way is born marked: the sweep, cut after it found 1,024
// dead lists, gave their slots back, and a run keeps 6,000 new lists, most of them in slots past
// where the sweep stopped. Born unmarked, the sweep that goes on after the run frees them, and the
// next event reads freed lists.
TEST(CollectionRuleTest, AnObjectMadeWhileTheSweepIsUnderWayIsBornMarked) {
  RuleProgram program(KeptNumbers(0) + " " + ListsOfNumbers("tmp", 3000),
                      R"((22 (12 (15 "name") "drop") (46 (3 "tmp" 0)))
         (22 (12 (15 "name") "keep") (46 (3 "k" 0)
             (42 (23 (15 "k") 6000) (3 "k" (0 (15 "k") 1)) false
                 (46 (43 (15 "kept") (15 "k") (7 (15 "k"))))))))");
  ASSERT_TRUE(program.served.loaded);
  ASSERT_EQ(program.served.handle("drop"), 0);
  // Its own fuse's reading, the collection's first look, then the sweep's, after 1,024 found dead.
  program.cutCollectionAt(3);
  ASSERT_EQ(program.handleWhileCut("keep"), 0);
  EXPECT_FALSE(program.served.manager()->collectionUnderWay());
  EXPECT_EQ(program.report("sum"), SumBelow(6000));
}

// An object whose walk the fuse cut, changed by a run before the walk goes on, is walked again
// from its first value: a kept list of 3,000 lists, cut after its first 1,024 values were pushed,
// then reversed (its unwalked lists moved before the cut) or shifted (each moved one place back).
// Walked on from 1,024, the lists moved before it are never marked and are freed.
TEST(CollectionRuleTest, AnObjectChangedMidWalkIsWalkedAgainFromItsStart) {
  struct Row {
    const char* change;
    double sum;
  } rows[] = {{"reverse", SumBelow(3000)}, {"shift", SumBelow(3000)}};
  for (const Row& row : rows) {
    RuleProgram program(KeptNumbers(3000), R"((22 (12 (15 "name") "change") (46 (2 (15 "kept") ")" +
                                               std::string(row.change) + R"(" (7)))))");
    ASSERT_TRUE(program.served.loaded) << row.change;
    // Its own fuse's reading, the collection's first look, then the walk's after 1,024 values.
    program.cutCollectionAt(3);
    ASSERT_EQ(program.handleWhileCut("change"), 0) << row.change;
    EXPECT_FALSE(program.served.manager()->collectionUnderWay()) << row.change;
    EXPECT_EQ(program.report("sum"), row.sum) << row.change;
  }
}

// An object whose walk the fuse cut, when the walk goes on, pushes what it refers to besides its
// values too: a function with 1,100 properties is all that keeps the scope it closes over (and the
// list in it); cut after its first 1,024 properties, the marking that goes on must reach the
// scope, or the function reads a freed scope.
TEST(CollectionRuleTest, AWalkThatGoesOnPushesWhatTheObjectRefersTo) {
  RuleProgram program(KeptNumbers(0) + R"( (41 "fn" "j")
        (50 "mk" (46) (41 "secret") (3 "secret" (7 42)) (36 (51 "g" (46) (36 (16 (15 "secret") 0)))))
        (3 "fn" (mk)) (3 "j" 0)
        (42 (23 (15 "j") 1100) (3 "j" (0 (15 "j") 1)) false
            (46 (43 (15 "fn") (0 "p" (15 "j")) (15 "j")))))",
                      R"((22 (12 (15 "name") "call")
             (46 (2 (15 "ev") "setParamValue" (7 "sum" (fn)))))
         )");
  ASSERT_TRUE(program.served.loaded);
  program.cutCollectionAt(3);
  program.served.manager()->restartFuse();
  ASSERT_TRUE(program.served.manager()->collectGarbage());
  EXPECT_EQ(program.report("call"), 42);
}

// An object made while a marking is under way is born to be marked: a run during a cut marking
// makes 2,000 lists it never writes anywhere, and the collection under way keeps them (the next
// frees them). Every value a run writes anywhere is marked as it is written, so no object a run
// keeps depends on this alone; what it does is that nothing made since the marking began is freed
// by that marking, whatever path the program's values take.
TEST(CollectionRuleTest, AnObjectMadeWhileMarkingIsUnderWayIsKeptByThatCollection) {
  RuleProgram program(KeptNumbers(3000), R"((22 (12 (15 "name") "make") (46 (3 "k" 0)
             (42 (23 (15 "k") 2000) (3 "k" (0 (15 "k") 1)) false (46 (7 (15 "k")))))))");
  ASSERT_TRUE(program.served.loaded);
  program.cutCollectionAt(3);
  const size_t before = program.served.manager()->trackedObjectCount();
  ASSERT_EQ(program.handleWhileCut("make"), 0);
  EXPECT_FALSE(program.served.manager()->collectionUnderWay());
  EXPECT_GE(program.served.manager()->trackedObjectCount(), before + 2000);
  ASSERT_TRUE(program.served.manager()->collectGarbage());
  EXPECT_LE(program.served.manager()->trackedObjectCount(), before);
  EXPECT_EQ(program.report("sum"), SumBelow(3000));
}

// A run that writes more older entries than the journal holds cannot be undone: 4,097 counters,
// each in the scope of its own closure, counted once each, then a list past the budget refused.
// With 4,096 the event is undone, run again and refused again (each counter counted once, by the
// second try); with 4,097 the journal is full, the event is not run again and keeps its effects.
// Run again with the 4,097th entry not undone, that counter is counted twice.
TEST(CollectionRuleTest, ARunPastWhatTheJournalHoldsIsNotRunAgain) {
  struct Row {
    int counters;
    uint64_t retries;
    uint64_t kept;
  } rows[] = {{4096, 1, 0}, {4097, 0, 1}};
  for (const Row& row : rows) {
    APMPRuntimeLimits limits;
    limits.memoryBytes = size_t{8} << 20;
    RuleProgram program(R"((41 "kept" "k")
          (50 "counter" (46) (41 "c") (3 "c" 0)
              (36 (51 "inc" (46 "by") (3 "c" (0 (15 "c") (15 "by"))) (36 (15 "c")))))
          (3 "kept" (7)) (3 "k" 0)
          (42 (23 (15 "k") )" +
                            std::to_string(row.counters) +
                            R"() (3 "k" (0 (15 "k") 1)) false
              (46 (43 (15 "kept") (15 "k") (counter)))))",
                        R"((22 (12 (15 "name") "litter") (46 (3 "t" (7 1 2 3))))
           (22 (12 (15 "name") "count") (46 (3 "i" 0)
               (42 (23 (15 "i") (16 (15 "kept") "length")) (3 "i" (0 (15 "i") 1)) false
                   (46 (3 "f" (16 (15 "kept") (15 "i"))) (f 1)))
               (3 "big" (7)) (43 (15 "big") "length" 1048576)))
           (22 (12 (15 "name") "read") (46 (3 "t" 0) (3 "i" 0)
               (42 (23 (15 "i") (16 (15 "kept") "length")) (3 "i" (0 (15 "i") 1)) false
                   (46 (3 "f" (16 (15 "kept") (15 "i"))) (3 "t" (0 (15 "t") (f 0)))))
               (2 (15 "ev") "setParamValue" (7 "sum" (15 "t")))))
           )",
                        limits);
    ASSERT_TRUE(program.served.loaded) << row.counters;
    ASSERT_TRUE(program.served.manager()->collectGarbage());
    // Garbage no collection has looked at, so the refused event may be run again.
    ASSERT_EQ(program.served.handle("litter"), 0) << row.counters;
    EXPECT_EQ(program.served.handle("count"), kAPMPErrorResourceLimit) << row.counters;
    EXPECT_EQ(program.served.editing.memoryRetries(), row.retries) << row.counters;
    EXPECT_EQ(program.served.editing.keptEffectsRefusals(), row.kept) << row.counters;
    EXPECT_EQ(program.report("read"), row.counters) << row.counters;
  }
}

// What an undo puts back is marked when a marking is under way: a run overwrites the only
// reference to a list, a global's, and a collection begins, walking the global before the run is
// undone (its journal is no root), then the undo puts the list back into the walked global.
// Unmarked, the sweep frees a list the global holds, and the next event reads a freed list. An
// event's own undo follows its run at once, before any collection; the row drives the manager
// through one in between, which only this rule keeps safe.
TEST(CollectionRuleTest, AValueAnUndoPutsBackWhileMarkingIsMarked) {
  RuleProgram program(KeptNumbers(3000) + R"( (41 "g") (3 "g" (7 1 2 3 4)))",
                      R"((22 (12 (15 "name") "g")
             (46 (2 (15 "ev") "setParamValue" (7 "sum" (16 (15 "g") 3))))))");
  ASSERT_TRUE(program.served.loaded);
  APMPObjectManager* manager = program.served.manager();
  ASSERT_TRUE(manager->collectGarbage());
  absl::StatusOr<std::vector<APMPBRuntimeEntity>> overwrite =
      rules_testing::ParseEntities(R"((3 "g" 0))");
  ASSERT_TRUE(overwrite.ok());
  manager->resetRun();
  manager->journalRun();
  APMPError error;
  program.served.editing.runtime().executeStatements(*overwrite, &error);
  ASSERT_FALSE(error.isSet());
  ASSERT_TRUE(manager->runCanBeUndone());
  // Its own fuse's reading, the collection's first look, then the walk of the kept lists after
  // 1,024 values: the global is walked, holding 0.
  program.cutCollectionAt(3);
  manager->undoRun();
  manager->restartFuse();
  ASSERT_TRUE(manager->collectGarbage());
  EXPECT_EQ(program.report("g"), 4);
}

// The garbage let stay is at least 64 KiB even at the budget's edge for a heap whose marking walks
// more than that: 1,500 kept lists (about 100 KiB to mark) with 48 KiB of room, idle events each
// dropping a list of 64 numbers. Collected when the garbage takes the room the events need, not
// each time it passes a quarter of what the marking walks or half the room.
TEST(CollectionRuleTest, AHeapCostlyToMarkLetsAtLeast64KiBStayAtTheBudgetsEdge) {
  const std::string declarations = KeptNumbers(1500);
  const std::string events = R"((22 (12 (15 "name") "idle") (46 (3 "t" (7 )" + [] {
    std::string numbers;
    for (int i = 0; i < 64; ++i) numbers += std::to_string(i) + " ";
    return numbers;
  }() + R"()))))";
  size_t held = 0;
  {
    RuleProgram probe(declarations, events);
    ASSERT_TRUE(probe.served.loaded);
    ASSERT_TRUE(probe.served.manager()->collectGarbage());
    held = probe.served.used();
  }
  APMPRuntimeLimits limits;
  limits.memoryBytes = held + (size_t{48} << 10);
  RuleProgram program(declarations, events, limits);
  ASSERT_TRUE(program.served.loaded);
  ASSERT_TRUE(program.served.manager()->collectGarbage());
  const uint64_t collections = program.served.manager()->collectionsCompleted();
  const Endings endings = HandleEvents(program.served, 300, "idle");
  EXPECT_EQ(endings.ok, 300);
  // Each event's list is charged 1,104 bytes (its blocks as the allocator takes them), 323 KiB in
  // all: at most nine collections; thirteen or more at half the room or a quarter of the marking.
  EXPECT_LE(program.served.manager()->collectionsCompleted() - collections, 9u);
}

// The random-cut attack: every look at the fuse jumps past it with a probability (so collections
// are cut at random points of their marking, sweep and freeing, and runs stop at random), while a
// program moves lists between two kept lists, a map, a closure's variable and globals, reverses,
// splices and slices them, and every seventh event reads every list it keeps: each holds its id
// and three times it. A list freed while kept is read freed (the address sanitizer stops the
// test) or holds something else (counted as wrong). Every event either ends ok or fails with code
// 19 (the fuse), leaving what it did so far, as any failed run does.
TEST(CollectionRuleTest, CollectionsCutAtRandomNeverFreeWhatAProgramKeeps) {
  struct Row {
    uint64_t seed;
    double probability;
  } rows[] = {{1, 0.0}, {2, 0.02}, {3, 0.05}, {4, 0.1}, {5, 0.3}, {6, 1.0}};
  const std::string declarations = R"((41 "a" "b" "m" "g1" "g2" "box" "n" "q")
      (3 "a" (7)) (3 "b" (7)) (3 "m" (8)) (3 "g1" 0) (3 "g2" 0) (3 "n" 0) (3 "q" 0)
      (42 (23 (15 "q") 3000) (3 "q" (0 (15 "q") 1)) false
          (46 (43 (15 "a") (15 "q") (7 (15 "q") (26 (15 "q") 3)))))
      (50 "mkbox" (46) (41 "held") (3 "held" 0)
          (36 (7 (51 "get" (46) (36 (15 "held"))) (51 "put" (46 "v") (3 "held" (15 "v"))))))
      (3 "box" (mkbox))
      (50 "bad" (46 "x") (36 (1 (20 (40 (15 "x")) "object")
          (21 (16 (15 "x") 1) (26 (16 (15 "x") 0) 3)))))
      (3 "q" 0))";
  const std::string body = R"((41 "i" "k" "x" "f" "wrong" "seen" "key")
      (3 "n" (0 (15 "n") 1)) (3 "k" (25 (15 "n") 6))
      (22 (12 (2 (15 "ev") "getEventName" (7)) "check")
          (46 (3 "wrong" 0) (3 "seen" 0) (3 "i" 0)
              (42 (1 (23 (15 "i") 100) (18 (16 (15 "a") "length") 0)) (3 "i" (0 (15 "i") 1)) false
                  (46 (3 "x" (16 (15 "a") (25 (0 (15 "n") (26 (15 "i") 29)) (16 (15 "a") "length"))))
                      (3 "seen" (0 (15 "seen") 1))
                      (22 (bad (15 "x")) (3 "wrong" (0 (15 "wrong") 1)))))
              (3 "i" 0)
              (42 (1 (23 (15 "i") 100) (18 (16 (15 "b") "length") 0)) (3 "i" (0 (15 "i") 1)) false
                  (46 (3 "x" (16 (15 "b") (25 (0 (15 "n") (26 (15 "i") 29)) (16 (15 "b") "length"))))
                      (3 "seen" (0 (15 "seen") 1))
                      (22 (bad (15 "x")) (3 "wrong" (0 (15 "wrong") 1)))))
              (3 "i" 0)
              (42 (23 (15 "i") 50) (3 "i" (0 (15 "i") 1)) false
                  (46 (3 "x" (16 (15 "m") (0 "k" (25 (0 (15 "n") (26 (15 "i") 7)) 300))))
                      (22 (20 (40 (15 "x")) "object")
                          (46 (3 "seen" (0 (15 "seen") 1))
                              (22 (bad (15 "x")) (3 "wrong" (0 (15 "wrong") 1)))))))
              (3 "f" (16 (15 "box") 0))
              (22 (20 (40 (f)) "object") (22 (bad (f)) (3 "wrong" (0 (15 "wrong") 1))))
              (22 (20 (40 (15 "g1")) "object") (22 (bad (15 "g1")) (3 "wrong" (0 (15 "wrong") 1))))
              (22 (20 (40 (15 "g2")) "object") (22 (bad (15 "g2")) (3 "wrong" (0 (15 "wrong") 1))))
              (2 (15 "ev") "setParamValue" (7 "wrong" (15 "wrong")))
              (2 (15 "ev") "setParamValue" (7 "seen" (15 "seen")))))
      (22 (12 (15 "k") 0)
          (46 (3 "i" 0) (42 (23 (15 "i") 40) (3 "i" (0 (15 "i") 1)) false
              (46 (3 "x" (0 (26 (15 "n") 100) (15 "i")))
                  (2 (15 "a") "push" (7 (7 (15 "x") (26 (15 "x") 3))))))))
      (22 (12 (15 "k") 1)
          (46 (3 "i" 0) (42 (1 (23 (15 "i") 30) (18 (16 (15 "a") "length") 0)) (3 "i" (0 (15 "i") 1)) false
              (46 (2 (15 "b") "push" (7 (2 (15 "a") "pop" (7))))))))
      (22 (12 (15 "k") 2)
          (46 (3 "i" 0) (42 (1 (23 (15 "i") 20) (18 (16 (15 "b") "length") 0)) (3 "i" (0 (15 "i") 1)) false
              (46 (3 "x" (2 (15 "b") "shift" (7)))
                  (43 (15 "m") (0 "k" (25 (16 (15 "x") 0) 300)) (15 "x"))))))
      (22 (12 (15 "k") 3)
          (46 (3 "g1" (16 (15 "m") (0 "k" (25 (15 "n") 300)))) (3 "g2" (16 (15 "a") 0))
              (43 (15 "m") (0 "k" (25 (15 "n") 300)) 0)))
      (22 (12 (15 "k") 4)
          (46 (3 "f" (16 (15 "box") 1)) (f (15 "g1")) (3 "g1" (15 "g2")) (3 "g2" 0)))
      (22 (12 (15 "k") 5)
          (46 (2 (15 "a") "reverse" (7)) (2 (15 "b") "reverse" (7))
              (2 (15 "a") "splice" (7 0 10)) (3 "b" (2 (15 "b") "slice" (7 5)))))
      (36 0))";
  constexpr int kEvents = 1200;
  for (const Row& row : rows) {
    Served served(declarations, body);
    ASSERT_TRUE(served.loaded) << row.seed;
    int checked = 0, cut = 0;
    for (int i = 0; i < kEvents; ++i) {
      // Every seventh event reads what the program keeps, with the cuts paused (a read of it all
      // takes more looks at the fuse than any cut lets through); the collection it starts with
      // goes on to its end.
      const bool check = i % 7 == 6;
      served.clock->cutAtRandom(check ? 0 : row.probability, row.seed * 10007 + i);
      platform::Error error;
      served.editing.handleEvent(APMPEvent(check ? "check" : "e", 1, {}), &error);
      if (served.manager()->collectionUnderWay()) ++cut;
      if (error.code() != 0) {
        ASSERT_FALSE(check) << row.seed << " event " << i << ": code " << error.code();
        ASSERT_EQ(error.code(), kAPMPErrorResourceLimit) << row.seed << " event " << i;
        continue;
      }
      if (!check) continue;
      ++checked;
      const auto& parameters = served.editing.eventContext().outputEvent().parameters();
      ASSERT_EQ(NumberOf(parameters.at("wrong")), 0) << row.seed << " event " << i;
      EXPECT_GT(NumberOf(parameters.at("seen")), 0) << row.seed << " event " << i;
    }
    EXPECT_EQ(checked, kEvents / 7) << row.seed;
    // The attack reached what it attacks: collections were cut and went on, and ended.
    EXPECT_GT(served.manager()->collectionsCompleted(), 1u) << row.seed;
    if (row.probability > 0 && row.probability < 1) {
      EXPECT_GT(cut, 0) << row.seed;
    }
  }
}

// Every load and event of every row here ends with the held check: a maker of texts, or a kind of
// object (lists, maps, functions, scopes, call frames), whose storage holds more than its charge
// allows (charged / 0.9 and 16 KiB) fails the row that made it, by its name.
void FailUnderChargedMaker(const char* maker, size_t held, size_t charged) {
  ADD_FAILURE() << "What " << maker << " hold: " << held << " bytes, charged " << charged;
}
[[maybe_unused]] const bool kHeldChecked = [] {
  APMPSetHeldCheck(&FailUnderChargedMaker);
  return true;
}();

// Bytes the process holds for the program: what its allocator holds (what the address
// sanitizer's allocator counts in an instrumented build, the C library's in-use bytes otherwise,
// with the blocks it maps apart: a text's storage of a mebibyte or more is one of those until the
// library has raised its threshold), and the long storage taken apart from it.
size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__) || defined(VELLUM_HAS_ASAN)
  const size_t allocator = __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  const size_t allocator = info.uordblks + info.hblkhd;
#endif
  return allocator + platform::largeBlockBytesHeld();
}

// What the budget's tallies count of the allocator's blocks, every maker and kind together.
size_t CountedBytes(const APMPMemoryBudget& budget) {
  size_t held = 0;
  for (size_t i = 0; i < kAPMPTallies; ++i) held += budget.tally(i).held;
  return held;
}

// The ledger holds what the interpreter takes: after a whole collection, what the memory budget
// holds for 2,000 kept values of each kind over what the allocator holds for them is at least 0.9
// (and at most 1.5: nothing is charged twice). What the values take is counted where it is taken:
// the tallies' growth is what the allocator's grew by (0.95 to 1.3 of it: the sanitizer's
// allocator counts no header word), so no maker's storage passes beside the counting point. The
// manager's own tables are grown beforehand
// (20,000 lists made and collected) and what they take or give back is not in the figures
// (bounded apart: measurement/rules/notes/memory.md). Before, a map's index was charged 32 bytes a
// name while its table held up to twice as many slots, and a closure over a dozen locals was
// charged 0.63 of its frame.
TEST(CollectionTest, TheLedgerHoldsWhatEachKindTakes) {
  struct Row {
    const char* what;
    std::string make;  // one value, with "i" its number
    int count = 2000;
  } rows[] = {
      {"empty lists", R"((7))"},
      {"lists of 64 numbers", R"((2 (15 "tmpl") "slice" (7)))"},
      {"lists made by concat", R"((2 (7) "concat" (7 (15 "tmpl") (7 (15 "i")))))"},
      // Pushed one by one past a doubling: their storage has room for 128.
      {"lists grown by push to 65 numbers", R"((grown))", 500},
      {"maps of 20 names", R"((8 "a" 1 "b" 2 "c" 3 "d" 4 "e" 5 "f" 6 "g" 7 "h" 8 "i" 9 "j" 10
                                   "k" 11 "l" 12 "m" 13 "n" 14 "o" 15 "p" 16 "q" 17 "r" 18 "s" 19
                                   "t" (15 "i")))"},
      {"closures over 12 locals", R"((mk (15 "i")))"},
      // Each keeps the block scope it was made in (and the call's frame around it).
      {"closures over a block's 12 names", R"((mkb (15 "i")))"},
      {"strings of 200 units", R"((0 (15 "long") (15 "i")))"},
      // Each in storage of its own, 2 MiB (ten: the work budget holds about fourteen).
      {"long texts", R"((0 (2 (15 "huge") "slice" (7 (0 (15 "i") 2))) (15 "i")))", 10},
      // The second `+` appends in place, doubling the text's room.
      {"texts of 200 units appended to", R"((0 (0 (15 "long") (15 "i")) "z"))"},
      {"short texts appended to", R"((0 (0 "ab" (15 "i")) "z"))"},
      {"texts of 2^19 units appended to", R"((0 (0 (15 "half") (15 "i")) "z"))", 20},
      {"texts from concat", R"((2 (15 "long") "concat" (7 (15 "i") "z")))"},
      {"texts from concat of 2^19 units", R"((2 (15 "half") "concat" (7 (15 "i") "z")))", 20},
      {"texts from join", R"((2 (7 (15 "long") (15 "i") "z") "join" (7 "-")))"},
      {"pieces of split",
       R"((2 (0 "abcdefghij,klmnopqrst,uvwxyzabcd," (15 "i")) "split" (7 ",")))"},
  };
  APMPRuntimeLimits limits;
  limits.memoryBytes = size_t{256} << 20;
  for (const Row& row : rows) {
    Served served(
        StringOfDoublings(20) + R"( (41 "kept" "tmpl" "long" "q" "huge" "half") (3 "huge" (15 "s"))
        (3 "half" (2 (15 "s") "slice" (7 (0 (16 (15 "s") "length") -524288))))
        (3 "kept" (7)) (3 "tmpl" (7)) (3 "q" 0)
        (42 (23 (15 "q") 64) (3 "q" (0 (15 "q") 1)) false (46 (2 (15 "tmpl") "push" (7 (15 "q")))))
        (3 "long" "")
        (42 (23 (16 (15 "long") "length") 190) 0 false (46 (3 "long" (0 (15 "long") "0123456789"))))
        (50 "grown" (46) (41 "l" "j") (3 "l" (7)) (3 "j" 0)
            (42 (23 (15 "j") 65) (3 "j" (0 (15 "j") 1)) false (46 (2 (15 "l") "push" (7 (15 "j")))))
            (36 (15 "l")))
        (50 "mkb" (46 "v") (53 (41 "a" "b" "c" "d" "e" "f" "g" "h" "j" "k" "l" "m")
            (3 "a" (15 "v")) (36 (51 "get" (46) (36 (15 "a"))))))
        (50 "mk" (46 "v") (41 "a" "b" "c" "d" "e" "f" "g" "h" "j" "k" "l" "m")
            (3 "a" (15 "v")) (36 (51 "get" (46) (36 (15 "a"))))))",
        R"((41 "i" "name" "t") (3 "name" (2 (15 "ev") "getEventName" (7)))
        (22 (12 (15 "name") "warm") (46 (3 "i" 0)
            (42 (23 (15 "i") 20000) (3 "i" (0 (15 "i") 1)) false (46 (3 "t" (7 (15 "i")))))))
        (22 (12 (15 "name") "make") (46 (3 "i" 0)
            (42 (23 (15 "i") )" +
            std::to_string(row.count) +
            R"() (3 "i" (0 (15 "i") 1)) false
                (46 (43 (15 "kept") (15 "i") )" +
            row.make + R"()))))
        (36 0))",
        limits);
    ASSERT_TRUE(served.loaded) << row.what;
    ASSERT_EQ(served.handle("warm"), 0) << row.what;
    ASSERT_TRUE(served.manager()->collectGarbage());
    const size_t allocated = AllocatedBytes() - served.manager()->tableBytes();
    const size_t charged = served.used();
    const size_t counted = CountedBytes(*served.manager()->memoryBudget());
    ASSERT_EQ(served.handle("make"), 0) << row.what;
    ASSERT_TRUE(served.manager()->collectGarbage());
    const double grown =
        static_cast<double>(AllocatedBytes() - served.manager()->tableBytes() - allocated);
    const double ratio = static_cast<double>(served.used() - charged) / grown;
    EXPECT_GE(ratio, 0.9) << row.what;
    EXPECT_LE(ratio, 1.5) << row.what;
    const double seen =
        static_cast<double>(CountedBytes(*served.manager()->memoryBudget()) - counted) / grown;
    EXPECT_GE(seen, 0.95) << row.what;
    EXPECT_LE(seen, 1.3) << row.what;
  }
}

// Honest programs served for thousands of events: each keeps state across events and makes garbage
// at every event (lists, maps, long strings, closures, and all of them linked in cycles), and
// every event ends ok, with what the runtime holds a fraction of its memory budget. A bound or a
// schedule that refuses honest work fails here.
struct HonestRow {
  const char* what;
  const char* declarations;
  const char* body;
};
const HonestRow kHonestRows[] = {
    {"lists",
     R"((41 "ring" "n") (3 "ring" (7)) (3 "n" 0)
          (42 (23 (16 (15 "ring") "length") 64) 0 false (46 (2 (15 "ring") "push" (7 (7))))))",
     // A list of 1,000 numbers, a copy kept in a ring of 64 (the one it replaces dropped), and
     // a list twice as long dropped.
     R"((41 "l" "i") (3 "l" (7)) (3 "i" 0)
          (42 (23 (15 "i") 1000) (3 "i" (0 (15 "i") 1)) false
              (46 (2 (15 "l") "push" (7 (15 "i")))))
          (43 (15 "ring") (25 (15 "n") 64) (2 (15 "l") "slice" (7)))
          (2 (15 "l") "concat" (7 (15 "l")))
          (3 "n" (0 (15 "n") 1)) (36 0))"},
    {"maps", R"((41 "counts" "n") (3 "counts" (8)) (3 "n" 0))",
     // A map of 100 names dropped, each name written into a kept map of at most 500.
     R"((41 "t" "i") (3 "t" (8)) (3 "i" 0)
          (42 (23 (15 "i") 100) (3 "i" (0 (15 "i") 1)) false
              (46 (43 (15 "t") (0 "key" (15 "i")) (15 "i"))))
          (54 "k" (15 "t")
              (46 (43 (15 "counts") (0 "seen" (25 (0 (15 "n") (16 (15 "t") (15 "k"))) 500))
                      (15 "k"))))
          (3 "n" (0 (15 "n") 1)) (36 0))"},
    {"long strings",
     R"((41 "kept" "n" "base" "j") (3 "kept" (7 "" "" "" "")) (3 "n" 0) (3 "base" "abcdefgh")
          (3 "j" 0)
          (42 (23 (15 "j") 12) (3 "j" (0 (15 "j") 1)) false
              (46 (3 "base" (0 (15 "base") (15 "base"))))))",
     // A text of 64 Ki units split into 8 Ki pieces (the list of them dropped), joined again and
     // kept in a ring of four.
     R"((41 "s" "parts") (3 "s" (0 (0 (15 "base") (15 "n")) (15 "base")))
          (3 "parts" (2 (15 "s") "split" (7 "h")))
          (43 (15 "kept") (25 (15 "n") 4) (2 (15 "parts") "join" (7 "-")))
          (3 "n" (0 (15 "n") 1)) (36 0))"},
    {"long strings in small objects",
     R"((41 "ring" "n" "base" "j" "keep") (3 "ring" (7 0 0 0 0 0 0 0 0)) (3 "n" 0)
          (3 "base" "x") (3 "keep" (7 1.5)) (3 "j" 0)
          (42 (23 (15 "j") 17) (3 "j" (0 (15 "j") 1)) false
              (46 (3 "base" (0 (15 "base") (15 "base")))
                  (3 "keep" (2 (15 "keep") "concat" (7 (15 "keep")))))))",
     // Beside 2^17 numbers kept, a map holding a text of 128 Ki units kept in a ring of eight:
     // the map it replaces, a hundred bytes of object, drops a quarter of a mebibyte of text.
     R"((43 (15 "ring") (25 (15 "n") 8) (8 "text" (0 (15 "base") (15 "n")) "n" (15 "n")))
          (3 "n" (0 (15 "n") 1)) (36 0))"},
    {"closures",
     R"((41 "latest" "n" "made") (3 "n" 0) (3 "made" (7))
          (50 "counter" (46 "start") (41 "c") (3 "c" (15 "start"))
              (36 (51 "inc" (46) (3 "c" (0 (15 "c") 1)) (36 (15 "c")))))
          (3 "latest" (counter 0)))",
     // Fifty closures made and dropped (each keeps the call's scope), one kept in a ring of 16,
     // and one kept for ever called.
     R"((41 "f" "i") (3 "f" (counter (15 "n"))) (3 "i" 0)
          (42 (23 (15 "i") 50) (3 "i" (0 (15 "i") 1)) false
              (46 (f) (counter (15 "i"))))
          (43 (15 "made") (25 (15 "n") 16) (15 "f"))
          (latest)
          (3 "n" (0 (15 "n") 1)) (36 0))"},
    {"linked",
     R"((41 "ring" "n" "base" "j") (3 "ring" (7)) (3 "n" 0) (3 "base" "x") (3 "j" 0)
          (42 (23 (15 "j") 12) (3 "j" (0 (15 "j") 1)) false
              (46 (3 "base" (0 (15 "base") (15 "base"))))))",
     // A map holding a text of 4 Ki units, a closure and some of the ring (cycles), kept in a
     // ring of 32 (the one it replaces dropped).
     R"((43 (15 "ring") (25 (15 "n") 32)
              (8 "text" (0 (15 "base") (15 "n")) "fn" (51 "g" (46) (36 (15 "n")))
                 "items" (2 (15 "ring") "slice" (7 0 4))))
          (3 "n" (0 (15 "n") 1)) (36 0))"},
};

// Each shape is a row of its own: a few thousand events of one shape are a few seconds' work here
// and some minutes' in an instrumented build on a busy machine.
class HonestProgramTest : public ::testing::TestWithParam<size_t> {};

TEST_P(HonestProgramTest, ThousandsOfEventsRunAndEveryEventEndsOk) {
  const HonestRow& row = kHonestRows[GetParam()];
  constexpr int kEvents = 2000;
  Served served(row.declarations, row.body);
  ASSERT_TRUE(served.loaded) << row.what;
  size_t most = 0;
  const Endings endings = HandleEvents(served, kEvents, "e", &most);
  EXPECT_EQ(endings.ok, kEvents) << row.what << ": first failed: event " << endings.firstFailed
                                 << ", code " << endings.code;
  EXPECT_LT(most, served.manager()->limits().memoryBytes / 4) << row.what;
}

INSTANTIATE_TEST_SUITE_P(Shapes, HonestProgramTest,
                         ::testing::Range<size_t>(0, std::size(kHonestRows)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name;
                           for (const char* c = kHonestRows[info.param].what; *c != 0; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

}  // namespace
