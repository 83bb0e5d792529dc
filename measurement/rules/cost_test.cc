// What each kind of work of a run is charged, counted exactly: reading numbers from texts, walking
// scope chains, long keys and names, blocks, loops, sorts, loaded statements and strings made in
// native loops; and the fuse on processor time that stops a run whatever its counts say, on a
// manual clock.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/rules/rules_event_editing.h"
#include "measurement/rules/runtime.h"
#include "measurement/rules/testing/program_text.h"
#include "platform/dispatch/runtime.h"
#include "platform/text/regex.h"

namespace {

using rules_testing::ParseProgram;
using rules_testing::RunProgram;

// The work units a fresh runtime spends loading and running `program` (which must not fail).
uint64_t WorkOf(const std::string& program) {
  APMPRuntime runtime;
  const std::string result = RunProgram(runtime, program);
  EXPECT_EQ(result.rfind("error", 0), std::string::npos) << program << ": " << result;
  return runtime.objectManager()->workDone();
}

// What `operation` costs after `setup`: the work of both, less the work of the setup alone
// (followed by a statement that costs no work).
uint64_t WorkOfOperation(const std::string& setup, const std::string& operation) {
  return WorkOf(setup + " " + operation) - WorkOf(setup + " (44)");
}

std::string Repeat(const std::string& unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A facade on a manual dispatch runtime (whose clock fuses its runs), loaded with `declarations`
// and one edit callback whose body is `body` (the event in "ev").
struct ManualFacade {
  // `setUp` runs before the program is loaded (host modules).
  ManualFacade(
      const std::string& declarations, const std::string& body,
      const std::function<void(APMPRulesEventEditing&, platform::ManualClock*)>& setUp = nullptr) {
    if (setUp) setUp(editing, clock());
    absl::StatusOr<APMPBProgram> program = ParseProgram(
        R"((41 "register") (3 "register" (require "internal.registerCallback")) )" + declarations +
        R"( (50 "rules" (46 "rule") (register "e" (51 "cb" (46 "ev") )" + body +
        R"() (8 "type" "edit"))) (@activity "rules" (8)))");
    EXPECT_TRUE(program.ok());
    platform::Error error;
    loaded = program.ok() && editing.loadProgram(*program, &error);
    EXPECT_TRUE(loaded) << error.description();
  }
  platform::ManualClock* clock() { return dispatch->manualClock().get(); }

  std::shared_ptr<platform::dispatch::ManualRuntime> dispatch =
      std::make_shared<platform::dispatch::ManualRuntime>();
  platform::dispatch::ScopedRuntime installed{dispatch};
  APMPRulesEventEditing editing;
  bool loaded = false;
};

// Reading a number from a text is charged by the text's length, wherever a number is read: before,
// a loop multiplying a 2^20-digit string ran for seconds on no work at all.
TEST(CostTest, NumbersReadFromTextsAreChargedByLength) {
  struct Row {
    const char* operation;  // on "s", a text of zeros
    uint64_t reads;
    uint64_t otherUnitsPerUnit;  // an array's text is joined (its units) before it is read
  } rows[] = {
      {R"((26 (15 "s") 2))", 1, 0},                   // arithmetic
      {R"((27 (15 "s")))", 1, 0},                     // negation
      {R"((12 (15 "s") 1))", 1, 0},                   // loose equality with a number
      {R"((23 (15 "s") 1))", 1, 0},                   // comparison with a number
      {R"((56 (15 "s") (15 "s")))", 2, 0},            // bitwise, both operands
      {R"((16 (7 1) (15 "s")))", 1, 0},               // an index key, read once
      {R"((43 (7) "length" (15 "s")))", 1, 0},        // a length
      {R"((2 "abc" "charAt" (7 (15 "s"))))", 1, 0},   // a string method's position
      {R"((2 (7 1 2) "slice" (7 (15 "s"))))", 1, 0},  // an array method's position
      {R"((26 (7 (15 "s")) 2))", 1, 1},               // an array's text, then its number
  };
  for (const Row& row : rows) {
    auto cost = [&](size_t digits) {
      return WorkOfOperation(R"((41 "s") (3 "s" ")" + std::string(digits, '0') + "\")",
                             row.operation);
    };
    // Texts of 60 and of 20 digits (short, so no other charge depends on their length).
    EXPECT_EQ(cost(60) - cost(20),
              row.reads * APMPObjectManager::numberTextWork(40) + row.otherUnitsPerUnit * 40)
        << row.operation;
  }
  // The whitespace a number's text may carry is scanned and charged too.
  auto spaced = [](size_t spaces) {
    return WorkOfOperation(R"((41 "s") (3 "s" ")" + std::string(spaces, ' ') + "5\")",
                           R"((26 (15 "s") 2))");
  };
  EXPECT_EQ(spaced(60) - spaced(20), APMPObjectManager::numberTextWork(40));
}

// A nested program: `depth` block scopes ("53") around `inner`.
std::string Nested(int depth, const std::string& inner) {
  return Repeat("(53 ", static_cast<size_t>(depth)) + inner +
         std::string(static_cast<size_t>(depth), ')');
}

// Every scope a look-up walks is charged (an empty scope: kScopeStepWork), so a chain thousands
// deep costs its depth at each look-up; an assignment finds the declaring scope in one walk.
// Before, a read through a computed name 900 scopes down was free, and an assignment through one
// walked the chain once for every scope on it.
TEST(CostTest, ScopeWalksAreChargedPerScope) {
  const uint64_t step = APMPObjectManager::kScopeStepWork;
  struct Row {
    const char* inner;
    uint64_t walks;  // walks over the whole chain
  } rows[] = {
      {R"((15 (0 "x" "")))", 1},   // a read through a computed name
      {R"((3 (0 "x" "") 1))", 2},  // an assignment through one: declared?, then where
      {R"((15 "x"))", 1},          // a read of a literal name, the first time
      {R"((3 "x" 2))", 1},         // an assignment of a literal name, the first time
      {R"((40 (15 "x")))", 1},     // the same read as an argument
  };
  for (const Row& row : rows) {
    auto cost = [&](int depth) { return WorkOf(R"((41 "x") )" + Nested(depth, row.inner)); };
    // Each of the 200 more scopes: its statement's load, the scope made (kObjectWork), and each
    // walk's step.
    EXPECT_EQ(cost(210) - cost(10),
              200 * (APMPRuntime::kEntityWork + APMPObjectManager::kObjectWork + row.walks * step))
        << row.inner;
  }
  // Through a chain grown by closures (each call returns a function made inside its own frame):
  // every call walks the chain to the block it runs, one scope further each time.
  auto grown = [](int calls) {
    return WorkOf(R"((41 "g" "mk" "i")
        (3 "mk" (46 (36 (51 "h" (46) (5 (15 "mk"))))))
        (3 "g" (51 "h" (46) (5 (15 "mk")))) (3 "i" 0)
        (42 (23 (15 "i") )" +
                  std::to_string(calls) + R"() (3 "i" (0 (15 "i") 1)) false (46 (3 "g" (g)))))");
  };
  // Call k first checks the place where call k - 1 found "mk" (k scopes out), then walks k + 1
  // scopes to find it: each call costs two empty frames more than the one before. The loop's own
  // costs are the same for every call.
  EXPECT_EQ((grown(110) - grown(109)) - (grown(11) - grown(10)), 99 * 2 * step);
}

// A long key, module name or method name is read where it is, charged its length at each use
// (before, each use copied it and hashed it for free).
TEST(CostTest, LongKeysAreChargedTheirLengthAtEachUse) {
  struct Row {
    const char* operation;
    uint64_t uses;
  } rows[] = {
      {R"((16 (15 "m") (15 "s")))", 1},
      {R"((43 (15 "m") (15 "s") 1))", 1},
      {R"((2 (15 "m") "hasOwnProperty" (7 (15 "s"))))", 1},
      {R"((require (15 "s")))", 1},
      // On an array the key is first read as a number (numberTextWork), then as a name.
      {R"((16 (7 1) (15 "s")))", 1 + APMPObjectManager::kNumberTextWorkPerUnit},
  };
  for (const Row& row : rows) {
    auto cost = [&](size_t length) {
      return WorkOfOperation(
          R"((41 "m" "s") (3 "m" (8 "a" 1)) (3 "s" ")" + std::string(length, 'k') + "\")",
          row.operation);
    };
    // Keys of 70 and 570 units.
    EXPECT_EQ(cost(570) - cost(70), row.uses * 500) << row.operation;
  }
}

