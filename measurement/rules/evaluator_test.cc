// Scopes, calls, the collector, statement dispatch and the budgets of a run.
#include "measurement/rules/evaluator.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/rules/runtime.h"
#include "measurement/rules/testing/program_text.h"
#include "message_runtime/message_accessors.h"

// The sanitizers whose frames take about four times the stack per level of recursion.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELLUM_EVALUATOR_TEST_LARGE_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define VELLUM_EVALUATOR_TEST_LARGE_FRAMES 1
#endif
#endif

namespace {

using V = APMPRuntimeValue;
using rules_testing::RunProgram;

// function add(a, b) { return a + b }
constexpr char kAdd[] = R"((50 "add" (46 "a" "b") (36 (0 (15 "a") (15 "b")))))";

TEST(ScopeTest, ScopeRulesAndMissingArguments) {
  struct Row {
    const char* program;
    const char* result;
  } rows[] = {
      // Assigning inside a function changes the outer binding.
      {R"((41 "x") (3 "x" 1)
          (50 "f" (46) (3 "x" 2))
          (f) (15 "x"))",
       "2"},
      // Declaring first inside the function hides the outer one.
      {R"((41 "x") (3 "x" 1)
          (50 "f" (46) (41 "x") (3 "x" 2))
          (f) (15 "x"))",
       "1"},
      // A constant keeps its value when redeclared or assigned, without an error.
      {R"((52 "c" 1) (52 "c" 2) (3 "c" 3) (41 "c") (15 "c"))", "1"},
      // Missing arguments are undefined; extra ones are dropped.
      {R"((50 "f" (46 "a" "b") (36 (15 "b"))) (f 1))", "undefined"},
      {R"((50 "f" (46 "a") (36 (15 "a"))) (f 1 2 3))", "1"},
      // Without a return, a function gives its last statement's value; an empty body undefined.
      {R"((50 "f" (46) 1 2 3) (f))", "3"},
      {R"((50 "f" (46)) (f))", "undefined"},
      // A break that escapes a body is the call's result.
      {R"((50 "f" (46) (4)) (f))", "break"},
      {kAdd, "function add"},
      // Assignment to an undeclared name fails with code 2.
      {R"((3 "nope" 5))", "error 2"},
      {R"((41 "nope") (3 "nope" 5))", "5"},
      // A closure sees the variables of the scope it was made in.
      {R"((50 "counter" (46)
            (41 "n") (3 "n" 0)
            (36 (51 "next" (46) (3 "n" (0 (15 "n") 1)))))
          (41 "c") (3 "c" (counter))
          (c) (c) (c))",
       "3"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(RunProgram(row.program), row.result) << row.program;
  }
  std::string both = std::string(kAdd) + R"( (add 2 3) (add "a" 1))";
  EXPECT_EQ(RunProgram(both), "\"a1\"");
}

// One statement run again and again meets its name in different scopes, at different places, or
// hidden by a nearer declaration; it must always find the nearest one.
TEST(ScopeTest, RepeatedStatementsFindTheNearestDeclaration) {
  struct Row {
    const char* program;
    const char* result;
  } rows[] = {
      // A read that finds the outer name, then a local one, then the outer one again.
      {R"((41 "x") (3 "x" "outer")
          (50 "f" (46 "local") (22 (15 "local") (46 (41 "x") (3 "x" "inner"))) (36 (15 "x")))
          (7 (f false) (f true) (f false)))",
       R"(["outer","inner","outer"])"},
      // The same names declared in a different order on each call.
      {R"((50 "g" (46 "first")
            (22 (15 "first") (46 (41 "a" "b")) (46 (41 "b" "a")))
            (3 "a" 1) (3 "b" 20)
            (36 (0 (15 "a") (15 "b"))))
          (7 (g true) (g false) (g true)))",
       "[21,21,21]"},
      // An assignment that goes to a local name, then to the outer one past another local at the
      // same place, then to a local one again.
      {R"((41 "x" "seen") (3 "x" 0)
          (50 "h" (46 "local") (22 (15 "local") (46 (41 "x")) (46 (41 "y"))) (3 "x" 5)
                  (36 (15 "y")))
          (3 "seen" (7 (h true) (h false) (h true)))
          (7 (15 "x") (15 "seen")))",
       "[5,[undefined,undefined,undefined]]"},
      // Names made at run time and literal names are the same variables.
      {R"((41 (0 "a" "b")) (3 "ab" 5) (15 (0 "a" "b")))", "5"},
      {R"((41 "ab") (3 (0 "a" "b") 7) (15 "ab"))", "7"},
      // A call by name reaches the nearest function of that name.
      {R"((50 "f" (46) 0) (50 "two" (46) 2)
          (50 "k" (46 "inner") (22 (15 "inner") (46 (41 "f") (3 "f" (15 "two")))) (36 (f)))
          (7 (k false) (k true) (k false)))",
       "[0,2,0]"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(RunProgram(row.program), row.result) << row.program;
  }
}

