// What one run of the event-editing interpreter costs at most: each row runs a hostile program
// until a budget of the run stops it (the library's limits), then the collector, as a handled
// event would. The slowest row is the figure the work budget is sized by (about 50 ms on the
// development machine, Release). Counters: the evaluations and work units the run spent, the
// memory the runtime was charged at its end, and the slowest run, collection after it and end of
// the runtime alone (run_ms, collect_ms, end_ms). Two more rows: loading the large programs that
// used to copy their subtrees, and the stack a nesting level takes (the figure the nesting bound
// is sized by), measured by painting a thread's stack.
// The rows with long numbers (seventeen digits, or an exponent) bound the conversion of numbers to
// text in bulk (joins, sort keys, concatenation, property names).
// The BM_Event_ rows hand a loaded program events one after another under the library's fuse, as
// the worker does: the slowest event of each phase, names made to collide and a kept heap at the
// memory budget.
// VELLUM_BENCH_SMOKE=1 keeps only the cheap rows' sizes small.
#include <malloc.h>
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "benchmark/benchmark.h"
#include "measurement/rules/rules_event_editing.h"
#include "measurement/rules/testing/program_text.h"

namespace {

// Makes "s" a string of 2^`doublings` units, each `unit` (a one-unit string literal's text).
std::string LongString(int doublings, const std::string& unit = "x") {
  return R"((41 "s" "i") (3 "s" ")" + unit + R"(") (3 "i" 0)
            (42 (23 (15 "i") )" +
         std::to_string(doublings) +
         R"() (3 "i" (0 (15 "i") 1)) false (46 (3 "s" (0 (15 "s") (15 "s"))))))";
}
// Makes "a" an array of 2^`doublings` values of `element`, doubled in place (push with the array
// itself as the argument list: each element is evaluated as an argument), so the run holds one
// array and not every step's copy.
std::string ArrayInPlace(int doublings, const std::string& element) {
  return R"((41 "a" "j") (3 "a" (7 )" + element + R"()) (3 "j" 0)
            (42 (23 (15 "j") )" +
         std::to_string(doublings) + R"() (3 "j" (0 (15 "j") 1)) false
                (46 (2 (15 "a") "push" (15 "a")))))";
}
// Makes "g" a function whose defining scope is `depth`... scopes deep: each call of g returns a
// new function made inside the call's frame (a block that runs itself), so g = g() grows the
// chain by one and every call walks it to find "mk".
constexpr char kGrowingChain[] = R"((41 "g" "mk")
    (3 "mk" (46 (36 (51 "h" (46) (5 (15 "mk"))))))
    (3 "g" (51 "h" (46) (5 (15 "mk")))))";