// A block is run where it is: a long block that leaves at its first statement costs that
// statement, not a copy of the block (before, 131,072 statements were copied at each run).
TEST(CostTest, BlocksAreSharedNotCopied) {
  // A block of `n` statements, the first of which leaves.
  auto block = [](size_t n) { return "(41 \"b\") (3 \"b\" (46 (4)" + Repeat(" 1", n) + "))"; };
  for (const char* run : {R"((5 (15 "b")))", R"((42 true 0 false (15 "b")))",
                          R"((66 "c" (7 1 2 3) (15 "b")))", R"((38 1 (7 1) (15 "b")))"}) {
    // The block literal's copy is charged once, when it is made; running it is the same whatever
    // its length.
    EXPECT_EQ(WorkOfOperation(block(5000), run), WorkOfOperation(block(5), run)) << run;
  }
  // Making a block copies its statements: one unit each and its slot (besides loading each
  // literal).
  EXPECT_EQ(WorkOf(block(5000)) - WorkOf(block(5)),
            4995u * (1 + APMPObjectManager::kElementWork + APMPRuntime::kEntityWork));
}

// The mutations each of these catches: the sort's weight, the loop's per-iteration work and
// memory check, the charge per loaded statement, and makeString's check at allocation.
TEST(CostTest, SortingChargesItsMergesPerElementAndLevel) {
  // Holes: no keys and no comparisons, only the merges, log2 n levels of n elements.
  auto sorted = [](int holes) {
    return WorkOfOperation(
        R"((41 "a") (3 "a" (7)) (43 (15 "a") "length" )" + std::to_string(holes) + ")",
        R"((2 (15 "a") "sort" (7)))");
  };
  EXPECT_EQ(sorted(2048) - sorted(1024), APMPObjectManager::kMergeWork * (2048 * 11 - 1024 * 10));
}

TEST(CostTest, LoopIterationsAreChargedTheirOwnWork) {
  struct Row {
    const char* loop;
    uint64_t binding;  // an assignment walks to the global scope, which holds three names
  } rows[] = {
      {R"((66 "c" (15 "a") (46)))", 0},
      {R"((65 "c" (15 "a") (46)))", 0},
      {R"((64 "c" (15 "a") (46)))", APMPObjectManager::kScopeStepWork + 3},
  };
  for (const Row& row : rows) {
    auto cost = [&](int length) {
      return WorkOfOperation(
          R"((41 "a" "c") (3 "a" (7)) (43 (15 "a") "length" )" + std::to_string(length) + ")",
          row.loop);
    };
    // Each item: its copy (one unit, and its slot) and the iteration (kIterationWork).
    EXPECT_EQ(cost(1000) - cost(10), 990 * (1 + APMPObjectManager::kElementWork +
                                            APMPObjectManager::kIterationWork + row.binding))
        << row.loop;
  }
}

TEST(CostTest, ANameIsChargedOnceHoweverManyScopesDeclareIt) {
  // The loop's variable has a name of 2^19 units (a mebibyte): each iteration's scope declares it,
  // holding the one string, which is charged once. Before, each entry was charged the name's units
  // again, and a budget of 1.75 MiB stopped the loop at its first iteration.
  APMPRuntimeLimits limits;
  limits.memoryBytes = (size_t{7} << 20) / 4;
  APMPRuntime runtime(limits);
  EXPECT_EQ(RunProgram(runtime, R"((41 "s" "i" "a") (3 "s" "v") (3 "i" 0)
      (42 (23 (15 "i") 19) (3 "i" (0 (15 "i") 1)) false (46 (3 "s" (0 (15 "s") (15 "s")))))
      (3 "a" (7)) (43 (15 "a") 999 0)
      (66 (15 "s") (15 "a") (46)) "done")"),
            "\"done\"");
}

TEST(CostTest, LoadedStatementsAreChargedTheirMemory) {
  auto loaded = [](int statements) {
    absl::StatusOr<APMPBProgram> program = ParseProgram(Repeat("(44) ", statements));
    EXPECT_TRUE(program.ok());
    APMPRuntimeLimits limits;
    limits.cpu = platform::Duration::zero();
    APMPRulesEventEditing editing(limits);
    platform::Error error;
    EXPECT_TRUE(editing.loadProgram(*program, &error));
    return editing.runtime().objectManager()->memoryBudget()->used();
  };
  // A statement without arguments: the fixed 160 bytes, whatever its layout.
  EXPECT_EQ(loaded(1100) - loaded(100), 1000u * 160);
}

TEST(CostTest, StringsMadeInNativeLoopsStopAtTheMemoryBudget) {
  // Splitting 2^18 units into one-unit strings would take about 13 MiB; a budget of 4 MiB stops the
  // split where it takes the memory, so the runtime never holds much more than its budget, during
  // the run as after it (the pieces are given back once the split fails: what the budget holds at
  // the end would not show a split that went on past the budget and failed later).
  APMPRuntimeLimits limits;
  limits.memoryBytes = size_t{4} << 20;
  APMPRuntime runtime(limits);
  EXPECT_EQ(RunProgram(runtime, R"((41 "s" "i" "p") (3 "s" "x") (3 "i" 0)
      (42 (23 (15 "i") 18) (3 "i" (0 (15 "i") 1)) false (46 (3 "s" (0 (15 "s") (15 "s")))))
      (3 "p" (2 (15 "s") "split" (7 ""))))"),
            "error 19");
  EXPECT_LE(runtime.objectManager()->memoryBudget()->used(),
            limits.memoryBytes + APMPString::chargeFor(1));
  EXPECT_LE(runtime.objectManager()->memoryBudget()->peak(),
            limits.memoryBytes + APMPString::chargeFor(1));
}

// A pattern is charged what compiling it costs (the regex layer's price of it, in its units), and
// refused past the layer's caps; a back-reference's steps are weighted by the text, so one call
// over 65,536 units stops at the run's work instead of running for seconds.
TEST(CostTest, PatternsAreChargedTheirCompileAndCapped) {
  auto search = [](const std::string& pattern) {
    return WorkOfOperation(R"((41 "t") (3 "t" "abc"))",
                           R"((2 (15 "t") "search" (7 ")" + pattern + R"(")))");
  };
  platform::text::RegexOptions options;
  options.step_limit = 0;
  // The dearer pattern costs at least its dearer compile, at kWorkPerRegexUnit a unit of the layer.
  const std::string cheap = "x", dear = "[[:L:]][x][y]";
  const int64_t compileDifference = platform::text::Regex::compileCostOf(dear, options) -
                                    platform::text::Regex::compileCostOf(cheap, options);
  ASSERT_GT(compileDifference, 6000);
  EXPECT_GE(search(dear) - search(cheap),
            APMPObjectManager::kWorkPerRegexUnit * static_cast<uint64_t>(compileDifference));
  // Too long, or too costly to compile: the layer's error (InvalidArgument), before any work.
  for (const std::string& pattern :
       {std::string(3000, 'a'), std::string("(?i)[[:Any:]][[:Any:]]")}) {
    APMPRuntime runtime;
    EXPECT_EQ(RunProgram(runtime, R"((2 "abc" "search" (7 ")" + pattern + R"(")))"),
              "error regex 3")
        << pattern;
    EXPECT_LT(runtime.objectManager()->workDone(), 100000u) << pattern;
  }
  // A back-reference over 65,536 units: stopped by the run's work, within one step of it.
  APMPRuntime runtime;
  EXPECT_EQ(RunProgram(runtime, R"((41 "s" "i") (3 "s" "a") (3 "i" 0)
      (42 (23 (15 "i") 16) (3 "i" (0 (15 "i") 1)) false (46 (3 "s" (0 (15 "s") (15 "s")))))
      (2 (15 "s") "search" (7 "(a+)\\1b")))"),
            "error 19");
  EXPECT_LE(runtime.objectManager()->workDone(), runtime.objectManager()->limits().work);
}

