// What the budgets of a run bound: the memory a program load or a loop really takes (measured as
// the peak resident memory of a child process that does nothing else), the work of regular
// expressions, strings and sorting (counted by the run's work budget), call frames given back
// when their call ends, and recursion as deep as the worker's stack allows.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "measurement/rules/rules_event_editing.h"
#include "measurement/rules/runtime.h"
#include "measurement/rules/testing/program_text.h"

#if defined(__SANITIZE_ADDRESS__)
#define VELLUM_BUDGET_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELLUM_BUDGET_TEST_ASAN 1
#endif
#endif
// The sanitizers whose frames take about four times the stack per level of recursion.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELLUM_BUDGET_TEST_LARGE_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VELLUM_BUDGET_TEST_LARGE_FRAMES 1
#endif
#endif

namespace {

#ifdef VELLUM_BUDGET_TEST_ASAN
constexpr bool kFreedMemoryIsQuarantined = true;
#else
constexpr bool kFreedMemoryIsQuarantined = false;
#endif

using rules_testing::ParseProgram;
using rules_testing::RunProgram;

// A kibibyte figure of /proc/self/status ("VmRSS", "VmHWM").
size_t StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::stoul(line.substr(n + 1));
    }
  }
  return 0;
}

struct ChildRun {
  std::string result;
  // How far the child's resident memory rose above what it started with, at its peak.
  size_t peakGrowthBytes = 0;
};

// Takes what a child process wrote on its standard error.
class Capture : public ::testing::MatcherInterface<const std::string&> {
 public:
  explicit Capture(std::string* text) : text_(text) {}
  bool MatchAndExplain(const std::string& text, ::testing::MatchResultListener*) const override {
    *text_ = text;
    return true;
  }
  void DescribeTo(std::ostream* out) const override { *out << "anything"; }

 private:
  std::string* text_;
};