// Makes a chain of `depth` nested scopes (a block that runs itself in a new child scope), each
// declaring `names` names, and runs `body` forever at its bottom.
std::string NestedScopes(int depth, int names, const std::string& body) {
  std::string declared;
  for (int i = 0; i < names; ++i) declared += " \"n" + std::to_string(i) + "\"";
  return R"((41 "d" "b" "x") (3 "d" 0) (3 "x" 0)
      (3 "b" (46 (3 "d" (0 (15 "d") 1))
                 (22 (23 (15 "d") )" +
         std::to_string(depth) + R"()
                     (46 (53 (41)" +
         declared + R"() (5 (15 "b"))))
                     (46 (42 true 0 false (46 )" +
         body + R"())))))
      (5 (15 "b")))";
}
// Makes "a" an array of 2^`doublings` numbers.
std::string LongArray(int doublings) {
  return R"((41 "a" "j") (3 "a" (7 1.5)) (3 "j" 0)
            (42 (23 (15 "j") )" +
         std::to_string(doublings) + R"() (3 "j" (0 (15 "j") 1)) false
                (46 (3 "a" (2 (15 "a") "concat" (7 (15 "a") (15 "j")))))))";
}
// Makes "a" an array of 2^`doublings` numbers whose texts are long: seventeen digits, one with an
// exponent.
std::string LongNumbers(int doublings) {
  return R"((41 "a" "j") (3 "a" (7 5.000000000003411 -3.402823669209385e+38)) (3 "j" 1)
            (42 (23 (15 "j") )" +
         std::to_string(doublings) + R"() (3 "j" (0 (15 "j") 1)) false
                (46 (3 "a" (2 (15 "a") "concat" (7 (15 "a")))))))";
}
std::string Repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}
// Makes "s" 2^20 units of "a" and "n" 8,191 of them and a "b".
std::string NearMiss() {
  return LongString(20, "a") + R"((41 "n") (3 "n" ")" + std::string(8191, 'a') + R"(b"))";
}
// Makes "s" 2^20 units of "a" and "u" as long, made apart and ending in "b".
std::string SameLengthStrings() {
  return LongString(20, "a") + R"((41 "u") (3 "u" (0 (2 (15 "s") "slice" (7 1)) "b")))";
}
// A loop that runs `body` until a budget stops it.
std::string Forever(const std::string& body) { return "(42 true 0 false (46 " + body + "))"; }

// Names that all land in one bucket of a property map's index as it was: the standard library's
// unkeyed string hash, with a bucket count that depends only on how many names the map holds (its
// index was made at the ninth name with room for eighteen, then grown by the container's own
// policy), so the names can be made offline. `count` names "h<digits>" that the map held, then
// one more that it does not; the digits of each.
std::vector<long> MakeCollidingDigits(size_t count) {
  std::vector<std::u16string> dummies(count);
  for (size_t i = 0; i < count; ++i) {
    const std::string text = std::to_string(i);
    dummies[i].assign(text.begin(), text.end());
  }
  std::unordered_map<std::u16string_view, size_t> index;
  index.reserve(18);
  for (size_t i = 0; i < count; ++i) index.emplace(dummies[i], i);
  const size_t buckets = index.bucket_count();
  std::vector<long> digits;
  const std::hash<std::u16string_view> hash;
  char text[24];
  char16_t key[24] = {u'h'};
  for (long d = 0; digits.size() <= count; ++d) {
    const size_t length =
        static_cast<size_t>(std::to_chars(text, text + sizeof(text), d).ptr - text);
    for (size_t i = 0; i < length; ++i) key[i + 1] = static_cast<char16_t>(text[i]);
    if (hash(std::u16string_view(key, length + 1)) % buckets == 0) digits.push_back(d);
  }
  return digits;
}

// 4,000 of them, made once.
const std::vector<long>& CollidingDigits() {
  static const std::vector<long> digits = MakeCollidingDigits(4000);
  return digits;
}
// Declares "m" an empty map, "d" the digits of the colliding names, "n" their count and "miss" the
// colliding name the map is never given.
std::string CollidingNames() {
  const std::vector<long>& digits = CollidingDigits();
  std::string list;
  for (size_t i = 0; i + 1 < digits.size(); ++i) list += " " + std::to_string(digits[i]);
  return R"((41 "m" "d" "n" "k" "miss") (3 "m" (8)) (3 "d" (7)" + list +
         R"()) (3 "n" (16 (15 "d") "length")) (3 "k" 0) (3 "miss" (0 "h" )" +
         std::to_string(digits.back()) + "))";
}

struct Hostile {
  const char* name;
  std::string program;
};

std::vector<Hostile> HostilePrograms() {
  return {
      {"EmptyLoop", Forever("1")},
      {"Calls", std::string(R"((50 "f" (46 "a" "b") (36 (15 "a"))) )") + Forever("(f 1 2)")},
      {"CountedLoopCopies",
       R"((41 "i" "t") (3 "i" 0) (3 "t" 0)
          (63 (46 "i" "t") true (3 "i" (0 (15 "i") 1)) (46 (3 "t" (15 "i")))))"},
      {"NewArrays", std::string(R"((41 "x") )") + Forever(R"((3 "x" (7 1 2 3)))")},
      {"NewClosures", std::string(R"((41 "x") )") + Forever(R"((3 "x" (51 "g" (46) 1)))")},
      {"NewMaps", std::string(R"((41 "x") )") + Forever(R"((3 "x" (8 "a" 1 "b" 2)))")},
      {"RegexBacktracking", std::string(R"((41 "t") (3 "t" "aaaaaaaaaaaaaaaaaaaaaaaaaaab") )") +
                                Forever(R"((2 (15 "t") "search" (7 "^(a|aa)+$")))")},
      {"RegexLongText", LongString(20) + Forever(R"((2 (15 "s") "search" (7 "[0-9]x")))")},
      // An atomic group over a set before what the text never holds: each start scans the rest
      // of 2^16 units again, with about one counted step a start.
      {"RegexAtomicScan",
       LongString(16, "a") + Forever(R"((2 (15 "s") "match" (7 "(?>[^x]*)x")))")},
      {"StringCopies", LongString(19) + R"((41 "u") )" + Forever(R"((3 "u" (0 (15 "s") "y")))")},
      {"StringSlices",
       LongString(20) + R"((41 "u") )" + Forever(R"((3 "u" (2 (15 "s") "slice" (7 1))))")},
      {"SplitEveryUnit",
       LongString(16) + R"((41 "u") )" + Forever(R"((3 "u" (2 (15 "s") "split" (7 ""))))")},
      {"CaseMapping",
       LongString(20) + R"((41 "u") )" + Forever(R"((3 "u" (2 (15 "s") "toUpperCase" (7))))")},
      {"SortNumbers", LongArray(15) + Forever(R"((2 (15 "a") "sort" (7)))")},
      {"SortLongTexts", LongString(16) + R"((41 "b" "k") (3 "b" (7)) (3 "k" 0)
          (42 (23 (15 "k") 64) (3 "k" (0 (15 "k") 1)) false
              (46 (2 (15 "b") "push" (7 (0 (15 "s") (15 "k")))))) )" +
                            Forever(R"((2 (15 "b") "sort" (7)))")},
      {"JoinNumbers",
       LongArray(18) + R"((41 "u") )" + Forever(R"((3 "u" (2 (15 "a") "join" (7))))")},
      {"JoinLongNumbers",
       LongNumbers(16) + R"((41 "u") )" + Forever(R"((3 "u" (2 (15 "a") "join" (7 "-"))))")},
      // A string grown by joins of a holey array of long numbers (a fuzzed program's shape).
      {"StringFromJoins", R"((41 "a" "s") (3 "s" "")
          (3 "a" (7 5.000000000003411 3 (44) 1 -3.402823669209385e+38)) (43 (15 "a") 9 "z"))" +
                              Forever(R"((3 "s" (0 (15 "s") (2 (15 "a") "join" (7 "-")))))")},
      {"AppendLongNumbers", R"((41 "s" "x") (3 "s" "") (3 "x" -3.402823669209385e+38) )" +
                                Forever(R"((3 "s" (0 (15 "s") (15 "x"))))")},
      // Short strings made of long numbers, by the operator, appended in place, by the string
      // method (sixteen at a call), and long numbers as property names.
      {"ShortTextsOfLongNumbers", R"((41 "u" "x") (3 "x" -3.402823669209385e+38) )" +
                                      Forever(R"((3 "u" (0 (0 "n" (15 "x")) (15 "x"))))")},
      {"ConcatLongNumbers",
       R"((41 "u") )" + Forever(R"((3 "u" (2 "" "concat" (7 )" +
                                Repeated("-3.402823669209385e+38 ", 16) + ")))")},
      {"LongNumberKeys", R"((41 "m" "x") (3 "m" (8 "a" 1)) (3 "x" 5.000000000003411) )" +
                             Forever(R"((16 (15 "m") (15 "x")))")},
      {"SortLongNumbers", LongNumbers(15) + Forever(R"((2 (15 "a") "sort" (7)))")},
      {"SortHoles",
       R"((41 "a") (3 "a" (7)) (43 (15 "a") 99999 0) )" + Forever(R"((2 (15 "a") "sort" (7)))")},
      {"SortShortTexts", LongString(16) + R"((41 "a") (3 "a" (2 (15 "s") "split" (7 ""))) )" +
                             Forever(R"((2 (15 "a") "sort" (7)))")},
      {"GrowAndCutLength",
       R"((41 "a") (3 "a" (7)) )" +
           Forever(R"((43 (15 "a") "length" 1000000) (43 (15 "a") "length" 0))")},
      // Fresh long holey arrays, made again and again: each element is a write to memory not
      // touched before (a fuzzed program's shape).
      {"FreshHoleyArrays", R"((41 "b") )" + Forever(R"((3 "b" (7)) (43 (15 "b") 589824 0))")},
      {"MapHoleyArray", R"((41 "a" "b") (3 "a" (7 1)) (43 (15 "a") 589824 0) )" +
                            Forever(R"((3 "b" (2 (15 "a") "map" (7 (51 "m" (46 "v") (36 1))))))")},
      // Walks over a long holey array, again and again: no callback runs, every index is
      // looked at.
      {"FilterHoleyArray",
       R"((41 "a" "b") (3 "a" (7 1)) (43 (15 "a") 589824 0) )" +
           Forever(R"((3 "b" (2 (15 "a") "filter" (7 (51 "p" (46 "v") (36 true))))))")},
      {"ReduceRightHoleyArray",
       R"((41 "a" "b") (3 "a" (7 1)) (43 (15 "a") 589824 0) )" +
           Forever(R"((3 "b" (2 (15 "a") "reduceRight" (7 (51 "f" (46 "x" "y") (36 1))))))")},
      {"IndexOfLongArray", LongArray(20) + Forever(R"((2 (15 "a") "indexOf" (7 7)))")},
      // A loop over 2^18 numbers, again and again: the loop's own work per item, not the making of
      // the array (2^20 by concatenation ran out of memory on the copy, before the loop).
      {"ForOfLongArray", LongArray(18) + Forever(R"((66 "c" (15 "a") (46)))")},
      {"ForInLongString", LongString(20) + Forever(R"((54 "c" (15 "s") (46)))")},
      // Reading numbers from long texts: digits (scanned, copied, parsed) and spaces (trimmed).
      {"NumberFromLongDigits",
       LongString(20, "1") + R"((41 "u") )" + Forever(R"((3 "u" (26 (15 "s") 2)))")},
      {"NumberFromLongSpaces",
       LongString(20, " ") + R"((41 "u") )" + Forever(R"((3 "u" (26 (15 "s") 2)))")},
      {"IndexFromLongDigits", LongString(20, "1") + R"((41 "u" "a") (3 "a" (7 1)) )" +
                                  Forever(R"((3 "u" (16 (15 "a") (15 "s"))))")},
      // Scope chains walked at every look-up: grown by closures without bound, nested 900 deep
      // with a name read through a computed text at the bottom, and assigned through one.
      {"GrowingScopeChain", std::string(kGrowingChain) + Forever(R"((3 "g" (g)))")},
      {"DeepScopesComputedRead", NestedScopes(900, 2, R"((15 (0 "x" "")))")},
      {"DeepScopesComputedAssign", NestedScopes(900, 2, R"((3 (0 "x" "") 1))")},
      {"DeepIndexedScopesComputedRead", NestedScopes(900, 9, R"((15 (0 "x" "")))")},
      // Long keys and names read at every use: a property, hasOwnProperty, a method, require.
      {"LongKeyRead", LongString(20) + R"((41 "m" "u") (3 "m" (8 "a" 1)) )" +
                          Forever(R"((3 "u" (16 (15 "m") (15 "s"))))")},
      {"LongKeyHasOwn", LongString(20) + R"((41 "m" "u") (3 "m" (8 "a" 1)) )" +
                            Forever(R"((3 "u" (2 (15 "m") "hasOwnProperty" (7 (15 "s")))))")},
      {"LongKeyIndexedMap", LongString(20) + R"((41 "m" "u")
          (3 "m" (8 "a" 1 "b" 1 "c" 1 "d" 1 "e" 1 "f" 1 "g" 1 "h" 1 "i" 1)) )" +
                                Forever(R"((3 "u" (16 (15 "m") (15 "s"))))")},
      {"LongModuleName",
       LongString(20) + R"((41 "u") )" + Forever(R"((3 "u" (require (15 "s"))))")},
      // Blocks shared, not copied: a long block that leaves at its first statement, run inline, as
      // a loop's body and as a switch's lists.
      {"LongBlockLeftEarly", ArrayInPlace(17, "(6)") + Forever(R"((5 (15 "a")))")},
      {"LoopWithLongBody", ArrayInPlace(17, "(4)") + Forever(R"((66 "c" (7 1) (15 "a")))")},
      {"SwitchOverLongLists", ArrayInPlace(17, "(4)") + R"((41 "k") (3 "k" (7 (4))) )" +
                                  Forever(R"((38 (4) (15 "k") (15 "a")))")},
      // Loops and walks that really iterate: for-of over 2^20 holes and over 2^20 numbers, joins
      // of a holey array, and maps made by map's callback.
      {"ForOfHoles",
       R"((41 "a") (3 "a" (7)) (43 (15 "a") 1048575 0) )" + Forever(R"((66 "c" (15 "a") (46)))")},
      // The same holes, the loop's body writing into the list at every item: the walk copies
      // what it has still to read at the first write.
      {"ForOfHolesWritten", R"((41 "a") (3 "a" (7)) (43 (15 "a") 1048575 0) )" +
                                Forever(R"((66 "c" (15 "a") (46 (43 (15 "a") 0 1))))")},
      // A loop over 2^18 numbers pushed into the list (doubled in place by push, so the list
      // has the storage a push leaves), again and again.
      {"ForOfPushedNumbers", ArrayInPlace(18, "1.5") + Forever(R"((66 "c" (15 "a") (46)))")},
      {"JoinHoleyArray", R"((41 "a" "u") (3 "a" (7)) (43 (15 "a") 1048575 0) )" +
                             Forever(R"((3 "u" (2 (15 "a") "join" (7 "-"))))")},
      {"MapMakingMaps", ArrayInPlace(17, "1") + R"((41 "b") )" +
                            Forever(R"((3 "b" (2 (15 "a") "map" (7 (51 "f" (46 "v")
                                (36 (8 "k" (15 "v"))))))))")},
      {"CompareLongTexts", LongString(20) + R"((41 "u") (3 "u" (0 (15 "s") "")) )" +
                               Forever(R"((23 (15 "s") (15 "u")))")},
      // Plain-text searches of 2^20 units for a needle of 8,192 that matches but for its last
      // unit; long strings of one length compared by an array search and by a switch; an array
      // doubled by push.
      {"IndexOfNearMiss", NearMiss() + Forever(R"((2 (15 "s") "indexOf" (7 (15 "n"))))")},
      {"LastIndexOfNearMiss", NearMiss() + Forever(R"((2 (15 "s") "lastIndexOf" (7 (15 "n"))))")},
      {"ReplaceNearMiss", NearMiss() + Forever(R"((2 (15 "s") "replace" (7 (15 "n") "")))")},
      {"SplitNearMiss", NearMiss() + Forever(R"((2 (15 "s") "split" (7 (15 "n"))))")},
      {"ArrayIndexOfLongStrings", SameLengthStrings() +
                                      R"((41 "a" "j") (3 "a" (7 (15 "s"))) (3 "j" 0)
            (42 (23 (15 "j") 12) (3 "j" (0 (15 "j") 1)) false (46 (2 (15 "a") "push" (15 "a")))) )" +
                                      Forever(R"((2 (15 "a") "indexOf" (7 (15 "u"))))")},
      {"SwitchOverLongStrings",
       SameLengthStrings() +
           Forever(R"((38 (15 "u") (46)" + Repeated(R"( (15 "s"))", 1024) + R"() (46)))")},
      {"PushDoubling", R"((41 "a") (3 "a" (7 1)) )" + Forever(R"((2 (15 "a") "push" (15 "a")))")},
      // A map given names made to collide under an unkeyed hash, then read for the one it lacks.
      {"CollidingKeys", CollidingNames() + R"(
          (42 (23 (15 "k") (15 "n")) (3 "k" (0 (15 "k") 1)) false
              (46 (43 (15 "m") (0 "h" (16 (15 "d") (15 "k"))) 1))) )" +
                            Forever(R"((16 (15 "m") (15 "miss")))")},
  };
}