// A program that sets "t" to 2^`textBits` units of "a" and "n" to `needle` units: "a"s and a
// last "b", so the needle matches the text at every position but for its last unit.
std::string WithTextAndNeedle(int textBits, size_t needle) {
  return R"((41 "t" "n" "i") (3 "t" "a") (3 "i" 0)
      (42 (23 (15 "i") )" +
         std::to_string(textBits) +
         R"() (3 "i" (0 (15 "i") 1)) false (46 (3 "t" (0 (15 "t") (15 "t")))))
      (3 "n" ")" +
         std::string(needle - 1, 'a') + R"(b"))";
}

// A plain-text search is charged the text it scans and its needle, which bounds what it does:
// it takes time linear in both (text_search.h). Before, a needle that matched but for its last
// unit made one call over 2^20 units cost 0.4-5.9 s, charged only the text.
TEST(CostTest, PlainTextSearchesAreChargedTheTextAndTheNeedle) {
  struct Row {
    const char* operation;
    uint64_t textCopies;  // a replace or a split without a match copies the text
  } rows[] = {
      {R"((2 (15 "t") "indexOf" (7 (15 "n"))))", 0},
      {R"((2 (15 "t") "lastIndexOf" (7 (15 "n"))))", 0},
      {R"((2 (15 "t") "replace" (7 (15 "n") "x")))", 1},
      {R"((2 (15 "t") "split" (7 (15 "n"))))", 1},
  };
  for (const Row& row : rows) {
    auto cost = [&](int textBits, size_t needle) {
      return WorkOfOperation(WithTextAndNeedle(textBits, needle), row.operation);
    };
    // The needle twice (read as a long text, then its table), the text twice for the search of
    // a long needle, once for a short one.
    EXPECT_EQ(cost(12, 1000) - cost(12, 100), 2 * 900u) << row.operation;
    EXPECT_EQ(cost(13, 100) - cost(12, 100), (2 + row.textCopies) * 4096) << row.operation;
    EXPECT_EQ(cost(13, 5) - cost(12, 5), (1 + row.textCopies) * 4096) << row.operation;
  }
  // The answers stay those of a search that compares at every position.
  APMPRuntime runtime;
  EXPECT_EQ(RunProgram(runtime, WithTextAndNeedle(12, 300) + R"(
      (7 (2 (0 (15 "t") (15 "n")) "indexOf" (7 (15 "n")))
         (2 (0 (15 "n") (15 "t")) "lastIndexOf" (7 (15 "n")))
         (16 (2 (0 (15 "t") (0 (15 "n") (15 "t"))) "split" (7 (15 "n"))) "length")))"),
            "[4096,0,2]");
}

// Strict equality of two long strings of one length reads them both: wherever a native loop
// compares (an array's indexOf and lastIndexOf, a switch's cases) each such comparison is charged
// the length before it runs. Before, a search of 4,096 references to a 2^20-unit string took
// seconds and a switch over such cases was charged nothing.
TEST(CostTest, ComparingLongStringsIsChargedTheirLength) {
  const std::string fifty = Repeat(R"( (15 "s"))", 50);
  const std::string operations[] = {
      R"((2 (15 "a") "indexOf" (7 (15 "k"))))",
      R"((2 (15 "a") "lastIndexOf" (7 (15 "k"))))",
      R"((38 (15 "k") (46)" + fifty + ") (46))",
  };
  for (const std::string& operation : operations) {
    // Fifty references to "s"; "s" and "k" are made strings of one length, differing at the end.
    auto cost = [&](size_t length) {
      const std::string body(length - 1, 'z');
      return WorkOfOperation(R"((41 "s" "k" "a") (3 "s" (0 ")" + body + R"(" "b"))
          (3 "k" (0 ")" + body + R"(" "c")) (3 "a" (7)" +
                                 fifty + "))",
                             operation);
    };
    EXPECT_EQ(cost(1000) - cost(200), 50u * 800) << operation;
    // Up to a short name's length a comparison is free, as any short string's.
    EXPECT_EQ(cost(kAPMPShortName) - cost(kAPMPShortName / 2), 0u) << operation;
  }
}

// Names a program makes to land in one bucket of a map's index, made offline against the standard
// library's unkeyed hash (with the bucket count the index has for that many names, which depends
// on nothing else): under the index's keyed hash they spread over the buckets as any names do.
// Before, every look-up of such a name walked all of them (milliseconds a probe, priced as one).
TEST(CostTest, NamesMadeToCollideOfflineSpreadOverTheIndex) {
  constexpr size_t kNames = 500;
  std::vector<std::u16string> counting(kNames);
  std::unordered_map<std::u16string_view, size_t> unkeyed;
  unkeyed.reserve(18);
  for (size_t i = 0; i < kNames; ++i) {
    const std::string digits = std::to_string(i);
    counting[i].assign(digits.begin(), digits.end());
    unkeyed.emplace(counting[i], i);
  }
  const size_t buckets = unkeyed.bucket_count();
  std::vector<std::u16string> colliding;
  for (long d = 0; colliding.size() < kNames; ++d) {
    const std::string text = "h" + std::to_string(d);
    std::u16string name(text.begin(), text.end());
    if (std::hash<std::u16string_view>()(name) % buckets == 0) colliding.push_back(std::move(name));
  }
  std::set<size_t> spread;
  for (const std::u16string& name : colliding) spread.insert(APMPNameHash()(name) % buckets);
  EXPECT_GT(spread.size(), kNames / 2);
}

// The index's key is drawn once per process: two processes hash one name differently, so what a
// program learns of the hash in one process (or what a fixed key would let anyone work out
// offline) does not aim at a bucket in another. The other processes are this test program, started
// again to run only the test below, which writes its hash of a fixed name to a pipe.
constexpr char kNameHashPipe[] = "VELLUM_NAME_HASH_FD";
constexpr char16_t kHashedName[] = u"a name every process hashes";

TEST(NameHashWriter, WritesItsHashOfAFixedName) {
  const char* fd = std::getenv(kNameHashPipe);
  if (fd == nullptr) GTEST_SKIP() << "started by NameHashTest only";
  const size_t hash = APMPNameHash()(kHashedName);
  ASSERT_EQ(::write(std::atoi(fd), &hash, sizeof hash), static_cast<ssize_t>(sizeof hash));
}

TEST(NameHashTest, EachProcessDrawsItsOwnKey) {
  std::set<size_t> hashes = {APMPNameHash()(kHashedName)};
  for (int process = 0; process < 2; ++process) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // The write end is handed to the child without close-on-exec.
    const int childFd = ::fcntl(fds[1], F_DUPFD, 10);
    ASSERT_GE(childFd, 0);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    environment.push_back(std::string(kNameHashPipe) + "=" + std::to_string(childFd));
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = "/proc/self/exe";
    std::string filter = "--gtest_filter=NameHashWriter.WritesItsHashOfAFixedName";
    char* argv[] = {program.data(), filter.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    ::close(childFd);
    ::close(fds[1]);
    size_t hash = 0;
    const ssize_t n = ::read(fds[0], &hash, sizeof hash);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof hash)) << "the child wrote no hash";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    hashes.insert(hash);
  }
  EXPECT_EQ(hashes.size(), 3u);
}