TEST(DispatchTest, StatementsDispatchByExactName) {
  struct Row {
    const char* program;
    const char* result;
  } rows[] = {
      // A literal evaluates to itself.
      {"5", "5"},
      {R"("five")", "\"five\""},
      // "11" belongs to no evaluator: it calls the function named "11", if any.
      {R"((11 1 2))", "undefined"},
      {R"((50 "11" (46 "a") (36 (15 "a"))) (11 7))", "7"},
      // Names are exact: "05" is not "5", so it is a function call of that name.
      {R"((05 (46 1)))", "undefined"},
      // Unknown names call nothing and fail nothing.
      {R"((nosuch 1))", "undefined"},
      // A list stops at a control value.
      {R"((5 (46 1 (4) 3)))", "break"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(RunProgram(row.program), row.result) << row.program;
  }
  EXPECT_EQ(APMPAllSupportedCommands().size(), 62u);
}

TEST(DispatchTest, EntityConversionFailures) {
  APMPRuntime runtime;
  for (int type : {0, 5, -1}) {
    APMPBRuntimeEntity entity;
    APMPBMessageSetInt32(entity, APMPBRuntimeEntity::kType, type);
    APMPError error;
    runtime.executeStatements({entity}, &error);
    EXPECT_EQ(error.code, kAPMPErrorUnknownEntityType) << type;
  }
  APMPBRuntimeEntity nameless;
  APMPBMessageSetInt32(nameless, APMPBRuntimeEntity::kType, 4);
  APMPError error;
  runtime.executeStatements({nameless}, &error);
  EXPECT_EQ(error.code, kAPMPErrorStatementWithoutName);
  // Absent literal fields take their neutral values.
  APMPBRuntimeEntity number;
  APMPBMessageSetInt32(number, APMPBRuntimeEntity::kType, 2);
  APMPBRuntimeEntity text;
  APMPBMessageSetInt32(text, APMPBRuntimeEntity::kType, 1);
  APMPError none;
  EXPECT_EQ(rules_testing::Show(runtime.executeStatements({number}, &none)), "NaN");
  EXPECT_EQ(rules_testing::Show(runtime.executeStatements({text}, &none)), "\"\"");
  EXPECT_FALSE(none.isSet());
}

TEST(BudgetTest, InstructionCountIsExactAndFailsWithCode18AtTheLimit) {
  APMPRuntime runtime;
  // Three literals: three evaluations. (41 "x"): the statement and its argument.
  EXPECT_EQ(RunProgram(runtime, "1 2 3"), "3");
  EXPECT_EQ(runtime.getInstructionCount(), 3);
  EXPECT_EQ(RunProgram(runtime, R"((41 "x"))"), "undefined");
  EXPECT_EQ(runtime.getInstructionCount(), 2);

  // A loop that never ends fails once 1000000 evaluations are spent, and a new run starts over.
  EXPECT_EQ(RunProgram(runtime, R"((42 true 0 false (46 1)))"), "error 18");
  EXPECT_EQ(runtime.getInstructionCount(), 1000000);
  EXPECT_EQ(RunProgram(runtime, "1"), "1");

  // At the boundary: exactly the budget passes, one more fails.
  APMPRuntimeLimits limits;
  limits.instructions = 4;
  APMPRuntime small(limits);
  EXPECT_EQ(RunProgram(small, "1 2 3 4"), "4");
  EXPECT_EQ(RunProgram(small, "1 2 3 4 5"), "error 18");
  // The counter is not a variable a program could reset or shadow.
  EXPECT_EQ(RunProgram(runtime, R"((15 "runtime.counter"))"), "undefined");
  EXPECT_EQ(RunProgram(runtime,
                       R"((41 "runtime.counter") (42 true 0 false (46 (3 "runtime.counter" 0))))"),
            "error 18");
}

// A variable read counts two evaluations (the statement and its name) and one level of nesting,
// like any statement with a literal argument, up to the last evaluation the budget allows.
TEST(BudgetTest, VariableReadsCountAndNestLikeEveryStatement) {
  struct Row {
    int32_t instructions;
    int32_t depth;
    const char* program;
    const char* result;
    int32_t count;
  } rows[] = {
      {4, 200, R"((41 "x") (15 "x"))", "undefined", 4},
      {3, 200, R"((41 "x") (15 "x"))", "error 18", 3},
      {6, 200, R"((41 "x") (3 "x" (15 "x")))", "undefined", 6},
      {5, 200, R"((41 "x") (3 "x" (15 "x")))", "error 18", 5},
      {100, 1, R"((41 "x") (15 "x"))", "undefined", 4},
      // The read inside the call is the third level.
      {100, 2, R"((41 "x") (50 "r" (46) (15 "x")) (3 "x" (r)))", "error 19", 8},
      {100, 3, R"((41 "x") (50 "r" (46) (15 "x")) (3 "x" (r)))", "undefined", 9},
  };
  for (const Row& row : rows) {
    APMPRuntimeLimits limits;
    limits.instructions = row.instructions;
    limits.depth = row.depth;
    APMPRuntime runtime(limits);
    EXPECT_EQ(RunProgram(runtime, row.program), row.result) << row.program;
    EXPECT_EQ(runtime.getInstructionCount(), row.count) << row.program;
  }
}

// The program with each quoted name (the lower-case ones; data and function names start in upper
// case) made longer than any name the one-step counts take: the one-by-one reference.
std::string WithLongNames(const char* program) {
  const std::string longSuffix(70, '_');
  std::string reference;
  for (const char* p = program; *p != '\0'; ++p) {
    reference += *p;
    if (*p == '"' && p[1] >= 'a' && p[1] <= 'z') {
      const char* end = std::strchr(p + 1, '"');
      reference.append(p + 1, end);
      reference += longSuffix;
      p = end - 1;
    }
  }
  return reference;
}

// Arithmetic and comparisons whose operands are literals or variables are counted in one step
// when they can be. Names longer than 64 units never take that step, so the same program with
// long names is the one-by-one reference: at every instruction limit and nesting bound the two
// must fail at the same evaluation with the same code, or give the same result and count.
TEST(BudgetTest, OperationsOnVariablesCountLikeEveryEvaluation) {
  const char* programs[] = {
      // A while loop: its condition, and assignments of sums.
      R"((41 "i" "s") (3 "i" 0) (3 "s" 0)
         (42 (23 (15 "i") 3) (3 "i" (0 (15 "i") 1)) false (46 (3 "s" (0 (15 "s") (15 "i")))))
         (15 "s"))",
      // A counted loop with per-iteration copies.
      R"((41 "i" "t") (3 "i" 0) (3 "t" 1)
         (63 (46 "i") (24 (15 "i") 2) (3 "i" (0 (15 "i") 1)) (46 (3 "t" (26 (15 "t") 2))))
         (15 "t"))",
      // Every operation, with operands that are not all numbers.
      R"((41 "a" "b" "u") (3 "a" "X") (3 "b" 2)
         (7 (0 (15 "a") (15 "b")) (37 (15 "b") 1) (26 (15 "b") (15 "b")) (10 (15 "b") 0)
            (25 7 (15 "b")) (23 (15 "a") (15 "b")) (24 (15 "b") 2) (18 (15 "b") 1)
            (19 1 (15 "b")) (12 (15 "b") 2) (20 (15 "b") "2") (29 (15 "b") 2)
            (21 (15 "u") (15 "b")) (0 (15 "u") 1) (23 (15 "b") (15 "nowhere"))))",
      // Assignments of a sum to a string and to an undeclared name.
      R"((41 "s") (3 "s" "A") (3 "s" (0 (15 "s") 1)) (3 "s" (0 (15 "s") (15 "s")))
         (3 "nowhere" (0 (15 "s") 2)))",
      // A sum of numbers assigned to a name the first call declares and the second does not.
      R"((50 "F" (46 "k") (41 "n") (3 "n" 1) (22 (15 "k") (46 (41 "nowhere")) (46))
           (3 "nowhere" (0 (15 "n") 2)))
         (F true) (F false))",
      // Loops and operations at every nesting depth of a recursion, on variables of the
      // enclosing scopes too.
      R"((41 "z") (3 "z" 1)
         (50 "G" (46 "k") (41 "i" "s") (3 "i" 0) (3 "s" 0)
           (42 (23 (15 "i") (15 "k")) (3 "i" (0 (15 "i") (15 "z"))) false
               (46 (3 "s" (0 (15 "s") (15 "i")))))
           (36 (15 "s")))
         (50 "F" (46 "n")
           (22 (18 (15 "n") 0)
               (46 (36 (0 (G (15 "n")) (F (37 (15 "n") (15 "z"))))))
               (46 (36 (26 (15 "n") 2)))))
         (F 6))",
  };
  for (const char* program : programs) {
    const std::string reference = WithLongNames(program);
    APMPRuntime full;
    const std::string expected = RunProgram(full, program);
    const int32_t fullCount = full.getInstructionCount();
    EXPECT_NE(expected.rfind("error 1", 0), 0u) << program << " gives " << expected;
    auto compare = [&](int32_t instructions, int32_t depth) {
      APMPRuntimeLimits limits;
      limits.instructions = instructions;
      limits.depth = depth;
      APMPRuntime fast(limits), slow(limits);
      EXPECT_EQ(RunProgram(fast, program), RunProgram(slow, reference))
          << program << " with " << instructions << " instructions, depth " << depth;
      EXPECT_EQ(fast.getInstructionCount(), slow.getInstructionCount())
          << program << " with " << instructions << " instructions, depth " << depth;
    };
    for (int32_t instructions = 1; instructions <= fullCount + 1; ++instructions) {
      compare(instructions, 200);
    }
    for (int32_t depth = 1; depth <= 60; ++depth) compare(1000000, depth);
  }
}