// The thread's processor time, as the fuse counts it, in milliseconds.
double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

// One run of the program from a fresh runtime, until a budget stops it, then the collector. With
// `fused`, the runtime also has the library's fuse on this thread's processor time (the BM_Fused_
// rows: what a run costs at most once the fuse holds it).
void BM_Budget(benchmark::State& state, std::string program, bool fused) {
  APMPRuntimeLimits limits;
  if (fused) limits.clock = platform::Clock::system();
  absl::StatusOr<std::vector<APMPBRuntimeEntity>> entities = rules_testing::ParseEntities(program);
  if (!entities.ok()) {
    state.SkipWithError(std::string(entities.status().message()).c_str());
    return;
  }
  int code = 0;
  double instructions = 0, work = 0, memory = 0;
  {
    // One run first, so the allocator has the pages the timed runs reuse.
    APMPRuntime warm(limits);
    APMPError error;
    warm.executeStatements(*entities, &error);
    warm.collectGarbage();
  }
  double runMs = 0, collectMs = 0, endMs = 0;
  for (auto _ : state) {
    double start = 0;
    {
      APMPRuntime runtime(limits);
      APMPError error;
      start = ThreadCpuMs();
      runtime.executeStatements(*entities, &error);
      const double ran = ThreadCpuMs();
      runMs = std::max(runMs, ran - start);
      code = error.code;
      instructions = runtime.getInstructionCount();
      work = static_cast<double>(runtime.objectManager()->workDone());
      memory = static_cast<double>(runtime.objectManager()->memoryBudget()->used());
      runtime.collectGarbage();
      start = ThreadCpuMs();
      collectMs = std::max(collectMs, start - ran);
    }
    endMs = std::max(endMs, ThreadCpuMs() - start);
  }
  // The slowest run alone, without making the runtime and collecting after it; the slowest
  // collection after a run; the slowest end of a runtime (what it still held freed).
  state.counters["run_ms"] = runMs;
  state.counters["collect_ms"] = collectMs;
  state.counters["end_ms"] = endMs;
  state.counters["code"] = code;
  state.counters["instructions"] = instructions;
  state.counters["work"] = work;
  state.counters["memory_MiB"] = memory / (1 << 20);
}