// Concatenation knows its result's length before it copies anything: past the length limit it
// fails without copying or charging the elements.
TEST(CostTest, AConcatenationPastTheLengthLimitCopiesNothing) {
  APMPRuntime runtime;
  ASSERT_EQ(RunProgram(runtime, R"((41 "h") (3 "h" (7 1)) (43 (15 "h") "length" 600000) 0)"), "0");
  EXPECT_EQ(RunProgram(runtime, R"((2 (15 "h") "concat" (7 (15 "h"))))"), "error 19");
  EXPECT_LT(runtime.objectManager()->workDone(), 10000u);
}

// A native loop that makes strings reads the fuse as it goes and stops once it has blown:
// before, splitting 2^16 units into one-unit strings ran to its end whatever the fuse said. On a
// manual clock each reading uses 10 ms, so a 40 ms fuse blows at its fifth reading.
TEST(FuseTest, NativeLoopsThatMakeStringsStopAtTheFuse) {
  auto clock = std::make_shared<platform::ManualClock>();
  APMPRuntimeLimits limits;
  limits.clock = clock;
  APMPRuntime runtime(limits);
  const std::string program = R"((41 "s" "i" "p") (3 "s" "x") (3 "i" 0)
      (42 (23 (15 "i") 16) (3 "i" (0 (15 "i") 1)) false (46 (3 "s" (0 (15 "s") (15 "s")))))
      (3 "p" (2 (15 "s") "split" (7 ""))) (16 (15 "p") "length"))";
  EXPECT_EQ(RunProgram(runtime, program), "65536");
  const uint64_t whole = runtime.objectManager()->workDone();
  clock->setThreadCpuPerRead(std::chrono::milliseconds(10));
  EXPECT_EQ(RunProgram(runtime, program), "error 19");
  EXPECT_TRUE(runtime.objectManager()->fuseBlown());
  // Five readings, each after at most an interval of work: a fraction of the whole split.
  EXPECT_LT(runtime.objectManager()->workDone(), whole / 4);
}