// Past the first levels every nesting level looks at the room left on the thread's stack. An
// assignment of a sum done in place enters no level of its own, yet it must stop where the same
// statement run level by level stops: on a thread whose stack has no room past those first
// levels, the program and its one-by-one reference fail at the same evaluation. The recursion
// starts at each depth of a few extra levels, so that an assignment is the first statement to
// meet the check at one of them.
TEST(BudgetTest, InPlaceOperationsStopWhereTheStackCheckStops) {
  constexpr char kRecursion[] = R"((50 "F" (46 "n") (41 "m") (3 "m" (37 (15 "n") 1))
                                     (22 (18 (15 "m") 0) (46 (36 (F (15 "m"))))) (15 "m")))";
  struct Run {
    std::string result;
    int32_t count = 0;
  };
  struct Runs {
    std::vector<std::string> programs;
    std::vector<Run> fast, slow;
  } runs;
  for (int extra = 0; extra < 8; ++extra) {
    std::string call = "(F 40)";
    for (int i = 0; i < extra; ++i) call = "(13 " + call + ")";
    runs.programs.push_back(std::string(kRecursion) + " " + call);
  }
  auto body = [](void* arg) -> void* {
    auto* r = static_cast<Runs*>(arg);
    for (const std::string& program : r->programs) {
      APMPRuntime fast, slow;
      r->fast.push_back({RunProgram(fast, program), fast.getInstructionCount()});
      r->slow.push_back(
          {RunProgram(slow, WithLongNames(program.c_str())), slow.getInstructionCount()});
    }
    return nullptr;
  };
  // The stack's floor (its end less the 256 KiB the evaluation keeps free) lies less deep than
  // the first levels reach. The stack is the test's own, of exactly that size (the C library may
  // otherwise give a new thread a larger one it kept), above a page that faults.
  constexpr size_t kPage = 4096;
  constexpr size_t kStack = (256 + 8) << 10;
  void* block =
      mmap(nullptr, kPage + kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(block, MAP_FAILED);
  ASSERT_EQ(mprotect(block, kPage, PROT_NONE), 0);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, static_cast<char*>(block) + kPage, kStack);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, body, &runs), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  munmap(block, kPage + kStack);
  for (size_t i = 0; i < runs.programs.size(); ++i) {
    // The reference met the check: on an ordinary stack the program ends.
    EXPECT_EQ(runs.slow[i].result, "error 19") << runs.programs[i];
    EXPECT_EQ(RunProgram(runs.programs[i]), "0") << runs.programs[i];
    EXPECT_EQ(runs.fast[i].result, runs.slow[i].result) << runs.programs[i];
    EXPECT_EQ(runs.fast[i].count, runs.slow[i].count) << runs.programs[i];
  }
}