// Runs `work` in a child process and measures its peak resident memory above the start: what
// rises is what the work took. The child is a new run of this test program (the death-test
// machinery of the test framework, in its "threadsafe" style), not a fork: the runtime's own
// threads are already running here, and a fork taken while one of them holds a lock would give
// the child that lock held for ever. The child runs this test again up to the call that spawned
// it, then `work`, and says what it got on its standard error.
ChildRun RunInChild(const std::function<std::string()>& work) {
  constexpr char kMarker[] = "child-run:";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string said;
  EXPECT_EXIT(
      {
        // The peak so far (this run's way up to here) is forgotten: the peak is now what is
        // resident now.
        std::ofstream("/proc/self/clear_refs") << "5";
        const size_t start = StatusKiB("VmRSS");
        const std::string result = work();
        const size_t peak = StatusKiB("VmHWM");
        std::fprintf(stderr, "\n%s%zu %s\n", kMarker, (peak > start ? peak - start : 0) * 1024,
                     result.c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::Matcher<const std::string&>(new Capture(&said)));
  const size_t at = said.rfind(kMarker);
  if (at == std::string::npos) return {"child failed", 0};
  const size_t from = at + std::strlen(kMarker);
  const size_t lineEnd = said.find('\n', from);
  const std::string line =
      said.substr(from, lineEnd == std::string::npos ? std::string::npos : lineEnd - from);
  const size_t space = line.find(' ');
  if (space == std::string::npos) return {"child failed", 0};
  return {line.substr(space + 1), std::stoul(line.substr(0, space))};
}

std::string LoadAlone(const APMPBProgram& program, APMPRuntimeLimits limits = {}) {
  // The budgets alone: the fuse on processor time would make the result depend on the build.
  limits.cpu = platform::Duration::zero();
  APMPRulesEventEditing editing(limits);
  platform::Error error;
  if (editing.loadProgram(program, &error)) return "ok";
  return "error " + std::to_string(error.code());
}

constexpr size_t kMiB = size_t{1} << 20;

// A program nested `depth` deep, each level an array literal with `width` string literals beside
// the next level: about 12 bytes a literal on the wire.
std::string NestedProgram(int depth, int width) {
  std::string text;
  for (int level = 0; level < depth; ++level) {
    text += "(7 ";
    for (int i = 0; i < width; ++i) text += "\"v" + std::to_string(i % 1000) + "\" ";
  }
  text += std::string(static_cast<size_t>(depth), ')');
  return text;
}

// Loading converts the program in one pass over the message without copying its subtrees, and
// charges what it keeps: a 650 KB program 90 levels deep, or a flat one of 2.6 MB, takes a few
// megabytes, not hundreds, and a load that does not fit the memory budget fails with code 19.
TEST(LoadBudgetTest, LoadingReadsTheProgramInPlaceAndIsCharged) {
  absl::StatusOr<APMPBProgram> deep = ParseProgram(NestedProgram(90, 750));
  ASSERT_TRUE(deep.ok());
  ASSERT_GT(deep->protoBuffer()->size(), 600u * 1024);
  std::string flatText;
  for (int i = 0; i < 130000; ++i) flatText += "(34 \"s" + std::to_string(i % 5000) + "\")\n";
  absl::StatusOr<APMPBProgram> flat = ParseProgram(flatText);
  ASSERT_TRUE(flat.ok());
  ASSERT_GT(flat->protoBuffer()->size(), 1300u * 1024);

  // The deep one loads; the flat one is more work than one run may do (converting its 260,000
  // entities takes about 50 ms) and stops with code 19.
  struct Row {
    const APMPBProgram* program;
    const char* result;
  } rows[] = {{&*deep, "ok"}, {&*flat, "error 19"}};
  for (const Row& row : rows) {
    ChildRun run = RunInChild([&] { return LoadAlone(*row.program); });
    EXPECT_EQ(run.result, row.result);
    // Before, the deep one peaked at 590 MB and the flat one at 190 MB.
    EXPECT_LT(run.peakGrowthBytes, 40 * kMiB);
  }
  // The same flat program loads with a larger work budget, still in a few tens of megabytes.
  APMPRuntimeLimits generous;
  generous.work = 200000000;
  ChildRun flatRun = RunInChild([&] { return LoadAlone(*flat, generous); });
  EXPECT_EQ(flatRun.result, "ok");
  EXPECT_LT(flatRun.peakGrowthBytes, 60 * kMiB);
  // Every statement and literal kept is charged as it is made: a budget smaller than the program
  // stops the load.
  APMPRuntimeLimits small;
  small.memoryBytes = 512 * 1024;
  EXPECT_EQ(LoadAlone(*deep, small), "error 19");
  EXPECT_EQ(LoadAlone(*flat, small), "error 19");
}

// Makes "s" a string of 2^`doublings` units.
std::string LongString(int doublings) {
  return R"((41 "s" "i") (3 "s" "x") (3 "i" 0)
            (42 (23 (15 "i") )" +
         std::to_string(doublings) +
         R"() (3 "i" (0 (15 "i") 1)) false (46 (3 "s" (0 (15 "s") (15 "s"))))))";
}
// Makes "a" an array of 2^20 ones.
constexpr char kLongArray[] = R"((41 "a" "j") (3 "a" (7 1)) (3 "j" 0)
    (42 (23 (15 "j") 20) (3 "j" (0 (15 "j") 1)) false
        (46 (3 "a" (2 (15 "a") "concat" (7 (15 "a")))))))";

// A loop's own memory (its items, each iteration's scope) is checked at each iteration: loops over
// a million items with an empty body stay far below the budget, and a loop that keeps what it
// makes stops at the budget with code 19 where it takes the memory.
TEST(LoopBudgetTest, LoopsHoldOneIterationAndStopAtTheMemoryBudget) {
  const std::string string = LongString(20);
  struct Row {
    std::string loop;
    const char* result;
    size_t memory;
  } rows[] = {
      // for-of and for-in with a constant or mutable binding, over a million units.
      {string + R"((65 "c" (15 "s") (46)))", "undefined", 64 * kMiB},
      {string + R"((66 "c" (15 "s") (46)))", "undefined", 64 * kMiB},
      {string + R"((54 "c" (15 "s") (46)))", "undefined", 64 * kMiB},
      // ... and over an array of a million elements.
      {std::string(kLongArray) + R"((66 "c" (15 "a") (46)))", "undefined", 64 * kMiB},
      {std::string(kLongArray) + R"((55 "c" (15 "a") (46)))", "undefined", 64 * kMiB},
      // Keeping every iteration's scope alive through a closure reaches the budget.
      {string + R"((41 "keep") (3 "keep" (7))
          (66 "c" (15 "s") (46 (2 (15 "keep") "push" (7 (51 "f" (46) (15 "c")))))))",
       "error 19", 16 * kMiB},
  };
  for (const Row& row : rows) {
    absl::StatusOr<std::vector<APMPBRuntimeEntity>> entities =
        rules_testing::ParseEntities(row.loop);
    ASSERT_TRUE(entities.ok());
    ChildRun run = RunInChild([&] {
      APMPRuntimeLimits limits;
      limits.memoryBytes = row.memory;
      // Work enough for a million iterations: here only memory may stop them.
      limits.work = 1000000000;
      APMPRuntime runtime(limits);
      APMPError error;
      APMPRuntimeValue value = runtime.executeStatements(*entities, &error);
      if (error.isSet()) return "error " + std::to_string(error.code);
      return rules_testing::Show(value);
    });
    EXPECT_EQ(run.result, row.result) << row.loop;
    // Before, the loops with an empty body peaked at 211-262 MB. Under the address sanitizer freed
    // blocks wait in its quarantine (hundreds of MB) before reuse, so the peak says nothing there:
    // the plain build of the test command runs this row.
    if (!kFreedMemoryIsQuarantined) {
      EXPECT_LT(run.peakGrowthBytes, row.memory + row.memory / 2 + 16 * kMiB) << row.loop;
    }
  }
}

// A call's frame is given back when the call ends: 20,000 calls of a function with 20 long
// parameter names hold one frame at a time, not 20,000 (about 100 MB of charges before).
TEST(CallBudgetTest, CallFramesAreGivenBackWhenTheCallEnds) {
  std::string parameters, arguments;
  for (int i = 0; i < 20; ++i) {
    parameters += " \"parameter_" + std::string(80, 'p') + std::to_string(i) + "\"";
    absl::StrAppend(&arguments, " ", i);
  }
  const std::string program = "(50 \"f\" (46" + parameters +
                              ") 1)"
                              "(41 \"i\") (3 \"i\" 0)"
                              "(42 (23 (15 \"i\") 20000) (3 \"i\" (0 (15 \"i\") 1)) false (46 (f" +
                              arguments +
                              ")))"
                              "(15 \"i\")";
  APMPRuntime runtime;
  EXPECT_EQ(RunProgram(runtime, program), "20000");
  EXPECT_LT(runtime.objectManager()->memoryBudget()->used(), 4 * kMiB);
  // A frame that a function made during the call closes over stays charged.
  EXPECT_EQ(RunProgram(runtime, R"((41 "keep") (3 "keep" (7))
                                   (50 "g" (46 "x") (2 (15 "keep") "push" (7 (51 "h" (46) 1))))
                                   (g 1) (g 2) (16 (15 "keep") "length"))"),
            "2");
}

// The work of a run: each statement below, run until a budget stops it, stops with code 19 once
// the work budget is spent, having done no more than the budget allows.
TEST(WorkBudgetTest, RegularExpressionsStringsAndSortingAreChargedByWhatTheyDo) {
  struct Row {
    const char* name;
    std::string program;
  } rows[] = {
      // A search that backtracks, just short of what one call could use before.
      {"regex", R"((41 "t" "n") (3 "n" 0) (3 "t" "aaaaaaaaaaaaaaaaaaaaaaaaaaab")
          (42 true (3 "n" (0 (15 "n") 1)) false (46 (2 (15 "t") "search" (7 "^(a|aa)+$")))))"},
      // Building long strings: each new string is charged its full length.
      {"strings", LongString(19) + R"(
          (41 "u") (42 true 0 false (46 (3 "u" (0 (15 "s") "y")))))"},
      // Sorting texts that share long prefixes: each comparison is charged the units it reads.
      {"sorting", LongString(16) + R"(
          (41 "a" "j") (3 "a" (7)) (3 "j" 0)
          (42 (23 (15 "j") 64) (3 "j" (0 (15 "j") 1)) false
              (46 (2 (15 "a") "push" (7 (0 (15 "s") (15 "j"))))))
          (42 true 0 false (46 (2 (15 "a") "sort" (7)))))"},
      // A loop over a million items with an empty body: each iteration is charged.
      {"loop items", LongString(20) + R"((54 "c" (15 "s") (46)))"},
      // A string grown by joins of a holey array of long numbers: each join is charged its
      // conversions, each new string its full length.
      {"joins", R"((41 "a" "s") (3 "s" "")
          (3 "a" (7 5.000000000003411 3 (44) 1 -3.402823669209385e+38)) (43 (15 "a") 9 "z")
          (42 true 0 false (46 (3 "s" (0 (15 "s") (2 (15 "a") "join" (7 "-")))))))"},
      // Short strings made of a long number twice, once by a new string and once appended in
      // place: each number's text is charged its conversion (before, only the instruction
      // budget stopped it).
      {"number texts", R"((41 "u" "x") (3 "x" -3.402823669209385e+38)
          (42 true 0 false (46 (3 "u" (0 (0 "n" (15 "x")) (15 "x"))))))"},
      // Sorting holes again and again: each sort is charged its merges.
      {"holes", R"((41 "a") (3 "a" (7)) (43 (15 "a") 99999 0)
          (42 true 0 false (46 (2 (15 "a") "sort" (7)))))"},
      // Sorting one-unit texts again and again: the same, whatever the comparisons read.
      {"short texts", LongString(16) + R"((41 "a") (3 "a" (2 (15 "s") "split" (7 "")))
          (42 true 0 false (46 (2 (15 "a") "sort" (7)))))"},
      // Sorting numbers again and again: each sort is charged its merges.
      {"numbers", R"((41 "a" "j") (3 "a" (7)) (3 "j" 0)
          (42 (23 (15 "j") 16) (3 "j" (0 (15 "j") 1)) false
              (46 (3 "a" (2 (15 "a") "concat" (7 (15 "a") (15 "j"))))))
          (42 true 0 false (46 (2 (15 "a") "sort" (7)))))"},
  };
  for (const Row& row : rows) {
    APMPRuntime runtime;
    EXPECT_EQ(RunProgram(runtime, row.program), "error 19") << row.name;
    const APMPObjectManager& manager = *runtime.objectManager();
    EXPECT_GT(manager.workDone(), manager.limits().work) << row.name;
    // Whatever stopped it, at most one operation's worth past the budget (the largest: a sort of
    // 99,999 holes, charged its merges at once, 8 units an element at 17 levels).
    EXPECT_LT(manager.workDone(), manager.limits().work + 16 * kMiB) << row.name;
    EXPECT_LT(runtime.getInstructionCount(), manager.limits().instructions) << row.name;
  }
}

// The array methods that walk indices and call back for the elements they find are charged for
// every index they look at, holes included: before, a filter over 589,824 holes with nothing to
// call back cost nothing, and a loop of them ran for minutes.
TEST(WorkBudgetTest, WalksAreChargedEveryIndexTheyLookAt) {
  constexpr uint64_t kWalk = APMPObjectManager::kWalkWork;
  // A map also grows its result to the length walked: a unit an element made, and its slot.
  constexpr uint64_t kMapped = kWalk + 1 + APMPObjectManager::kElementWork;
  struct Row {
    const char* call;
    uint64_t unitsPerIndex;
  } rows[] = {
      {R"("forEach" (7 (51 "f" (46 "x") (36 1))))", kWalk},
      {R"("map" (7 (51 "f" (46 "x") (36 1))))", kMapped},
      {R"("filter" (7 (51 "f" (46 "x") (36 true))))", kWalk},
      {R"("every" (7 (51 "f" (46 "x") (36 true))))", kWalk},
      {R"("some" (7 (51 "f" (46 "x") (36 false))))", kWalk},
      {R"("reduce" (7 (51 "f" (46 "x" "y") (36 1))))", kWalk},
      {R"("reduce" (7 (51 "f" (46 "x" "y") (36 1)) 0))", kWalk},
      {R"("reduceRight" (7 (51 "f" (46 "x" "y") (36 1))))", kWalk},
      {R"("reduceRight" (7 (51 "f" (46 "x" "y") (36 1)) 0))", kWalk},
  };
  // The work of a fresh run of `program` (which ends with 0).
  auto work = [](const std::string& program) {
    APMPRuntime runtime;
    EXPECT_EQ(RunProgram(runtime, program + " 0"), "0") << program;
    return runtime.objectManager()->workDone();
  };
  // The work of walking [1, <holes>, 2] of `length` items, beyond making the array.
  auto walked = [&](const std::string& call, uint64_t length) {
    const std::string array =
        R"((41 "a") (3 "a" (7 1)) (43 (15 "a") )" + std::to_string(length - 1) + " 2) ";
    return work(array + R"((2 (15 "a") )" + call + ")") - work(array);
  };
  constexpr uint64_t kLong = 100001, kShort = 3;
  for (const Row& row : rows) {
    EXPECT_EQ(walked(row.call, kLong) - walked(row.call, kShort),
              (kLong - kShort) * row.unitsPerIndex)
        << row.call;
  }
  // A for-in copies a map's names before its first item: each is charged, even when the body
  // leaves at once.
  auto forIn = [&](uint64_t keys) {
    const std::string map = R"((41 "m" "i") (3 "m" (8)) (3 "i" 0) (42 (23 (15 "i") )" +
                            std::to_string(keys) +
                            R"() (3 "i" (0 (15 "i") 1)) false (46 (43 (15 "m") (15 "i") 1))) )";
    return work(map + R"((54 "k" (15 "m") (46 (4))))") - work(map);
  };
  EXPECT_EQ(forIn(5000) - forIn(10), 4990u);
}

// What a run may walk, as measured: an index a walk looks at took up to 2 ns with its collection
// (a reduceRight over 589,824 holes, bench/rules_budget_bench), so the 30 ms the work budget is
// sized for walk at most 15 million indices, whatever the walk. Walks over 2^20 holes again and
// again until a budget stops the run.
TEST(WorkBudgetTest, ARunWalksAtMostFifteenMillionIndices) {
  for (const char* walk : {R"("forEach" (7 (51 "f" (46 "x") (36 1))))",
                           R"("reduceRight" (7 (51 "f" (46 "x" "y") (36 1)) 0))"}) {
    APMPRuntime runtime;
    EXPECT_EQ(RunProgram(runtime, R"((41 "h" "walks") (3 "h" (7)) (3 "walks" 0)
                (43 (15 "h") "length" 1048576)
                (42 true 0 false (46 (2 (15 "h") )" +
                                      std::string(walk) + R"() (3 "walks" (0 (15 "walks") 1)))))"),
              "error 19")
        << walk;
    const std::string walks = RunProgram(runtime, R"((15 "walks"))");
    EXPECT_GT(std::stoll(walks), 0) << walk;
    EXPECT_LE(std::stoll(walks) * 1048576, 15000000) << walk;
  }
}

// Every number a program turns into text is charged what its conversion takes, whichever operation
// asks for the text: a number written digit by digit (0.5) costs kConversionWork more than a
// short integer or NaN of as many units (125), whose texts cost no more than the evaluation. N
// stands for the number.
TEST(WorkBudgetTest, NumbersTurnedIntoTextAreChargedTheirConversion) {
  struct Row {
    const char* program;
    uint64_t conversions;
  } rows[] = {
      {R"((0 "x" N))", 1},
      {R"((0 N "x"))", 1},
      {R"((0 (0 "x" "y") N))", 1},
      {R"((0 (0 "x" N) N))", 2},
      {R"((2 "x" "concat" (7 N N N)))", 3},
      {R"((2 "x0.5" "indexOf" (7 N)))", 1},
      {R"((2 "abc" "replace" (7 "b" N)))", 1},
      {R"((2 N "toString" (7)))", 1},
      {R"((2 (7 1 2) "join" (7 N)))", 1},
      {R"((8 N 1))", 1},
      {R"((16 (8 "a" 1) N))", 1},
      {R"((43 (8) N 1))", 1},
      {R"((2 (8) "hasOwnProperty" (7 N)))", 1},
      // On an array 125 is an index, read without a text; 0.5 names a property.
      {R"((16 (7 1) N))", 1},
      {R"((2 (7 1) "hasOwnProperty" (7 N)))", 1},
      {R"((51 N (46) 1))", 1},
      {R"((51 "f" (46 N) 1))", 1},
      // A string's unit is read without a text, and no number's text is "length".
      {R"((16 "abc" N))", 0},
  };
  auto work = [](std::string program, const char* number) {
    for (size_t at = program.find('N'); at != std::string::npos;
         at = program.find('N', at + std::strlen(number))) {
      program.replace(at, 1, number);
    }
    APMPRuntime runtime;
    std::string result = RunProgram(runtime, program);
    EXPECT_EQ(result.rfind("error", 0), std::string::npos) << program << ": " << result;
    return runtime.objectManager()->workDone();
  };
  for (const Row& row : rows) {
    EXPECT_EQ(work(row.program, "0.5") - work(row.program, "125"),
              row.conversions * APMPObjectManager::kConversionWork)
        << row.program;
    // Fixed texts are not worked out either.
    EXPECT_EQ(work(row.program, "NaN"), work(row.program, "125")) << row.program;
  }
}

// A regular expression uses only the steps the run has left, and is charged the steps it used:
// many cheap searches pass (each is charged its compile and its text, about 7,400 units here)
// where each was charged as a costly one before.
TEST(WorkBudgetTest, RegularExpressionsUseOnlyTheStepsTheRunHasLeft) {
  APMPRuntime runtime;
  EXPECT_EQ(RunProgram(runtime, R"((41 "n") (3 "n" 0)
      (42 (23 (15 "n") 3000) (3 "n" (0 (15 "n") 1)) false
          (46 (2 "abc123def" "search" (7 "[0-9]+"))))
      (15 "n"))"),
            "3000");
  APMPRuntimeLimits limits;
  limits.work = 100 * APMPObjectManager::kWorkPerRegexStep;
  APMPRuntime small(limits);
  EXPECT_EQ(
      RunProgram(small, R"((2 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab" "search" (7 "^(a|aa)+$")))"),
      "error 19");
  EXPECT_LT(small.objectManager()->workDone(), 102 * APMPObjectManager::kWorkPerRegexStep);
}

// Recursion runs as deep as the nesting bound on a worker's stack; a thread with a smaller stack
// stops at its own stack's end with the same code, never overflowing it.
TEST(NestingBudgetTest, RecursionReachesTheBoundOnTheWorkersStackAndNeverOverflows) {
  struct Result {
    std::string sum, endless;
  };
  auto run = [](size_t stackBytes) {
    Result result;
    auto body = [](void* arg) -> void* {
      auto* r = static_cast<Result*>(arg);
      // sum(n) = n + sum(n - 1): a level of recursion is five nesting levels.
      r->sum = RunProgram(R"((50 "sum" (46 "n")
                               (22 (24 (15 "n") 0) (46 (36 0))
                                   (46 (36 (0 (15 "n") (sum (37 (15 "n") 1)))))))
                             (sum 900))");
      r->endless = RunProgram(R"((50 "f" (46 "n") (36 (f (0 (15 "n") 1)))) (f 0))");
      return nullptr;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stackBytes);
    pthread_t thread;
    EXPECT_EQ(pthread_create(&thread, &attr, body, &result), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return result;
  };
  // The worker's stack (sanitizers need about four times the room per level: the plain build of
  // the test command runs this row on the real size).
#ifdef VELLUM_BUDGET_TEST_LARGE_FRAMES
  Result worker = run(64 * kMiB);
#else
  Result worker = run(8 * kMiB);
#endif
  EXPECT_EQ(worker.sum, "405450");
  EXPECT_EQ(worker.endless, "error 19");
  // A small stack: the recursion stops early, cleanly.
  Result small = run(512 * 1024);
  EXPECT_EQ(small.sum, "error 19");
  EXPECT_EQ(small.endless, "error 19");
}

}  // namespace