// The text library's one-time warm-up (the first use of ICU in a process) is charged to no run:
// a process's first regular expression costs what every later one does. Run in a fresh process
// (the death test re-runs this test alone), where nothing has used ICU yet.
TEST(CostTest, TheFirstRegularExpressionOfAProcessCostsWhatLaterOnesDo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto searchWork = [] {
          APMPRuntime runtime;
          const std::string result = RunProgram(runtime, R"((2 "abc" "search" (7 "b+")))");
          return result == "1" ? runtime.objectManager()->workDone() : 0;
        };
        const uint64_t first = searchWork();
        const uint64_t second = searchWork();
        std::fprintf(stderr, "first %llu, then %llu\n", static_cast<unsigned long long>(first),
                     static_cast<unsigned long long>(second));
        std::exit(first != 0 && first == second ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Each edit callback runs over a copy of the event kept to undo it: the copy is charged what the
// programs wrote into the event so far. Before, a thousand callbacks after one that wrote
// megabytes copied gigabytes for a few evaluations each.
TEST(CostTest, EditCallbacksAreChargedTheEventTheyCopy) {
  uint64_t written = 0;
  auto handled = [&](int quiet) {
    std::string rules = R"((@activity "rules" (8 "type" "edit" "priority" 1 "fn" "big"))";
    for (int i = 0; i < quiet; ++i) {
      rules += R"( (8 "type" "edit" "priority" )" + std::to_string(i + 2) + R"( "fn" "none"))";
    }
    absl::StatusOr<APMPBProgram> program = ParseProgram(R"(
        (41 "register") (3 "register" (require "internal.registerCallback"))
        (50 "big" (46 "ev") (2 (15 "ev") "setParamValue" (7 "p" ")" +
                                                        std::string(1000, 'y') + R"(")) (36 0))
        (50 "none" (46 "ev") (36 0))
        (50 "rules" (46 "rule") (register "x" (15 (16 (15 "rule") "fn")) (15 "rule"))))" +
                                                        rules + ")");
    EXPECT_TRUE(program.ok());
    APMPRuntimeLimits limits;
    limits.cpu = platform::Duration::zero();
    APMPRulesEventEditing editing(limits);
    platform::Error error;
    EXPECT_TRUE(editing.loadProgram(*program, &error)) << error.description();
    EXPECT_TRUE(editing.handleEvent(APMPEvent("e", 1, {}), &error));
    // What the event was charged for "p" and its 1000 bytes.
    written = APMPRulesEventEditing::kMaxHostBytesPerEvent - editing.hostBytesLeft();
    return editing.runtime().objectManager()->workDone();
  };
  const uint64_t eleven = handled(11);
  EXPECT_GT(written, 1000u);
  EXPECT_EQ(eleven - handled(1), 10 * written);
}

// The fuse: a run past its processor time stops with the budget's code, whatever its counts; the
// clock is read every kFuseCheckEvaluations evaluations. On a manual clock each reading uses 10 ms,
// so a 40 ms fuse blows at its fifth reading after the one that started it.
TEST(FuseTest, ARunPastItsProcessorTimeStopsWithTheBudgetsCode) {
  auto clock = std::make_shared<platform::ManualClock>();
  clock->setThreadCpuPerRead(std::chrono::milliseconds(10));
  APMPRuntimeLimits limits;
  limits.clock = clock;
  APMPRuntime runtime(limits);
  // The loop's body is made once: the loop takes no new memory, which counts toward a look too.
  EXPECT_EQ(RunProgram(runtime, R"((41 "b") (3 "b" (46 1)) (42 true 0 false (15 "b")))"),
            "error 19");
  EXPECT_TRUE(runtime.objectManager()->fuseBlown());
  // Four readings within the fuse, the fifth past it: five intervals of evaluations.
  EXPECT_EQ(runtime.getInstructionCount(), 5 * APMPObjectManager::kFuseCheckEvaluations);
  // The next run starts a new fuse; a run that ends before a reading is not stopped.
  clock->setThreadCpuPerRead(platform::Duration::zero());
  EXPECT_EQ(RunProgram(runtime, R"((0 1 2))"), "3");
  EXPECT_FALSE(runtime.objectManager()->fuseBlown());

  // Work done by native operations counts toward a reading too: a loop of joins reads the clock
  // every kFuseCheckWork units.
  clock->setThreadCpuPerRead(std::chrono::milliseconds(30));
  EXPECT_EQ(RunProgram(runtime, R"((41 "a") (3 "a" (7)) (43 (15 "a") 99999 0)
      (42 true 0 false (46 (2 (15 "a") "join" (7)))))"),
            "error 19");
  EXPECT_TRUE(runtime.objectManager()->fuseBlown());
  // The array's length (one charge, and its slots) and at most a few intervals of joins.
  EXPECT_LT(runtime.objectManager()->workDone(),
            99999 * (1 + APMPObjectManager::kElementWork) + 3 * APMPObjectManager::kFuseCheckWork);
}

// Every kind of progress a run makes reads the fuse once an interval of it has passed since the
// last reading: work charged, memory charged, and memory a native step only touches (copies it
// walks, a list's storage when it grows). On a clock where each reading uses 100 ms, the first
// reading after the run's start finds the 40 ms fuse blown.
TEST(FuseTest, EachKindOfProgressReadsTheFuseAtItsInterval) {
  struct Row {
    const char* what;
    void (*progress)(APMPObjectManager*, uint64_t);
    uint64_t interval;
  } rows[] = {
      {"work", [](APMPObjectManager* m, uint64_t n) { m->chargeWork(n, nullptr); },
       APMPObjectManager::kFuseCheckWork},
      {"memory", [](APMPObjectManager* m, uint64_t n) { m->chargeMemory(n); },
       APMPObjectManager::kFuseCheckBytes},
      {"transient copy", [](APMPObjectManager* m, uint64_t n) { m->noteTransientCopy(n); },
       APMPObjectManager::kFuseCheckBytes},
      {"transient memory", [](APMPObjectManager* m, uint64_t n) { m->chargeTransientMemory(n); },
       APMPObjectManager::kFuseCheckBytes},
      {"new string",
       [](APMPObjectManager* m, uint64_t n) {
         m->chargeNewString(n - APMPObjectManager::kStringWork);
       },
       APMPObjectManager::kFuseCheckWork},
  };
  for (const Row& row : rows) {
    auto clock = std::make_shared<platform::ManualClock>();
    clock->setThreadCpuPerRead(std::chrono::milliseconds(100));
    APMPRuntimeLimits limits;
    limits.clock = clock;
    APMPObjectManager manager(limits);
    manager.resetRun();
    row.progress(&manager, row.interval - 1);
    EXPECT_FALSE(manager.fuseBlown()) << row.what;
    row.progress(&manager, 1);
    EXPECT_TRUE(manager.fuseBlown()) << row.what;
    // Charging work fails once the fuse has blown, whatever the budget says.
    APMPError error;
    EXPECT_FALSE(manager.chargeWork(1, &error)) << row.what;
    EXPECT_EQ(error.code, kAPMPErrorResourceLimit) << row.what;
  }
}

// Growing a list by a million holes touches 16 MB of fresh pages: it goes a megabyte at a time,
// each a look at the fuse, and is undone (its memory given back) when the fuse blows meanwhile.
// Here each reading uses 20 ms: the work's and the memory's readings pass, the first step's
// blows the 40 ms fuse.
TEST(FuseTest, LongGrowthOfAListStopsAtTheFuseAndIsUndone) {
  auto clock = std::make_shared<platform::ManualClock>();
  APMPRuntimeLimits limits;
  limits.clock = clock;
  APMPRuntime runtime(limits);
  ASSERT_EQ(RunProgram(runtime, R"((41 "h") (3 "h" (7 1)) 0)"), "0");
  const size_t held = runtime.objectManager()->memoryBudget()->used();
  clock->setThreadCpuPerRead(std::chrono::milliseconds(20));
  EXPECT_EQ(RunProgram(runtime, R"((43 (15 "h") "length" 1000000))"), "error 19");
  EXPECT_TRUE(runtime.objectManager()->fuseBlown());
  clock->setThreadCpuPerRead(platform::Duration::zero());
  EXPECT_EQ(RunProgram(runtime, R"((16 (15 "h") "length"))"), "1");
  // What the programs loaded meanwhile hold, not the 16 MB.
  EXPECT_LT(runtime.objectManager()->memoryBudget()->used(), held + 4096);
  // Without the fuse in the way the same growth is whole.
  EXPECT_EQ(RunProgram(runtime, R"((43 (15 "h") "length" 1000000) (16 (15 "h") "length"))"),
            "1000000");
}

// Concatenation, insertion at the front, slicing and growing a full list write the whole list into
// new storage: megabytes of fresh pages for a long list. They go a step at a time, each a look at
// the fuse, and keep the new storage only once it is whole: when the fuse blows meanwhile the list
// is as it was and the new storage is given back. Each reading uses 20 ms here, as above.
TEST(FuseTest, LongConcatenationsAndInsertionsStopAtTheFuseAndAreUndone) {
  const char* rows[] = {
      R"((16 (2 (15 "h") "concat" (7 (15 "h"))) "length"))",
      R"((2 (15 "h") "unshift" (7 1)))",
      R"((16 (2 (15 "h") "slice" (7)) "length"))",
      // One more element than the list's storage holds: the whole list moves.
      R"((2 (15 "h") "push" (7 1)))",
      R"((43 (15 "h") 300000 1))",
  };
  for (const char* row : rows) {
    auto clock = std::make_shared<platform::ManualClock>();
    APMPRuntimeLimits limits;
    limits.clock = clock;
    APMPRuntime runtime(limits);
    ASSERT_EQ(RunProgram(runtime, R"((41 "h") (3 "h" (7 1)) (43 (15 "h") "length" 300000) 0)"),
              "0");
    const size_t held = runtime.objectManager()->memoryBudget()->used();
    clock->setThreadCpuPerRead(std::chrono::milliseconds(20));
    EXPECT_EQ(RunProgram(runtime, row), "error 19") << row;
    EXPECT_TRUE(runtime.objectManager()->fuseBlown()) << row;
    clock->setThreadCpuPerRead(platform::Duration::zero());
    EXPECT_EQ(RunProgram(runtime, R"((16 (15 "h") "length"))"), "300000") << row;
    // What the program's statements hold, not megabytes, once the unfinished result (charged the
    // storage it took) is collected.
    ASSERT_TRUE(runtime.collectGarbage()) << row;
    EXPECT_LT(runtime.objectManager()->memoryBudget()->used(), held + 4096) << row;
    // Without the fuse in the way the same step is whole.
    EXPECT_NE(RunProgram(runtime, row), "error 19") << row;
  }
}

// A program load counts its processor time from its own start, not from the runtime's creation:
// the facade made long before its program is loaded still loads it.
TEST(FuseTest, AProgramLoadRestartsTheFuse) {
  auto dispatch = std::make_shared<platform::dispatch::ManualRuntime>();
  platform::dispatch::ScopedRuntime installed(dispatch);
  APMPRulesEventEditing editing;
  dispatch->manualClock()->advanceThreadCpu(std::chrono::seconds(1));
  // A loop long enough to read the fuse a few times.
  absl::StatusOr<APMPBProgram> program = ParseProgram(R"((41 "i") (3 "i" 0)
      (42 (23 (15 "i") 1000) (3 "i" (0 (15 "i") 1)) false (46)))");
  ASSERT_TRUE(program.ok());
  platform::Error error;
  EXPECT_TRUE(editing.loadProgram(*program, &error)) << error.description();
}

// A regular expression's matching reads the run's fuse at its steps: a match of a few steps,
// well within the work left, stops once the fuse has blown (here at its first reading).
TEST(FuseTest, RegularExpressionsReadTheRunsFuse) {
  // A few evaluations and little work before the match, so nothing else reads the fuse first.
  const std::string program = "(2 \"" + std::string(1000, 'a') + R"(" "search" (7 "(a|b)*c")))";
  auto clock = std::make_shared<platform::ManualClock>();
  APMPRuntimeLimits limits;
  limits.clock = clock;
  APMPRuntime runtime(limits);
  EXPECT_EQ(RunProgram(runtime, program), "-1");
  const uint64_t whole = runtime.objectManager()->workDone();
  clock->setThreadCpuPerRead(std::chrono::milliseconds(100));
  EXPECT_EQ(RunProgram(runtime, program), "error 19");
  EXPECT_TRUE(runtime.objectManager()->fuseBlown());
  // Stopped at its first step, not after the whole match.
  EXPECT_LT(runtime.objectManager()->workDone(), whole / 4);
}

// The fuse is read at least every 64 evaluations whatever a run does between them, so a run
// stops within a few microseconds' work of the fuse's end. The bound here is that promise, not
// the constant that keeps it: reading every 8,192 evaluations let loops of look-ups that each walk
// far more than an evaluation's price run tens of milliseconds past the fuse. Each reading uses
// 10 ms of a manual clock: the 40 ms fuse blows at the fifth, within 5 * 64 evaluations.
TEST(FuseTest, ARunIsStoppedWithinSixtyFourEvaluationsOfEachReading) {
  const char* loops[] = {
      R"((42 true 0 false (46 1)))",
      R"((50 "f" (46 "a") (36 (15 "a"))) (42 true 0 false (46 (f 1))))",
      R"((41 "m") (3 "m" (8 "a" 1 "b" 1 "c" 1 "d" 1 "e" 1 "f" 1 "g" 1 "h" 1 "i" 1 "j" 1))
         (42 true 0 false (46 (16 (15 "m") "z"))))",
  };
  for (const char* loop : loops) {
    auto clock = std::make_shared<platform::ManualClock>();
    clock->setThreadCpuPerRead(std::chrono::milliseconds(10));
    APMPRuntimeLimits limits;
    limits.clock = clock;
    APMPRuntime runtime(limits);
    EXPECT_EQ(RunProgram(runtime, loop), "error 19") << loop;
    EXPECT_LE(runtime.getInstructionCount(), 5 * 64) << loop;
  }
}