TEST(BudgetTest, MemoryAndSizeBudgetsFailWithCode19) {
  // Doubling a string passes the string size limit.
  EXPECT_EQ(RunProgram(R"((41 "s") (3 "s" "xxxxxxxxxxxxxxxx")
                   (42 true (3 "s" (0 (15 "s") (15 "s"))) false (46)))"),
            "error 19");
  // Growing an array without bound passes the memory or array limit.
  APMPRuntimeLimits limits;
  limits.memoryBytes = 1 << 20;
  APMPRuntime small(limits);
  EXPECT_EQ(RunProgram(small, R"((50 "grow" (46) (41 "a" "i") (3 "a" (7)) (3 "i" 0)
                            (42 true (3 "i" (0 (15 "i") 1)) false
                              (46 (43 (15 "a") (15 "i") (7 1 2 3)))))
                          (grow))"),
            "error 19");
  // The collector gives the memory back: the next run works.
  small.collectGarbage();
  EXPECT_EQ(RunProgram(small, "(7 1 2)"), "[1,2]");
}

// A list's maker refuses one longer than the length limit where it is made, whatever its caller
// checked before: at the limit the list is made; one element past it gives no list, code 19, and
// nothing charged. Both makers: the one that takes storage gathered elsewhere, and the one that
// copies the elements.
TEST(BudgetTest, AListPastTheLengthLimitIsRefusedWhereItIsMade) {
  APMPRuntimeLimits limits;
  limits.arrayLength = 8;
  struct Row {
    size_t length;
    bool made;
  } rows[] = {{8, true}, {9, false}};
  for (const Row& row : rows) {
    for (const bool copied : {false, true}) {
      APMPObjectManager manager(limits);
      const std::vector<V> elements(row.length, V::number(1));
      const size_t before = manager.memoryBudget()->used();
      APMPError error;
      APMPArrayValue* list = nullptr;
      if (copied) {
        list = manager.arrayValueOf(elements, &error);
      } else {
        APMPValueVector gathered = manager.listStorage();
        gathered.assign(elements.begin(), elements.end());
        list = manager.arrayValue(std::move(gathered), &error);
      }
      SCOPED_TRACE(std::to_string(row.length) + (copied ? " copied" : " gathered"));
      EXPECT_EQ(list != nullptr, row.made);
      EXPECT_EQ(error.code, row.made ? 0 : kAPMPErrorResourceLimit);
      if (!row.made) EXPECT_EQ(manager.memoryBudget()->used(), before);
    }
  }
}