// The process's first regular expression, which warms the text library up once, against the
// next one: the work each run was charged and its processor time. Registered first, so nothing in
// this program has used the text library before it.
void BM_Budget_FirstRegexOfProcess(benchmark::State& state) {
  absl::StatusOr<std::vector<APMPBRuntimeEntity>> entities =
      rules_testing::ParseEntities(R"((2 "abc" "search" (7 "b+")))");
  auto run = [&](double* work) {
    APMPRuntime runtime;
    APMPError error;
    const double start = ThreadCpuMs();
    runtime.executeStatements(*entities, &error);
    *work = static_cast<double>(runtime.objectManager()->workDone());
    return ThreadCpuMs() - start;
  };
  double firstWork = 0, nextWork = 0, firstMs = 0, nextMs = 0;
  for (auto _ : state) {
    firstMs = run(&firstWork);
    nextMs = run(&nextWork);
  }
  state.counters["first_work"] = firstWork;
  state.counters["next_work"] = nextWork;
  state.counters["first_ms"] = firstMs;
  state.counters["next_ms"] = nextMs;
}

// Loading a 650 KB program nested 90 deep, and a flat one of 2.6 MB.
void BM_Budget_Load(benchmark::State& state) {
  std::string text;
  if (state.range(0) == 0) {
    for (int level = 0; level < 90; ++level) {
      text += "(7 ";
      for (int i = 0; i < 750; ++i) text += "\"v" + std::to_string(i % 1000) + "\" ";
    }
    text += std::string(90, ')');
  } else {
    for (int i = 0; i < 130000; ++i) text += "(34 \"s" + std::to_string(i % 5000) + "\")\n";
  }
  absl::StatusOr<APMPBProgram> program = rules_testing::ParseProgram(text);
  if (!program.ok()) {
    state.SkipWithError("does not parse");
    return;
  }
  // The budgets alone, without the fuse on processor time.
  APMPRuntimeLimits limits;
  limits.cpu = platform::Duration::zero();
  for (auto _ : state) {
    APMPRulesEventEditing editing(limits);
    platform::Error error;
    // The flat one is more work than one run may do: it stops with code 19.
    state.counters["code"] = editing.loadProgram(*program, &error) ? 0 : error.code();
    state.counters["work"] = static_cast<double>(editing.runtime().objectManager()->workDone());
    state.counters["memory_MiB"] =
        static_cast<double>(editing.runtime().objectManager()->memoryBudget()->used()) / (1 << 20);
  }
  state.counters["program_KB"] = static_cast<double>(program->protoBuffer()->size()) / 1024;
}