// Converting an event's parameter into program values makes a string for each string in it, and
// making a string checks the fuse: a conversion stops once the fuse has blown, not at its end.
// Each reading uses 10 ms; the conversion's own charges read the fuse, so the string made after
// the fifth reading is the first to see it blown.
TEST(FuseTest, HostConversionStopsAtTheFuse) {
  ManualFacade facade("", R"((2 (15 "ev") "getParamValue" (7 "p")) (36 0))");
  ASSERT_TRUE(facade.loaded);
  APMPRulesEventEditing& editing = facade.editing;
  platform::Error error;
  platform::Value::Array texts(20000, platform::Value(std::string("some text")));
  const APMPEvent event("e", 1, {{"p", platform::Value(texts)}});
  EXPECT_FALSE(editing.handleEvent(event, &error)) << error.description();
  EXPECT_EQ(error.code(), 0);
  const uint64_t whole = editing.runtime().objectManager()->workDone();
  facade.clock()->setThreadCpuPerRead(std::chrono::milliseconds(10));
  EXPECT_FALSE(editing.handleEvent(event, &error));
  EXPECT_EQ(error.code(), kAPMPErrorResourceLimit);
  EXPECT_LT(editing.runtime().objectManager()->workDone(), whole / 4);
}

// The collection after a run reads the fuse as it marks, as it sweeps and as it frees, and stops
// once it has blown: cut anywhere, it leaves the heap sound, and the next whole collection leaves
// what a collection never cut leaves. 10,000 kept arrays, and 20,000 dead ones with what the loop
// made on the way; the collection reads the fuse as it begins, every kCollectionStep objects and
// elements of a list, and every kCollectionStep dead objects it finds, and each row's reading time
// makes the 40 ms fuse blow at a different point: while freeing the dead (0.4 ms), while sweeping
// the table (1 ms), while marking (10 ms), as it begins (100 ms). A run between the cut and the
// collection going on (the check reads every kept list) finds every kept list whole.
TEST(FuseTest, ACollectionCutByTheFuseLeavesTheHeapSound) {
  const std::string make = R"((41 "keep" "i") (3 "keep" (7)) (3 "i" 0)
      (42 (23 (15 "i") 30000) (3 "i" (0 (15 "i") 1)) false
          (46 (22 (23 (15 "i") 10000) (46 (43 (15 "keep") (15 "i") (7 (15 "i")))) (46 (7 1)))))
      0)";
  const std::string check = R"((41 "s" "j") (3 "s" 0) (3 "j" 0)
      (42 (23 (15 "j") 10000) (3 "j" (0 (15 "j") 1)) false
          (46 (3 "s" (0 (15 "s") (16 (16 (15 "keep") (15 "j")) 0)))))
      (15 "s"))";
  struct Heap {
    size_t used;
    size_t tracked;
  };
  auto heapOf = [](APMPRuntime& runtime) {
    return Heap{runtime.objectManager()->memoryBudget()->used(),
                runtime.objectManager()->trackedObjectCount()};
  };
  // The heap is what this is about: the runs may do more work than the library's budget.
  APMPRuntimeLimits roomy;
  roomy.work = uint64_t{100000000};
  // Never cut.
  APMPRuntime whole(roomy);
  ASSERT_EQ(RunProgram(whole, make), "0");
  ASSERT_TRUE(whole.collectGarbage());
  ASSERT_EQ(RunProgram(whole, check), "49995000");
  ASSERT_TRUE(whole.collectGarbage());
  const Heap expected = heapOf(whole);

  enum class Cut { kMarking, kSweeping, kFreeing };
  struct Row {
    int readingUs;
    Cut cut;
  } rows[] = {{400, Cut::kFreeing},
              {1000, Cut::kSweeping},
              {10000, Cut::kMarking},
              {100000, Cut::kMarking}};
  for (const Row& row : rows) {
    auto clock = std::make_shared<platform::ManualClock>();
    APMPRuntimeLimits limits = roomy;
    limits.clock = clock;
    APMPRuntime runtime(limits);
    ASSERT_EQ(RunProgram(runtime, make), "0");
    const Heap made = heapOf(runtime);
    clock->setThreadCpuPerRead(std::chrono::microseconds(row.readingUs));
    EXPECT_FALSE(runtime.collectGarbage()) << row.readingUs;
    EXPECT_TRUE(runtime.objectManager()->collectionPending()) << row.readingUs;
    const Heap cut = heapOf(runtime);
    switch (row.cut) {
      case Cut::kFreeing:
        // The dead left the table; some are freed, the rest stay charged until they are.
        EXPECT_LT(cut.tracked, made.tracked) << row.readingUs;
        EXPECT_LT(cut.used, made.used) << row.readingUs;
        EXPECT_GT(cut.used, expected.used) << row.readingUs;
        break;
      case Cut::kSweeping:
        // Some dead left the table, none is freed yet: all stay charged as they were.
        EXPECT_LT(cut.tracked, made.tracked) << row.readingUs;
        EXPECT_GT(cut.tracked, expected.tracked) << row.readingUs;
        EXPECT_EQ(cut.used, made.used) << row.readingUs;
        break;
      case Cut::kMarking:
        // A cut marking changes nothing.
        EXPECT_EQ(cut.tracked, made.tracked) << row.readingUs;
        EXPECT_EQ(cut.used, made.used) << row.readingUs;
        break;
    }
    clock->setThreadCpuPerRead(platform::Duration::zero());
    EXPECT_EQ(RunProgram(runtime, check), "49995000") << row.readingUs;
    // The cut collection goes on to its end; what the run made meanwhile was born in it and stays
    // until the next.
    EXPECT_TRUE(runtime.collectGarbage()) << row.readingUs;
    EXPECT_FALSE(runtime.objectManager()->collectionPending()) << row.readingUs;
    EXPECT_TRUE(runtime.collectGarbage()) << row.readingUs;
    EXPECT_EQ(heapOf(runtime).used, expected.used) << row.readingUs;
    EXPECT_EQ(heapOf(runtime).tracked, expected.tracked) << row.readingUs;
  }
}

// Freeing reads the fuse by the bytes it gives back as well as by the objects: a few long lists
// are few objects but megabytes (each freed at once took milliseconds), so a collection of six
// dead lists of 100,000 holes is cut between two of them. On a clock where each reading uses
// 15 ms, the reading as the collection begins finds 0 ms used, and the fourth (45 ms) finds the
// 40 ms fuse blown: three lists are freed, the rest stay charged until the next collection.
TEST(FuseTest, FreeingLongListsReadsTheFuseBetweenThem) {
  auto clock = std::make_shared<platform::ManualClock>();
  APMPRuntimeLimits limits;
  limits.clock = clock;
  APMPRuntime runtime(limits);
  ASSERT_EQ(RunProgram(runtime, R"((41 "a" "i") (3 "i" 0)
      (42 (23 (15 "i") 6) (3 "i" (0 (15 "i") 1)) false
          (46 (3 "a" (7)) (43 (15 "a") 99999 0)))
      (3 "a" 0) 0)"),
            "0");
  const size_t made = runtime.objectManager()->memoryBudget()->used();
  clock->setThreadCpuPerRead(std::chrono::milliseconds(15));
  EXPECT_FALSE(runtime.collectGarbage());
  EXPECT_TRUE(runtime.objectManager()->collectionPending());
  const size_t cut = runtime.objectManager()->memoryBudget()->used();
  constexpr size_t kList = 100000 * sizeof(APMPRuntimeValue);
  EXPECT_LT(cut, made - 3 * kList);
  EXPECT_GT(cut, made - 4 * kList);
  // The next collection frees the rest.
  clock->setThreadCpuPerRead(platform::Duration::zero());
  runtime.resetInstructionCount();
  EXPECT_TRUE(runtime.collectGarbage());
  EXPECT_FALSE(runtime.objectManager()->collectionPending());
  EXPECT_LT(runtime.objectManager()->memoryBudget()->used(), made - 6 * kList);
}