// Recursion deeper than the nesting budget fails with code 19 instead of overflowing the stack.
// The program runs on a thread with a small stack that the budget is sized for.
TEST(BudgetTest, DeepRecursionFailsCleanlyOnASmallStack) {
  struct Result {
    std::string infinite, deepList, shallow, wrapped;
  } result;
  auto body = [](void* arg) -> void* {
    auto* r = static_cast<Result*>(arg);
    r->infinite = RunProgram(R"((50 "f" (46 "n") (36 (f (0 (15 "n") 1)))) (f 0))");
    r->deepList = RunProgram(R"((41 "a") (3 "a" (7)) (43 (15 "a") 0 (15 "a"))
                         (50 "g" (46 "x") (36 (g (17 (15 "x") 0)))) (g (15 "a")))");
    // A loop that wraps a return value in another, a few hundred thousand deep, is released
    // without recursion when its run ends.
    r->wrapped = RunProgram(R"((50 "f" (46) (41 "x") (42 true (3 "x" (36 (15 "x"))) false (46)))
                               (f))");
    // fib(15) stays well inside the budget.
    r->shallow = RunProgram(R"((50 "fib" (46 "n")
                           (22 (23 (15 "n") 2) (46 (36 (15 "n")))
                               (46 (36 (0 (fib (37 (15 "n") 1)) (fib (37 (15 "n") 2)))))))
                       (fib 15))");
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Far less than a worker thread's stack; sanitizer builds need more room per frame (the plain
  // build of the test command runs this row on the small stack itself).
#ifdef VELLUM_EVALUATOR_TEST_LARGE_FRAMES
  pthread_attr_setstacksize(&attr, 4 << 20);
#else
  pthread_attr_setstacksize(&attr, 1 << 20);
#endif
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attr, body, &result), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(result.infinite, "error 19");
  EXPECT_EQ(result.wrapped, "error 18");
  EXPECT_EQ(result.deepList, "error 19");
  EXPECT_EQ(result.shallow, "610");
}