// Handled events of a program whose rule registers "edit" (its text defines it and what it uses)
// as the edit callback of the event "e": the worst CPU time of one event, the code it stopped
// with and the work done.
void HandleEditedEvents(benchmark::State& state, const std::string& edit,
                        const APMPRuntimeLimits& limits) {
  absl::StatusOr<APMPBProgram> program = rules_testing::ParseProgram(R"(
      (41 "register") (3 "register" (require "internal.registerCallback"))
      )" + edit + R"(
      (50 "rules" (46 "rule") (register "e" (15 "edit") (15 "rule")))
      (@activity "rules" (8 "type" "edit")))");
  if (!program.ok()) {
    state.SkipWithError("does not parse");
    return;
  }
  APMPRulesEventEditing editing(limits);
  platform::Error error;
  if (!editing.loadProgram(*program, &error)) {
    state.SkipWithError(("load: " + error.description()).c_str());
    return;
  }
  double runMs = 0;
  for (auto _ : state) {
    error = platform::Error();
    const double start = ThreadCpuMs();
    editing.handleEvent(APMPEvent("e", 1, {}), &error);
    runMs = std::max(runMs, ThreadCpuMs() - start);
  }
  state.counters["code"] = error.code();
  state.counters["run_ms"] = runMs;
  state.counters["work"] = static_cast<double>(editing.runtime().objectManager()->workDone());
}