// Marking reads the fuse as it walks the named values of a map, a function, a list or a scope,
// as it does a list's elements: each may hold a million values in one object. 20,000 numbers
// under names, a reading costing 15 ms: the fourth reading finds the 40 ms fuse blown, in the
// middle of the one object that holds them.
TEST(FuseTest, MarkingReadsTheFuseWithinAnObjectsNamedValues) {
  std::string declared;
  for (int i = 0; i < 20000; ++i) declared += " \"x" + std::to_string(i) + "\"";
  const std::string named = R"((41 "i") (3 "i" 0)
      (42 (23 (15 "i") 20000) (3 "i" (0 (15 "i") 1)) false
          (46 (43 (15 "o") (0 "k" (15 "i")) (15 "i")))) 0)";
  struct Row {
    const char* holder;
    std::string program;
  } rows[] = {
      {"map", R"((41 "o") (3 "o" (8)) )" + named},
      {"list", R"((41 "o") (3 "o" (7)) )" + named},
      {"function", R"((50 "o" (46) 1) )" + named},
      {"scope", "(41" + declared + ") 0"},
  };
  for (const Row& row : rows) {
    auto clock = std::make_shared<platform::ManualClock>();
    APMPRuntimeLimits limits;
    limits.clock = clock;
    APMPRuntime runtime(limits);
    ASSERT_EQ(RunProgram(runtime, row.program), "0") << row.holder;
    clock->setThreadCpuPerRead(std::chrono::milliseconds(15));
    EXPECT_FALSE(runtime.collectGarbage()) << row.holder;
    EXPECT_TRUE(runtime.objectManager()->collectionPending()) << row.holder;
    clock->setThreadCpuPerRead(platform::Duration::zero());
    runtime.resetInstructionCount();
    EXPECT_TRUE(runtime.collectGarbage()) << row.holder;
  }
}