TEST(CollectorTest, FreesWhatNoRootReachesAndKeepsWhatClosuresHold) {
  APMPRuntime runtime;
  runtime.collectGarbage();
  const size_t base = runtime.objectManager()->trackedObjectCount();

  // An array that holds itself, referred to by nothing, is freed.
  EXPECT_EQ(
      RunProgram(runtime, R"((50 "make" (46) (41 "a") (3 "a" (7 1)) (43 (15 "a") 1 (15 "a")) 0)
                            (make))"),
      "0");
  runtime.collectGarbage();
  // What stays: the function "make" (and the scope it closes over is the global one).
  EXPECT_EQ(runtime.objectManager()->trackedObjectCount(), base + 1);

  // A closure keeps the array of the scope it was made in, across collections.
  EXPECT_EQ(RunProgram(runtime, R"((41 "keep")
                            (50 "maker" (46)
                              (41 "items") (3 "items" (7 1 2 3))
                              (36 (51 "get" (46) (36 (15 "items")))))
                            (3 "keep" (maker)) 0)"),
            "0");
  runtime.collectGarbage();
  runtime.collectGarbage();
  EXPECT_EQ(RunProgram(runtime, R"((keep))"), "[1,2,3]");

  // Dropping the closure frees the array, the closure and its scopes.
  size_t before = runtime.objectManager()->trackedObjectCount();
  EXPECT_EQ(RunProgram(runtime, R"((3 "keep" 0))"), "0");
  runtime.collectGarbage();
  EXPECT_LT(runtime.objectManager()->trackedObjectCount(), before);
  EXPECT_EQ(runtime.objectManager()->trackedObjectCount(), base + 2);  // make and maker
}

TEST(CollectorTest, RepeatedRunsGiveTheirMemoryBack) {
  APMPRuntime runtime;
  ASSERT_EQ(RunProgram(runtime, R"((50 "work" (46)
        (41 "a" "i") (3 "a" (7)) (3 "i" 0)
        (42 (23 (15 "i") 2000) (3 "i" (0 (15 "i") 1)) false
            (46 (2 (15 "a") "push" (7 (8 "k" (15 "i"))))))
        (2 (15 "a") "sort" (7 (51 "cmp" (46 "p" "q") (36 1))))
        (16 (15 "a") "length")) (work))"),
            "2000");
  runtime.collectGarbage();
  const size_t settled = runtime.objectManager()->objectBytes();
  const size_t used = runtime.objectManager()->memoryBudget()->used();
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(RunProgram(runtime, "(work)"), "2000");
    runtime.collectGarbage();
  }
  EXPECT_EQ(runtime.objectManager()->objectBytes(), settled);
  // Only the twenty "(work)" statements themselves stay (each run converts its text anew).
  EXPECT_LT(runtime.objectManager()->memoryBudget()->used(), used + 20 * 256);
}

TEST(CollectorTest, ExternalRootsKeepTheirObjects) {
  APMPRuntime runtime;
  struct Holder : APMPGarbageCollectionRoot {
    APMPHeapObject* held = nullptr;
    void markRoots(std::vector<APMPHeapObject*>* stack) const override { stack->push_back(held); }
  } holder;
  APMPError error;
  APMPArrayValue* array = runtime.objectManager()->arrayValue({V::number(1)}, &error);
  holder.held = array;
  runtime.addGarbageCollectionRoot(&holder);
  runtime.collectGarbage();
  EXPECT_EQ(rules_testing::Show(V::object(array)), "[1]");
  runtime.removeGarbageCollectionRoot(&holder);
  size_t before = runtime.objectManager()->trackedObjectCount();
  runtime.collectGarbage();
  EXPECT_EQ(runtime.objectManager()->trackedObjectCount(), before - 1);
}

}  // namespace