// A handled event whose edit callback writes a parameter holding a list of 2^15 maps of one number
// each (as many as a load's work budget makes), converted to host values as it is written: the
// conversion is charged per value made, so the event stops at the work budget (code 19) instead
// of converting for as long as the event's host bytes last. Budgets only, as the other BM_Budget_
// rows.
void BM_Budget_HostConversion(benchmark::State& state) {
  APMPRuntimeLimits limits;
  limits.cpu = platform::Duration::zero();
  HandleEditedEvents(state, R"((41 "big") )" + ArrayInPlace(15, "1") + R"(
      (3 "big" (2 (15 "a") "map" (7 (51 "f" (46 "v") (36 (8 "k" (15 "v")))))))
      (50 "edit" (46 "ev") (2 (15 "ev") "setParamValue" (7 "p" (15 "big"))) (36 0)))",
                     limits);
}

// A handled event whose edit callback matches an atomic scan, (?>[^x]*)x, once over a string of
// 2^16 units made at load, with the library's fuse on this thread's processor time as a served
// program has it.
void BM_Budget_EditCallbackAtomicScan(benchmark::State& state) {
  APMPRuntimeLimits limits;
  limits.clock = platform::Clock::system();
  HandleEditedEvents(state, LongString(16, "a") + R"(
      (50 "edit" (46 "ev") (2 (15 "s") "match" (7 "(?>[^x]*)x")) (36 0)))",
                     limits);
}

// Handles `events` events with a facade that loaded `program`, under the library's fuse on this
// thread's processor time; `phase` names the phase an event belongs to (by its index), and each
// phase's slowest event, in processor time, is a counter ("<phase>_ms"), with the code of its
// last event and how many of its events failed (a budget or the fuse), and the memory the
// runtime holds at the end. One warm-up run of the whole sequence first, in a facade of its own.
// `before`, when given, names what the program's state makes of the next event, read before it
// runs ("" for none): its events are counted under that name too, beside their phase.
void BM_Events(benchmark::State& state, const std::string& text, int events,
               const std::function<std::string(int)>& phase,
               const std::function<std::string(APMPRulesEventEditing&)>& before = nullptr) {
  absl::StatusOr<APMPBProgram> program = rules_testing::ParseProgram(text);
  if (!program.ok()) {
    state.SkipWithError(std::string(program.status().message()).c_str());
    return;
  }
  APMPRuntimeLimits limits;
  limits.clock = platform::Clock::system();
  std::map<std::string, double> slowest;
  std::map<std::string, int> codes;
  std::map<std::string, int> stopped;
  double memory = 0;
  auto sequence = [&](bool measured) {
    APMPRulesEventEditing editing(limits);
    platform::Error error;
    if (!editing.loadProgram(*program, &error)) {
      state.SkipWithError(("load: " + error.description()).c_str());
      return;
    }
    for (int i = 0; i < events; ++i) {
      error = platform::Error();
      const std::string named = before != nullptr ? before(editing) : std::string();
      const double start = ThreadCpuMs();
      editing.handleEvent(APMPEvent("e", 1, {}), &error);
      const double ms = ThreadCpuMs() - start;
      if (!measured) continue;
      for (const std::string& name : {phase(i), named}) {
        if (name.empty()) continue;
        slowest[name] = std::max(slowest[name], ms);
        codes[name] = error.code();
        stopped[name] += error.code() != 0 ? 1 : 0;
      }
    }
    memory = static_cast<double>(editing.runtime().objectManager()->memoryBudget()->used());
  };
  sequence(false);
  for (auto _ : state) sequence(true);
  for (const auto& [name, ms] : slowest) {
    state.counters[name + "_ms"] = ms;
    state.counters[name + "_code"] = codes[name];
    state.counters[name + "_failed"] = stopped[name];
  }
  state.counters["memory_MiB"] = memory / (1 << 20);
}