// A collection the fuse cuts keeps its progress and goes on from there at the next call, so a heap
// that takes several fuses to mark is collected in several calls, however often the fuse cuts, and
// the runs between them lose nothing: 50,000 kept lists each holding one, and 6,000 dead ones,
// each reading of the fuse 1 ms, so a call marks, pushes or sweeps some 40 steps of 1,024 before
// its 40 ms fuse blows (the list of 50,000 alone takes more than that to push: it goes on from
// where it stopped too).
// Between two calls a run moves kept lists around (out of lists not marked yet into lists marked
// already, and into new lists), which the marking must see. Started afresh at every call, the
// collection never ended.
TEST(FuseTest, ACutCollectionGoesOnFromWhereItStoppedUntilItEnds) {
  // 40,000: the list is pushed within the first call, and the runs write into lists marked already;
  // 50,000: the list's own push takes two calls.
  for (const int kept : {40000, 50000}) {
    SCOPED_TRACE(kept);
    const std::string last = std::to_string(kept - 1);
    auto clock = std::make_shared<platform::ManualClock>();
    APMPRuntimeLimits limits;
    limits.clock = clock;
    // The heap is what this is about: the runs may do more than the library's budgets.
    limits.work = uint64_t{200000000};
    limits.instructions = 5000000;
    APMPRuntime runtime(limits);
    APMPObjectManager* manager = runtime.objectManager();
    ASSERT_EQ(RunProgram(runtime, R"((41 "keep" "i" "moved" "round") (3 "keep" (7)) (3 "i" 0)
      (3 "moved" (7)) (3 "round" 0)
      (42 (23 (15 "i") )" + std::to_string(kept) +
                                      R"() (3 "i" (0 (15 "i") 1)) false
          (46 (43 (15 "keep") (15 "i") (7 (7 (15 "i"))))))
      (3 "i" 0) (42 (23 (15 "i") 6000) (3 "i" (0 (15 "i") 1)) false (46 (7)))
      0)"),
              "0");
    // Each run takes the inner list out of a list near the start of "keep" (marked last: the
    // marking takes a list's elements from its end) and writes it into the last list (marked
    // first), and keeps a new list holding the inner list of the next.
    const std::string move = R"((41 "from" "inner") (3 "from" (0 (15 "round") 1))
      (3 "inner" (16 (16 (15 "keep") (15 "from")) 0))
      (43 (16 (15 "keep") (15 "from")) 0 0)
      (43 (16 (15 "keep") )" +
                             last + R"() (15 "from") (15 "inner"))
      (2 (15 "moved") "push" (7 (7 (16 (16 (15 "keep") (0 (15 "from") 1)) 0))))
      (3 "round" (0 (15 "round") 1)) 0)";
    clock->setThreadCpuPerRead(std::chrono::milliseconds(1));
    int calls = 1;
    while (!manager->collectGarbage() && calls < 20) {
      ++calls;
      clock->setThreadCpuPerRead(platform::Duration::zero());
      runtime.resetInstructionCount();
      ASSERT_EQ(RunProgram(runtime, move), "0");
      clock->setThreadCpuPerRead(std::chrono::milliseconds(1));
      runtime.resetInstructionCount();
    }
    EXPECT_GT(calls, 1);
    EXPECT_LT(calls, 20);
    EXPECT_FALSE(manager->collectionPending());
    clock->setThreadCpuPerRead(platform::Duration::zero());
    // Every list moved is whole: round r put the list holding r + 1 into the last kept list (at
    // r + 1), and a new list holding the one holding r + 2 into "moved".
    const int64_t rounds = calls - 1;
    const int64_t sum = (kept - 1) + rounds * rounds + 2 * rounds;
    // New lists of one element take the memory of any list freed while it was still held.
    runtime.resetInstructionCount();
    ASSERT_EQ(RunProgram(runtime, R"((41 "noise" "n") (3 "noise" (7)) (3 "n" 0)
      (42 (23 (15 "n") 20000) (3 "n" (0 (15 "n") 1)) false
          (46 (43 (15 "noise") (15 "n") (7 -1)))) 0)"),
              "0");
    runtime.resetInstructionCount();
    EXPECT_EQ(RunProgram(runtime, R"((41 "s" "j") (3 "s" 0) (3 "j" 0)
      (42 (23 (15 "j") (16 (16 (15 "keep") )" +
                                      last + R"() "length")) (3 "j" (0 (15 "j") 1)) false
          (46 (3 "s" (0 (15 "s") (16 (16 (16 (15 "keep") )" +
                                      last + R"() (15 "j")) 0)))))
      (3 "j" 0)
      (42 (23 (15 "j") (16 (15 "moved") "length")) (3 "j" (0 (15 "j") 1)) false
          (46 (3 "s" (0 (15 "s") (16 (16 (16 (15 "moved") (15 "j")) 0) 0)))))
      (15 "s"))"),
              std::to_string(sum));
  }
}

// The facade collects after an event only when the objects made since the last collection hold a
// quarter of what was live then (or half of what the memory budget had left): events that make
// little over a large kept heap do not mark all of it again (before, every event marked and swept
// the whole heap, 28-33 ms an event with the heap at the memory budget).
TEST(FuseTest, TheFacadeCollectsInProportionToWhatTheEventsMade) {
  ManualFacade facade(
      R"((41 "keep" "i") (3 "keep" (7)) (3 "i" 0)
      (42 (23 (15 "i") 10000) (3 "i" (0 (15 "i") 1)) false (46 (43 (15 "keep") (15 "i") (7)))))",
      R"((41 "j") (3 "j" 0) (42 (23 (15 "j") 100) (3 "j" (0 (15 "j") 1)) false (46 (7)))
                         (36 (16 (15 "keep") "length")))");
  ASSERT_TRUE(facade.loaded);
  APMPRulesEventEditing& editing = facade.editing;
  platform::Error error;
  APMPObjectManager* manager = editing.runtime().objectManager();
  const size_t live = manager->trackedObjectCount();
  const size_t held = manager->memoryBudget()->used();
  // A hundred arrays an event, a quarter of the kept heap in about 25 events.
  int events = 0;
  size_t most = live;
  while (events < 100) {
    editing.handleEvent(APMPEvent("e", 1, {}), &error);
    ++events;
    if (manager->trackedObjectCount() < most) break;
    most = manager->trackedObjectCount();
  }
  EXPECT_GT(events, 10);
  EXPECT_LT(events, 50);
  EXPECT_GT(most, live + 1000);
  EXPECT_EQ(manager->trackedObjectCount(), live);
  EXPECT_EQ(manager->memoryBudget()->used(), held);

  // A collection the fuse cut goes on at the start of the next event, under a fuse of its own,
  // from where it stopped, and ends there; the next is due once the events made as much again.
  for (int i = 0; i < 10; ++i) editing.handleEvent(APMPEvent("e", 1, {}), &error);
  facade.clock()->setThreadCpuPerRead(std::chrono::milliseconds(10));
  EXPECT_FALSE(manager->collectGarbage());
  EXPECT_TRUE(manager->collectionUnderWay());
  facade.clock()->setThreadCpuPerRead(platform::Duration::zero());
  const uint64_t collections = manager->collectionsCompleted();
  editing.handleEvent(APMPEvent("e", 1, {}), &error);
  EXPECT_FALSE(manager->collectionPending());
  EXPECT_EQ(manager->collectionsCompleted(), collections + 1);
  int more = 1;
  while (more < 100 && manager->collectionsCompleted() == collections + 1) {
    editing.handleEvent(APMPEvent("e", 1, {}), &error);
    ++more;
  }
  EXPECT_GT(more, 10);
  EXPECT_LT(more, 50);
  // What the last event made since.
  EXPECT_LT(manager->trackedObjectCount(), live + 200);
}

// The event-editing facade fuses its runs on the dispatch runtime's clock: a handled event past
// the fuse fails with code 19, as a budget stop, and the next event starts afresh.
TEST(FuseTest, TheFacadeFusesEventsOnTheDispatchRuntimesClock) {
  ManualFacade facade("", R"((22 (12 (2 (15 "ev") "getEventName" (7)) "slow")
                               (46 (42 true 0 false (46 1))))
                           (36 0))");
  ASSERT_TRUE(facade.loaded);
  APMPRulesEventEditing& editing = facade.editing;
  platform::Error error;
  facade.clock()->setThreadCpuPerRead(std::chrono::milliseconds(10));
  EXPECT_FALSE(editing.handleEvent(APMPEvent("slow", 1, {}), &error));
  EXPECT_EQ(error.code(), kAPMPErrorResourceLimit);
  EXPECT_EQ(error.domain(), kAPMPRuntimeErrorDomain);
  error = platform::Error();
  EXPECT_FALSE(editing.handleEvent(APMPEvent("quick", 1, {}), &error));
  EXPECT_EQ(error.code(), 0);
}

// The collection an event starts with runs under a fuse of its own, and the event's own fuse
// starts after it: on a clock where every reading of the fuse uses a millisecond, a collection
// that reads it some thirty times (10,000 kept lists marked, 5,000 dead ones found and freed)
// and an event whose own loop reads it some thirty times both end within their 40 ms, and the
// event ends ok. Sharing one fuse, the event failed with code 19 for the collection's time. The
// event before it makes the garbage and then spends its whole fuse (a host module that moves the
// clock), so the collection after it begins nothing, and one that ran on that event's fuse would
// begin nothing either.
TEST(FuseTest, TheCollectionAnEventStartsWithRunsUnderItsOwnFuse) {
  ManualFacade facade(
      R"((41 "keep" "i" "spend") (3 "keep" (7)) (3 "i" 0) (3 "spend" (require "internal.spend"))
      (42 (23 (15 "i") 10000) (3 "i" (0 (15 "i") 1)) false (46 (2 (15 "keep") "push" (7 (7))))))",
      R"((41 "j") (3 "j" 0)
                         (22 (12 (2 (15 "ev") "getEventName" (7)) "make")
                             (46 (42 (23 (15 "j") 5000) (3 "j" (0 (15 "j") 1)) false (46 (7)))
                                 (spend))
                             (46 (42 (23 (15 "j") 150) (3 "j" (0 (15 "j") 1)) false (46 1))))
                         (36 0))",
      [](APMPRulesEventEditing& editing, platform::ManualClock* clock) {
        editing.setModuleCreator(
            [clock] {
              return std::make_shared<APMPObjectProvider>("internal.spend", [clock] {
                clock->advanceThreadCpu(std::chrono::milliseconds(41));
                return platform::Value();
              });
            },
            "internal.spend");
      });
  ASSERT_TRUE(facade.loaded);
  APMPRulesEventEditing& editing = facade.editing;
  APMPObjectManager* manager = editing.runtime().objectManager();
  platform::Error error;
  editing.handleEvent(APMPEvent("make", 1, {}), &error);
  ASSERT_EQ(error.code(), 0);
  ASSERT_TRUE(manager->collectionDue());
  const uint64_t collections = manager->collectionsCompleted();
  facade.clock()->setThreadCpuPerRead(std::chrono::milliseconds(1));
  editing.handleEvent(APMPEvent("work", 1, {}), &error);
  EXPECT_EQ(error.code(), 0);
  EXPECT_EQ(manager->collectionsCompleted(), collections + 1);
}

}  // namespace

namespace {

// The work a write of `name` into `map` was charged.
uint64_t WriteWork(APMPObjectManager* manager, APMPMapValue* map, const APMPRuntimeValue& name) {
  const uint64_t before = manager->workDone();
  map->setValue(APMPRuntimeValue::number(1), name);
  return manager->workDone() - before;
}

}  // namespace

// A map's index is charged as it is built and as it grows: the write that builds it (the ninth
// name) pays for the index's storage and for hashing every name longer than a short name by its
// length; a write that grows it past its room pays for the new storage (the kept hashes are moved,
// no name is read again); any other write is free beyond the name's own charges.
TEST(CostTest, TheIndexOfAMapIsChargedAsItIsBuiltAndAsItGrows) {
  APMPRuntime runtime;
  APMPObjectManager* manager = runtime.objectManager();
  for (const size_t length : {size_t{8}, size_t{4096}}) {
    manager->resetRun();
    APMPMapValue* map = manager->mapValue();
    std::vector<APMPRuntimeValue> names;
    for (int i = 0; i < 300; ++i) {
      std::u16string text(length, u'n');
      const std::string digits = std::to_string(i);
      text.replace(0, digits.size(), std::u16string(digits.begin(), digits.end()));
      names.push_back(manager->makeString(std::move(text), nullptr));
    }
    const uint64_t longNames = length > kAPMPShortName ? length : 0;
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(WriteWork(manager, map, names[i]), 0u) << length << ", name " << i;
    }
    ASSERT_FALSE(map->properties().isIndexed());
    // The ninth name builds the index: its storage and each long name hashed.
    EXPECT_EQ(WriteWork(manager, map, names[8]), APMPObjectManager::kObjectWork + 9 * longNames)
        << length;
    ASSERT_TRUE(map->properties().isIndexed());
    int grown = 0;
    for (int i = 9; i < 300; ++i) {
      const uint64_t work = WriteWork(manager, map, names[i]);
      EXPECT_TRUE(work == 0 || work == APMPObjectManager::kObjectWork) << length << ", " << work;
      grown += work == APMPObjectManager::kObjectWork ? 1 : 0;
    }
    // Room for 18 names at first, doubled as it fills: four growths or so by 300 names.
    EXPECT_GE(grown, 3) << length;
  }
}