// A map given the colliding names, 1,000 an event, then a callback that reads the name it does
// not hold in a loop until a budget or the fuse stops it. Counters: the slowest event filling the
// map and the slowest reading it.
void BM_Event_CollidingKeys(benchmark::State& state) {
  const std::string text = R"(
      (41 "register") (3 "register" (require "internal.registerCallback")) )" +
                           CollidingNames() + R"(
      (50 "edit" (46 "ev")
        (22 (23 (15 "k") (15 "n"))
            (46 (41 "stop") (3 "stop" (0 (15 "k") 1000))
                (42 (23 (15 "k") (15 "stop")) (3 "k" (0 (15 "k") 1)) false
                    (46 (43 (15 "m") (0 "h" (16 (15 "d") (15 "k"))) 1))))
            (46 (42 true 0 false (46 (16 (15 "m") (15 "miss"))))))
        (36 0))
      (50 "rules" (46 "rule") (register "e" (15 "edit") (15 "rule")))
      (@activity "rules" (8 "type" "edit")))";
  BM_Events(state, text, 10, [](int i) { return i < 4 ? "fill" : "read"; });
}

// A callback that searches a list of 2^16 numbers 100 times (about 15 ms), then
// writes one more name of 2^18 units into a kept map, until the map holds 56 of them (about the
// memory budget, each name charged once as a string and once as the map's): the writes that grow
// the map's index past its room (the 28th and 56th) read no name again. Counter: the slowest event.
void BM_Event_LongNamesGrowTheIndex(benchmark::State& state) {
  const std::string text = R"(
      (41 "register" "m" "k" "a" "j") (3 "register" (require "internal.registerCallback"))
      (3 "m" (8)) (3 "k" 0) )" +
                           LongString(18) + " " + ArrayInPlace(16, "1.5") + R"(
      (50 "edit" (46 "ev")
        (41 "i") (3 "i" 0)
        (42 (23 (15 "i") 100) (3 "i" (0 (15 "i") 1)) false
            (46 (2 (15 "a") "indexOf" (7 -1))))
        (43 (15 "m") (0 (15 "s") (15 "k")) 1) (3 "k" (0 (15 "k") 1))
        (36 0))
      (50 "rules" (46 "rule") (register "e" (15 "edit") (15 "rule")))
      (@activity "rules" (8 "type" "edit")))";
  BM_Events(state, text, 56, [](int) { return "write"; });
}

// A callback that keeps 50,000 new empty arrays an event until it holds `kept` of them, about
// the memory budget, and idles from then on: the collection after each event marks the whole
// kept heap. Counters: the slowest event filling the heap and the slowest idle one, by their
// place (the first 20 events fill); and by what the program held before the event ("full":
// the heap held all `kept`, so the event makes nothing). The work budget stops each filling
// event short of 50,000 (512 units an array and the loop's own), and the fuse some more, so on
// a busy machine the fill goes on past its 20 events: its last events count as idle by place.
void BM_Event_KeptHeap(benchmark::State& state) {
  const std::string kept = std::to_string(state.range(0));
  const std::string text = R"(
      (41 "register" "keep") (3 "register" (require "internal.registerCallback")) (3 "keep" (7))
      (50 "edit" (46 "ev")
        (41 "i") (3 "i" 0)
        (42 (23 (15 "i") 50000) (3 "i" (0 (15 "i") 1)) false
            (46 (22 (23 (16 (15 "keep") "length") )" +
                           kept + R"()
                    (46 (43 (15 "keep") (16 (15 "keep") "length") (7)))
                    (46 (4)))))
        (36 0))
      (50 "rules" (46 "rule") (register "e" (15 "edit") (15 "rule")))
      (@activity "rules" (8 "type" "edit")))";
  const size_t count = static_cast<size_t>(state.range(0));
  BM_Events(
      state, text, 30, [](int i) { return i < 20 ? "fill" : "idle"; },
      [count](APMPRulesEventEditing& editing) {
        const APMPRuntimeValue keep = editing.runtime().globalScope()->valueForName(u"keep");
        return keep.isArray() && keep.asArray()->count() >= count ? "full" : "";
      });
}

// The stack one nesting level takes: a recursion `levels` deep runs on a thread whose stack was
// filled with a pattern first; the bytes no longer holding it, divided by the levels.
struct StackRun {
  int recursions;
  std::string result;
  int32_t levels = 0;
};

void BM_Budget_StackPerLevel(benchmark::State& state) {
  constexpr size_t kStack = size_t{32} << 20;
  std::vector<unsigned char> stack(kStack);
  double perLevel = 0, levels = 0;
  for (auto _ : state) {
    std::memset(stack.data(), 0xA5, stack.size());
    StackRun run{static_cast<int>(state.range(0)), {}, 0};
    auto body = [](void* arg) -> void* {
      auto* r = static_cast<StackRun*>(arg);
      APMPRuntime runtime;
      // sum(n) = n + sum(n - 1), with the nesting of an ordinary recursive program.
      r->result = rules_testing::RunProgram(runtime, R"((50 "sum" (46 "n")
            (22 (24 (15 "n") 0) (46 (36 0)) (46 (36 (0 (15 "n") (sum (37 (15 "n") 1)))))))
            (sum )" + std::to_string(r->recursions) + ")");
      // The deepest nesting the run reached: five levels a recursion, measured below.
      r->levels = r->recursions * 5;
      return nullptr;
    };
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack.data(), stack.size());
    pthread_t thread;
    pthread_create(&thread, &attr, body, &run);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    size_t untouched = 0;
    while (untouched < stack.size() && stack[untouched] == 0xA5) ++untouched;
    if (run.result.rfind("error", 0) == 0) state.SkipWithError(run.result.c_str());
    levels = run.levels;
    perLevel = static_cast<double>(stack.size() - untouched) / run.levels;
  }
  state.counters["levels"] = levels;
  state.counters["stack_bytes_per_level"] = perLevel;
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = std::getenv("VELLUM_BENCH_SMOKE") != nullptr;
  // The allocator as the library leaves it, which gives pages back to the system and takes fresh
  // ones (70-120 us a page on the loaded development machine): what the worker sees.
  // VELLUM_BENCH_WARM_HEAP=1 keeps what a run gave back for the next one instead, so the figures
  // are the work of a run alone.
  if (std::getenv("VELLUM_BENCH_WARM_HEAP") != nullptr) {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TOP_PAD, 256 << 20);
  }
  benchmark::RegisterBenchmark("BM_Budget_FirstRegexOfProcess", BM_Budget_FirstRegexOfProcess)
      ->Iterations(1);
  for (const Hostile& hostile : HostilePrograms()) {
    // The smoke run keeps one row of each kind: the rest take seconds each in a Debug build.
    if (smoke && std::strcmp(hostile.name, "EmptyLoop") != 0) continue;
    benchmark::RegisterBenchmark((std::string("BM_Budget_") + hostile.name).c_str(), BM_Budget,
                                 hostile.program, false)
        ->Unit(benchmark::kMillisecond);
  }
  // The rows whose cold runs (fresh pages) cost the most, under the fuse.
  for (const Hostile& hostile : HostilePrograms()) {
    if (smoke) break;
    const std::string name = hostile.name;
    if (name != "FreshHoleyArrays" && name != "NewClosures" && name != "SplitEveryUnit" &&
        name != "MapMakingMaps" && name != "JoinHoleyArray" && name != "PushDoubling" &&
        name != "ArrayIndexOfLongStrings" && name != "SwitchOverLongStrings" &&
        name != "IndexOfNearMiss" && name != "IndexOfLongArray" && name != "CollidingKeys" &&
        name != "RegexAtomicScan" && name != "ForOfHoles" && name != "ForOfHolesWritten" &&
        name != "ForOfLongArray" && name != "ForOfPushedNumbers") {
      continue;
    }
    benchmark::RegisterBenchmark(("BM_Fused_" + name).c_str(), BM_Budget, hostile.program, true)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_Budget_HostConversion", BM_Budget_HostConversion)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Budget_EditCallbackAtomicScan", BM_Budget_EditCallbackAtomicScan)
      ->Unit(benchmark::kMillisecond);
  if (!smoke) {
    benchmark::RegisterBenchmark("BM_Event_CollidingKeys", BM_Event_CollidingKeys)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark("BM_Event_KeptHeap", BM_Event_KeptHeap)
        ->Arg(600000)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark("BM_Event_LongNamesGrowTheIndex", BM_Event_LongNamesGrowTheIndex)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  benchmark::RegisterBenchmark("BM_Budget_Load", BM_Budget_Load)
      ->Arg(0)
      ->Arg(smoke ? 0 : 1)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Budget_StackPerLevel", BM_Budget_StackPerLevel)
      ->Arg(smoke ? 100 : 900)
      ->Iterations(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
