// The event-editing interpreter's price check. Each row runs one native method, statement kind or
// step of a handled event over generated receivers and arguments of growing size (2^4 units up to
// 2^18) in the shapes that cost it most: a needle that matches but for its last unit, long strings
// of one length, holes, repeated units, keys that share one bucket of the standard string hash, a
// heap the collector walks after an event that does nothing, an event's parameter converted for
// the host under the fuse. Each run is measured on the thread's processor time, against what the
// run was charged: its evaluations and its work units, each at the price the runtime's budgets
// are sized by (the fuse's time over the budget: about 50 ns an evaluation and 1.7 ns a unit). A
// row's ratio is the measured time over that price; the check fails where a ratio passes
// kMaxRatio.
//
// A run repeats the row's operation (in one runtime, after the row's setup, each repetition with
// fresh budgets) until it takes more than kMinCpuSeconds: shorter runs are noise, and an operation
// that is cheap once (a comparison, a slice) is decided from many. Each size is run a few times,
// each in a fresh runtime after the setup (not measured), and the fastest counts: a busy machine
// only makes runs slower. A size where no run reached kMinCpuSeconds within kMaxRepetitions is
// blind, and a blind row fails the check like a row past its ratio: a check that cannot fail is
// reported, never passed. The allocator is left as the library leaves it.
//
// Exit code 1 when a row fails or is blind in an optimised build (a Debug build prints the table
// only). VELLUM_BENCH_SMOKE=1: every fourth size down from the largest and three runs each (the
// full check takes every size and five runs); VELLUM_CALIBRATION_MAX_BITS sets the largest size.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "bench/verdicts.h"
#include "benchmark/benchmark.h"
#include "measurement/rules/evaluator.h"
#include "measurement/rules/rules_event_editing.h"
#include "measurement/rules/runtime.h"
#include "measurement/rules/testing/program_text.h"
#include "platform/dispatch/clock.h"

namespace {

using bench_support::Failures;

constexpr double kMaxRatio = 10;
constexpr double kMinCpuSeconds = 0.005;
constexpr long kMaxRepetitions = long{1} << 22;

double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The prices the budgets are sized by: the fuse's time spread over each budget.
double SecondsPerUnit() {
  const APMPRuntimeLimits limits;
  return std::chrono::duration<double>(limits.cpu).count() / static_cast<double>(limits.work);
}
double SecondsPerEvaluation() {
  const APMPRuntimeLimits limits;
  return std::chrono::duration<double>(limits.cpu).count() /
         static_cast<double>(limits.instructions);
}

std::string Num(size_t n) { return std::to_string(n); }

// Program pieces. "s": n units of `unit`.
std::string Text(size_t n, const std::string& unit = "a") {
  std::string out = R"((41 "s" "i") (3 "s" ")" + unit + R"(") (3 "i" 1)
      (42 (23 (15 "i") )" +
                    Num(n) + R"() (3 "i" (26 (15 "i") 2)) false
          (46 (3 "s" (0 (15 "s") (15 "s"))))) )";
  return out;
}
// "n": a needle of a quarter of "s" (at least two units) that matches it but for its last unit.
std::string Needle(size_t n) {
  const size_t m = std::max<size_t>(n / 4, 2);
  return R"((41 "n") (3 "n" (0 (2 (15 "s") "slice" (7 0 )" + Num(m - 1) + R"()) "b")) )";
}
// "u": as long as "s", made apart, differing in its last unit.
std::string Twin() { return R"((41 "u") (3 "u" (0 (2 (15 "s") "slice" (7 1)) "b")) )"; }
// "a": n copies of `element`, doubled in place by push.
std::string Array(size_t n, const std::string& element) {
  return R"((41 "a" "j") (3 "a" (7 )" + element + R"()) (3 "j" 1)
      (42 (23 (15 "j") )" +
         Num(n) + R"() (3 "j" (26 (15 "j") 2)) false
          (46 (2 (15 "a") "push" (15 "a")))) )";
}
// "h": n holes.
std::string Holes(size_t n) {
  return R"((41 "h") (3 "h" (7)) (43 (15 "h") "length" )" + Num(n) + ") ";
}
// "f": a function of its arguments that returns its first.
constexpr char kIdentity[] = R"((41 "f") (3 "f" (51 "g" (46 "x" "y") (36 (15 "x")))) )";
// "k": a map of n keys.
std::string Keys(size_t n) {
  return R"((41 "m" "i") (3 "m" (8)) (3 "i" 0)
      (42 (23 (15 "i") )" +
         Num(n) + R"() (3 "i" (0 (15 "i") 1)) false
          (46 (43 (15 "m") (0 "k" (15 "i")) 1))) )";
}
std::string Repeated(const std::string& piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// n + 1 keys "h<digits>" that all land in one bucket of the standard library's string hash at the
// bucket count a property map of n names has. Found by trying keys in order (about n times the
// bucket count of hashes), once per size.
const std::vector<std::string>& CollidingKeyList(size_t n) {
  static std::map<size_t, std::vector<std::string>> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  // The bucket count depends only on how the names were added: the same steps with other names.
  std::vector<std::u16string> names;
  names.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const std::string name = "n" + std::to_string(i);
    names.emplace_back(name.begin(), name.end());
  }
  std::unordered_map<std::u16string_view, size_t> index;
  bool indexed = false;
  for (size_t i = 0; i < n; ++i) {
    if (indexed) {
      index.emplace(names[i], i);
    } else if (i + 1 > 8) {
      index.reserve((i + 1) * 2);
      for (size_t j = 0; j <= i; ++j) index.emplace(names[j], j);
      indexed = true;
    }
  }
  const size_t buckets = std::max<size_t>(index.bucket_count(), 1);
  const std::hash<std::u16string_view> hash;
  std::vector<std::string> keys;
  size_t target = 0;
  for (uint64_t i = 0; keys.size() < n + 1; ++i) {
    const std::string key = "h" + std::to_string(i);
    const std::u16string wide(key.begin(), key.end());
    const size_t bucket = hash(wide) % buckets;
    if (keys.empty()) target = bucket;
    if (bucket == target) keys.push_back(key);
  }
  return made.emplace(n, std::move(keys)).first->second;
}
// "m": a map of n colliding keys; "x": one more that "m" does not hold.
std::string CollidingMap(size_t n) {
  const std::vector<std::string>& keys = CollidingKeyList(n);
  std::string text = R"((41 "m" "x") (3 "m" (8)";
  for (size_t i = 0; i < n; ++i) text += " \"" + keys[i] + "\" 1";
  return text + R"()) (3 "x" ")" + keys[n] + R"(") )";
}
// "ks": an array of n colliding keys.
std::string CollidingKeyArray(size_t n) {
  const std::vector<std::string>& keys = CollidingKeyList(n);
  std::string text = R"((41 "ks") (3 "ks" (7)";
  for (size_t i = 0; i < n; ++i) text += " \"" + keys[i] + "\"";
  return text + ")) ";
}

// The count of names whose writing grows a property map's index first after it was built: the
// index is built at the ninth name with room for twice as many, in the hash map the property map
// uses (the same steps with other names).
size_t IndexGrowthPoint() {
  absl::flat_hash_map<size_t, size_t> index;
  index.reserve(18);
  for (size_t i = 0; i < 9; ++i) index.emplace(i, i);
  const size_t capacity = index.capacity();
  size_t names = 9;
  while (index.capacity() == capacity) {
    index.emplace(names, names);
    ++names;
  }
  return names;
}
// "ns": `count` distinct names of n units and a few digits.
std::string LongNames(size_t n, size_t count) {
  return Text(n) + R"((41 "ns" "i" "ms" "m") (3 "ns" (7)) (3 "i" 0)
      (42 (23 (15 "i") )" +
         Num(count) + R"() (3 "i" (0 (15 "i") 1)) false
          (46 (2 (15 "ns") "push" (7 (0 (15 "s") (15 "i")))))) )";
}
// Maps a repetition writes into: enough that short names build or grow many indexes a repetition
// (one index's storage alone is a single allocation, whose first touch of a fresh page would
// decide the row), one when the names are long.
size_t MapsWritten(size_t n) { return std::max<size_t>(1, (size_t{1} << 12) / n); }
// "ms": those maps, each of the first `held` names (written again before each repetition).
std::string MapsOfLongNames(size_t n, size_t held) {
  return R"((3 "ms" (7)) (3 "i" 0) (42 (23 (15 "i") )" + Num(MapsWritten(n)) +
         R"() (3 "i" (0 (15 "i") 1)) false (46 (2 (15 "ms") "push" (7 (8)))))
      (66 "m" (15 "ms") (46 (3 "i" 0) (42 (23 (15 "i") )" +
         Num(held) +
         R"() (3 "i" (0 (15 "i") 1)) false (46 (43 (15 "m") (16 (15 "ns") (15 "i")) 1))))))";
}
// Writes the name after the first `held` into each map.
std::string NextLongName(size_t held) {
  return R"((66 "m" (15 "ms") (46 (43 (15 "m") (16 (15 "ns") )" + Num(held) + ") 1)))";
}

// Programs of handled events: a callback "edit" registered for events named "e".
std::string EditProgram(const std::string& setup, const std::string& body) {
  return R"((41 "register") (3 "register" (require "internal.registerCallback")) )" + setup +
         R"( (50 "edit" (46 "ev") )" + body + R"( (36 0))
      (50 "rules" (46 "rule") (register "e" (15 "edit") (15 "rule")))
      (@activity "rules" (8 "type" "edit")))";
}

struct Row {
  const char* name;
  std::string (*setup)(size_t n);
  // Statements run once per repetition; for an event row, unused (a repetition is one event).
  std::string (*operation)(size_t n);
  int maxBits = 18;  // past it the setup alone passes a budget
  // Run before each repetition, not measured: puts back what the operation changed.
  std::string (*restore)(size_t n) = nullptr;
  // An event row: the setup is a whole program with its activities, loaded by the event-editing
  // facade, and a repetition is one handled event (its callbacks and the collection after them),
  // priced by what the event was charged. `fuse`: the runtime runs under a processor-time fuse on
  // the real clock, as the worker does.
  bool event = false;
  bool fuse = false;
};

std::string NoSetup(size_t) { return ""; }
std::string NoOperation(size_t) { return ""; }
std::string Length(size_t n) { return R"((43 (15 "a") "length" )" + Num(n) + ")"; }

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // Strings.
      {"string.indexOf near miss", [](size_t n) { return Text(n) + Needle(n); },
       [](size_t) { return std::string(R"((2 (15 "s") "indexOf" (7 (15 "n"))))"); }},
      {"string.lastIndexOf near miss", [](size_t n) { return Text(n) + Needle(n); },
       [](size_t) { return std::string(R"((2 (15 "s") "lastIndexOf" (7 (15 "n"))))"); }},
      {"string.replace near miss", [](size_t n) { return Text(n) + Needle(n); },
       [](size_t) { return std::string(R"((2 (15 "s") "replace" (7 (15 "n") "x")))"); }},
      {"string.split near miss", [](size_t n) { return Text(n) + Needle(n); },
       [](size_t) { return std::string(R"((2 (15 "s") "split" (7 (15 "n"))))"); }},
      {"string.split every unit", [](size_t n) { return Text(n); },
       [](size_t) { return std::string(R"((2 (15 "s") "split" (7 "")))"); }},
      {"string.split at every unit", [](size_t n) { return Text(n); },
       [](size_t) { return std::string(R"((2 (15 "s") "split" (7 "a")))"); }},
      {"string.concat", [](size_t n) { return Text(n); },
       [](size_t) { return std::string(R"((2 (15 "s") "concat" (7 (15 "s") (15 "s"))))"); }},
      {"string.slice", [](size_t n) { return Text(n); },
       [](size_t) { return std::string(R"((2 (15 "s") "slice" (7 1)))"); }},
      {"string.substring", [](size_t n) { return Text(n); },
       [](size_t) { return std::string(R"((2 (15 "s") "substring" (7 1)))"); }},
      {"string.charAt", [](size_t n) { return Text(n); },
       [](size_t) { return std::string(R"((2 (15 "s") "charAt" (7 5)))"); }},
      {"string.toUpperCase", [](size_t n) { return Text(n, "\\u00df"); },
       [](size_t) { return std::string(R"((2 (15 "s") "toUpperCase" (7)))"); }},
      {"string.toLowerCase", [](size_t n) { return Text(n, "A"); },
       [](size_t) { return std::string(R"((2 (15 "s") "toLowerCase" (7)))"); }},
      {"string.trim", [](size_t n) { return Text(n, " "); },
       [](size_t) { return std::string(R"((2 (15 "s") "trim" (7)))"); }},
      {"string.search backtracking", [](size_t n) { return Text(n); },
       [](size_t) { return std::string(R"((2 (15 "s") "search" (7 "(a|b)*c")))"); }},
      {"string.match", [](size_t n) { return Text(n); },
       [](size_t) { return std::string(R"((2 (15 "s") "match" (7 "a+b")))"); }},
      // An atomic group over a set: each start scans the rest of the text again.
      {"string.match atomic scan", [](size_t n) { return Text(n); },
       [](size_t) { return std::string(R"((2 (15 "s") "match" (7 "(?>[^x]*)x")))"); }},
      {"string.hasOwnProperty", [](size_t n) { return Text(n) + Twin(); },
       [](size_t) { return std::string(R"((2 (15 "s") "hasOwnProperty" (7 (15 "u"))))"); }},
      {"string.toString", [](size_t n) { return Text(n); },
       [](size_t) { return std::string(R"((2 (15 "s") "toString" (7)))"); }},
      // Comparisons and operators on long strings of one length.
      {"strict equality", [](size_t n) { return Text(n) + Twin(); },
       [](size_t) { return std::string(R"((20 (15 "s") (15 "u")))"); }},
      {"loose equality", [](size_t n) { return Text(n) + Twin(); },
       [](size_t) { return std::string(R"((12 (15 "s") (15 "u")))"); }},
      {"less than", [](size_t n) { return Text(n) + Twin(); },
       [](size_t) { return std::string(R"((23 (15 "s") (15 "u")))"); }},
      {"concatenation", [](size_t n) { return Text(n); },
       [](size_t) { return std::string(R"((0 (15 "s") (15 "s")))"); }},
      {"number from digits", [](size_t n) { return Text(n, "1"); },
       [](size_t) { return std::string(R"((26 (15 "s") 2))"); }},
      {"long key read", [](size_t n) { return Text(n) + R"((41 "m") (3 "m" (8 "a" 1)) )"; },
       [](size_t) { return std::string(R"((16 (15 "m") (15 "s")))"); }},
      {"switch over long strings",
       [](size_t n) {
         return Text(n) + Twin() + R"((41 "c") (3 "c" (46)" + Repeated(R"( (15 "s"))", 64) + ")) ";
       },
       [](size_t) {
         return std::string(R"((41 "i") (3 "i" 0) (42 (23 (15 "i") 64) (3 "i" (0 (15 "i") 1))
             false (46 (38 (15 "u") (15 "c") (46)))))");
       }},
      {"switch over many cases", NoSetup,
       [](size_t n) { return "(38 -1 (46" + Repeated(" 1", n) + ") (46))"; }, 16},
      // Arrays.
      {"array.indexOf", [](size_t n) { return Array(n, "1.5"); },
       [](size_t) { return std::string(R"((2 (15 "a") "indexOf" (7 7)))"); }},
      {"array.lastIndexOf", [](size_t n) { return Array(n, "1.5"); },
       [](size_t) { return std::string(R"((2 (15 "a") "lastIndexOf" (7 7)))"); }},
      {"array.indexOf long strings",
       [](size_t n) { return Text(n) + Twin() + Array(n / 4, R"((15 "s"))"); },
       [](size_t) { return std::string(R"((2 (15 "a") "indexOf" (7 (15 "u"))))"); }},
      {"array.lastIndexOf long strings",
       [](size_t n) { return Text(n) + Twin() + Array(n / 4, R"((15 "s"))"); },
       [](size_t) { return std::string(R"((2 (15 "a") "lastIndexOf" (7 (15 "u"))))"); }},
      {"array.join numbers", [](size_t n) { return Array(n, "-3.402823669209385e+38"); },
       [](size_t) { return std::string(R"((2 (15 "a") "join" (7 "-")))"); }},
      {"array.join holes", Holes,
       [](size_t) { return std::string(R"((2 (15 "h") "join" (7 "-")))"); }},
      {"array.toString", [](size_t n) { return Array(n, "1.5"); },
       [](size_t) { return std::string(R"((2 (15 "a") "toString" (7)))"); }},
      {"array.push itself", [](size_t n) { return Array(n, "1"); },
       [](size_t) { return std::string(R"((2 (15 "a") "push" (15 "a")))"); }, 17, Length},
      {"array.unshift itself", [](size_t n) { return Array(n, "1"); },
       [](size_t) { return std::string(R"((2 (15 "a") "unshift" (15 "a")))"); }, 17, Length},
      // Each with a step that puts the length back, as cheap as a step can be.
      {"array.shift", [](size_t n) { return Array(n, "1"); },
       [](size_t) { return std::string(R"((2 (15 "a") "shift" (7)) (2 (15 "a") "push" (7 1)))"); }},
      {"array.pop", [](size_t n) { return Array(n, "1"); },
       [](size_t) { return std::string(R"((2 (15 "a") "pop" (7)) (2 (15 "a") "push" (7 1)))"); }},
      {"array.reverse", [](size_t n) { return Array(n, "1"); },
       [](size_t) { return std::string(R"((2 (15 "a") "reverse" (7)))"); }},
      {"array.slice", [](size_t n) { return Array(n, "1"); },
       [](size_t) { return std::string(R"((2 (15 "a") "slice" (7 1)))"); }},
      {"array.splice", [](size_t n) { return Array(n, "1"); },
       [](size_t) {
         return std::string(R"((2 (15 "a") "splice" (7 0 1 2 3)) (2 (15 "a") "pop" (7)))");
       }},
      {"array.concat", [](size_t n) { return Array(n, "1"); },
       [](size_t) { return std::string(R"((2 (15 "a") "concat" (7 (15 "a"))))"); }},
      {"array.sort numbers", [](size_t n) { return Array(n, "-3.402823669209385e+38"); },
       [](size_t) { return std::string(R"((2 (15 "a") "sort" (7)))"); }},
      {"array.sort texts",
       [](size_t n) { return Text(n) + R"((41 "a") (3 "a" (2 (15 "s") "split" (7 ""))) )"; },
       [](size_t) { return std::string(R"((2 (15 "a") "sort" (7)))"); }},
      {"array.sort holes", Holes, [](size_t) { return std::string(R"((2 (15 "h") "sort" (7)))"); }},
      {"array.map", [](size_t n) { return Array(n, "1") + kIdentity; },
       [](size_t) { return std::string(R"((2 (15 "a") "map" (7 (15 "f"))))"); }},
      {"array.filter", [](size_t n) { return Array(n, "1") + kIdentity; },
       [](size_t) { return std::string(R"((2 (15 "a") "filter" (7 (15 "f"))))"); }},
      {"array.forEach holes", [](size_t n) { return Holes(n) + kIdentity; },
       [](size_t) { return std::string(R"((2 (15 "h") "forEach" (7 (15 "f"))))"); }},
      {"array.every", [](size_t n) { return Array(n, "1") + kIdentity; },
       [](size_t) { return std::string(R"((2 (15 "a") "every" (7 (15 "f"))))"); }},
      {"array.some holes", [](size_t n) { return Holes(n) + kIdentity; },
       [](size_t) { return std::string(R"((2 (15 "h") "some" (7 (15 "f"))))"); }},
      {"array.reduce", [](size_t n) { return Array(n, "1") + kIdentity; },
       [](size_t) { return std::string(R"((2 (15 "a") "reduce" (7 (15 "f"))))"); }},
      {"array.reduceRight holes", [](size_t n) { return Holes(n) + kIdentity; },
       [](size_t) { return std::string(R"((2 (15 "h") "reduceRight" (7 (15 "f") 0)))"); }},
      {"array length grown", [](size_t) { return std::string(R"((41 "h") )"); },
       [](size_t n) { return R"((3 "h" (7)) (43 (15 "h") "length" )" + Num(n) + ")"; }},
      // Statement kinds.
      {"for-of", [](size_t n) { return Array(n, "1"); },
       [](size_t) { return std::string(R"((66 "c" (15 "a") (46)))"); }},
      {"for-of holes", Holes, [](size_t) { return std::string(R"((66 "c" (15 "h") (46)))"); }},
      {"for-in array", [](size_t n) { return Array(n, "1"); },
       [](size_t) { return std::string(R"((54 "c" (15 "a") (46)))"); }},
      {"for-in string", [](size_t n) { return Text(n); },
       [](size_t) { return std::string(R"((54 "c" (15 "s") (46)))"); }},
      {"for-in map", Keys, [](size_t) { return std::string(R"((54 "c" (15 "m") (46)))"); }, 15},
      {"counted loop", NoSetup,
       [](size_t n) {
         return R"((41 "i") (3 "i" 0) (42 (23 (15 "i") )" + Num(n) +
                R"() (3 "i" (0 (15 "i") 1)) false (46)))";
       }},
      {"calls", [](size_t) { return std::string(kIdentity); },
       [](size_t n) {
         return R"((41 "i") (3 "i" 0) (42 (23 (15 "i") )" + Num(n) +
                R"() (3 "i" (0 (15 "i") 1)) false (46 (f 1 2))))";
       }},
      {"closures made", NoSetup,
       [](size_t n) {
         return R"((41 "i" "g") (3 "i" 0) (42 (23 (15 "i") )" + Num(n) +
                R"() (3 "i" (0 (15 "i") 1)) false (46 (3 "g" (51 "h" (46) 1)))))";
       }},
      {"maps made", NoSetup,
       [](size_t n) {
         return R"((41 "i" "g") (3 "i" 0) (42 (23 (15 "i") )" + Num(n) +
                R"() (3 "i" (0 (15 "i") 1)) false (46 (3 "g" (8 "a" 1 "b" 2)))))";
       }},
      {"map keys written", NoSetup, [](size_t n) { return Keys(n); }, 16},
      // A map's index of names of n units, built at the ninth name and grown past its room by the
      // name after: each write is charged the name's length, each step hashes a name once, and
      // the index's storage is charged as a new object's.
      {"long names, index built", [](size_t n) { return LongNames(n, 9); },
       [](size_t) { return NextLongName(8); }, 17, [](size_t n) { return MapsOfLongNames(n, 8); }},
      {"long names, index grown", [](size_t n) { return LongNames(n, IndexGrowthPoint()); },
       [](size_t) { return NextLongName(IndexGrowthPoint() - 1); }, 17,
       [](size_t n) { return MapsOfLongNames(n, IndexGrowthPoint() - 1); }},
      {"long block run", NoSetup, [](size_t n) { return "(5 (46" + Repeated(" 1", n) + "))"; }, 16},
      // Lookup structures: a read of a missing key among keys that collide.
      {"colliding keys, missing key read", CollidingMap,
       [](size_t) { return std::string(R"((16 (15 "m") (15 "x")))"); }, 12},
      {"colliding keys, hasOwnProperty missing", CollidingMap,
       [](size_t) { return std::string(R"((2 (15 "m") "hasOwnProperty" (7 (15 "x"))))"); }, 12},
      {"colliding keys written", CollidingKeyArray,
       [](size_t) {
         return std::string(
             R"((41 "m") (3 "m" (8)) (66 "k" (15 "ks") (46 (43 (15 "m") (15 "k") 1))))");
       },
       12},
      // Handled events. The collection after an event whose callback does nothing, over a kept
      // heap of n empty arrays.
      {"event over a kept heap",
       [](size_t n) {
         return EditProgram(Array(n, "1") + R"( (41 "keep")
             (3 "keep" (2 (15 "a") "map" (7 (51 "f" (46 "v") (36 (7)))))))",
                            "");
       },
       NoOperation, 15, nullptr, true},
      // An event's parameter written as n maps of one number, converted for the host.
      {"event parameter converted for the host",
       [](size_t n) {
         return EditProgram(Array(n, "1") + R"( (41 "big")
             (3 "big" (2 (15 "a") "map" (7 (51 "f" (46 "v") (36 (8 "k" (15 "v"))))))))",
                            R"((2 (15 "ev") "setParamValue" (7 "p" (15 "big"))))");
       },
       NoOperation, 15, nullptr, true, true},
  };
  return rows;
}

struct Measure {
  double cpu = 0;
  double price = 0;
  long repetitions = 0;
  std::string result;
};

// What one repetition was charged: its evaluations and work units at the budgets' prices.
double Price(const APMPObjectManager& manager) {
  return static_cast<double>(manager.workDone()) * SecondsPerUnit() +
         static_cast<double>(manager.instructionCount()) * SecondsPerEvaluation();
}

// Stopping at a budget is what the budgets are for; any other error is a fault of the row.
bool StoppedByBudget(int64_t code) {
  return code == kAPMPErrorResourceLimit || code == kAPMPErrorInstructionLimit;
}

// The statements of a program text, made once in the runtime (not measured).
bool Convert(APMPRuntime& runtime, const std::string& text, std::vector<APMPRuntimeValue>* out) {
  absl::StatusOr<std::vector<APMPBRuntimeEntity>> entities = rules_testing::ParseEntities(text);
  if (!entities.ok()) return false;
  for (const APMPBRuntimeEntity& entity : *entities) {
    APMPError error;
    out->push_back(runtime.runtimeValueFromRuntimeEntity(entity, &error));
    if (error.isSet()) return false;
  }
  return true;
}

// One run: the row's operation `repetitions` times at size n, after its setup, in a fresh
// runtime. Repetitions are measured together, between two readings of the clock, except where
// the row puts something back before each; what they leave behind is collected (not measured)
// before it fills a quarter of the memory budget.
Measure RunStatements(const Row& row, size_t n, long repetitions) {
  Measure m;
  APMPRuntime runtime;
  APMPObjectManager& manager = *runtime.objectManager();
  std::vector<APMPRuntimeValue> setup, operation, restore;
  if (!Convert(runtime, row.setup(n), &setup) || !Convert(runtime, row.operation(n), &operation) ||
      (row.restore != nullptr && !Convert(runtime, row.restore(n), &restore))) {
    m.result = "does not parse";
    return m;
  }
  const auto run = [&](const std::vector<APMPRuntimeValue>& statements, APMPError* error) {
    for (const APMPRuntimeValue& statement : statements) {
      APMPEvaluateStatement(statement, runtime.globalScope(), error);
      if (error->isSet()) return;
    }
  };
  APMPError error;
  run(setup, &error);
  if (error.isSet()) {
    m.result = "setup error " + std::to_string(error.code);
    return m;
  }
  const size_t collectAt =
      std::min(manager.memoryBudget()->used() + manager.memoryBudget()->limit() / 4,
               manager.memoryBudget()->limit() / 4 * 3);
  while (m.repetitions < repetitions) {
    if (!restore.empty()) {
      manager.resetRun();
      run(restore, &error);
      if (error.isSet()) {
        m.result = "error " + std::to_string(error.code) + " putting back";
        return m;
      }
    }
    const double start = ThreadCpuSeconds();
    do {
      manager.resetRun();
      error = APMPError();
      run(operation, &error);
      m.price += Price(manager);
      ++m.repetitions;
      if (error.isSet() && !StoppedByBudget(error.code)) break;
    } while (restore.empty() && m.repetitions < repetitions &&
             manager.memoryBudget()->used() < collectAt);
    m.cpu += ThreadCpuSeconds() - start;
    if (error.isSet() && !StoppedByBudget(error.code)) {
      m.result = "error " + std::to_string(error.code);
      return m;
    }
    if (manager.memoryBudget()->used() >= collectAt) runtime.collectGarbage();
  }
  return m;
}

// The same for an event row: the program loaded by the facade, then `repetitions` events.
Measure RunEvents(const Row& row, size_t n, long repetitions) {
  Measure m;
  absl::StatusOr<APMPBProgram> program = rules_testing::ParseProgram(row.setup(n));
  if (!program.ok()) {
    m.result = "does not parse";
    return m;
  }
  APMPRuntimeLimits limits;
  if (row.fuse) {
    // Armed at every event and read as the worker reads it, with a limit no run here reaches: the
    // row measures what the fuse costs, and a busy machine cannot stop its setup.
    limits.clock = platform::Clock::system();
    limits.cpu = std::chrono::seconds(10);
  } else {
    limits.cpu = platform::Duration::zero();
  }
  APMPRulesEventEditing editing(limits);
  platform::Error error;
  if (!editing.loadProgram(*program, &error)) {
    m.result = "setup error " + std::to_string(error.code());
    return m;
  }
  const APMPEvent event("e", 1, {});
  const APMPObjectManager& manager = *editing.runtime().objectManager();
  const double start = ThreadCpuSeconds();
  for (; m.repetitions < repetitions; ++m.repetitions) {
    error = platform::Error();
    editing.handleEvent(event, &error);
    m.price += Price(manager);
    if (error.code() != 0 && !StoppedByBudget(error.code())) break;
  }
  m.cpu = ThreadCpuSeconds() - start;
  if (error.code() != 0 && !StoppedByBudget(error.code())) {
    m.result = "error " + std::to_string(error.code());
  }
  return m;
}

Measure RunOnce(const Row& row, size_t n, long repetitions) {
  return row.event ? RunEvents(row, n, repetitions) : RunStatements(row, n, repetitions);
}

bool Smoke() {
  const char* smoke = std::getenv("VELLUM_BENCH_SMOKE");
  return smoke != nullptr && std::string(smoke) == "1";
}

int MaxBits() {
  if (const char* bits = std::getenv("VELLUM_CALIBRATION_MAX_BITS")) return std::atoi(bits);
  return 18;
}

// The sizes of a row, largest first: every size, or every fourth for the smoke run.
std::vector<int> Sizes(const Row& row) {
  std::vector<int> sizes;
  for (int bits = std::min(MaxBits(), row.maxBits); bits >= 4; bits -= Smoke() ? 4 : 1) {
    sizes.push_back(bits);
  }
  return sizes;
}

std::string Ms(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
  return text;
}

// The first maker the held check found under-charging during a row (APMPSetHeldCheck), looked
// at the start of every run.
std::string& UnderCharged() {
  static std::string first;
  return first;
}
void NoteUnderCharged(const char* maker, size_t held, size_t charged) {
  if (UnderCharged().empty()) {
    UnderCharged() = std::string(maker) + " holds " + std::to_string(held) + " bytes, charged " +
                     std::to_string(charged);
  }
}

void BM_Calibration(benchmark::State& state, const Row* row) {
  UnderCharged().clear();
  const int runs = Smoke() ? 3 : 5;
  double worstRatio = 0, worstCpu = 0, worstSize = 0, mostRepetitions = 0;
  std::string broken, failed, blind;
  for (auto _ : state) {
    for (const int bits : Sizes(*row)) {
      const size_t n = size_t{1} << bits;
      // Repetitions enough for a run of about twice the floor, from what `cpu` took.
      const auto more = [](long repetitions, double cpu) {
        const double wanted =
            2 * kMinCpuSeconds / std::max(cpu, 1e-7) * static_cast<double>(repetitions);
        return std::min(kMaxRepetitions, std::max(repetitions * 2, std::min(repetitions * 1024,
                                                                            std::lround(wanted))));
      };
      // Enough for one run past the floor with room to spare...
      long repetitions = 1;
      Measure best = RunOnce(*row, n, repetitions);
      while (best.result.empty() && best.cpu < 1.5 * kMinCpuSeconds &&
             repetitions < kMaxRepetitions) {
        repetitions = more(repetitions, best.cpu);
        best = RunOnce(*row, n, repetitions);
      }
      // ...then the fastest of a few runs, which must pass the floor too: a run the machine held
      // back can make the count too small, and the runs start again with more.
      for (int attempt = 1; best.result.empty(); ++attempt) {
        for (int run = 1; run < runs && best.result.empty(); ++run) {
          Measure m = RunOnce(*row, n, repetitions);
          if (!m.result.empty() || m.cpu < best.cpu) best = m;
        }
        if (!best.result.empty() || best.cpu > kMinCpuSeconds || repetitions >= kMaxRepetitions ||
            attempt == 4) {
          break;
        }
        repetitions = more(repetitions, best.cpu);
        best = RunOnce(*row, n, repetitions);
      }
      if (!best.result.empty()) {
        broken = best.result + " at 2^" + std::to_string(bits);
        break;
      }
      mostRepetitions = std::max(mostRepetitions, static_cast<double>(best.repetitions));
      if (best.cpu <= kMinCpuSeconds) {
        if (blind.empty()) {
          blind = "no run reached " + Ms(kMinCpuSeconds) + " at 2^" + std::to_string(bits) +
                  " units (" + Ms(best.cpu) + " in " + std::to_string(best.repetitions) +
                  " repetitions)";
        }
        continue;
      }
      // A repetition charged nothing that took time is priced at one unit.
      const double ratio =
          best.cpu / std::max(best.price, static_cast<double>(best.repetitions) * SecondsPerUnit());
      if (ratio > worstRatio) {
        worstRatio = ratio;
        worstCpu = best.cpu;
        worstSize = static_cast<double>(n);
      }
      if (ratio > kMaxRatio && failed.empty()) {
        char shown[32];
        std::snprintf(shown, sizeof shown, "%.1f", ratio);
        failed = std::string(shown) + " times its price at 2^" + std::to_string(bits) + " units, " +
                 Ms(best.cpu) + " in " + std::to_string(best.repetitions) + " repetitions";
      }
    }
  }
  state.counters["worst_ratio"] = worstRatio;
  state.counters["at_size"] = worstSize;
  state.counters["cpu_ms"] = worstCpu * 1e3;
  state.counters["repetitions"] = mostRepetitions;
  if (!broken.empty()) {
    state.SkipWithError(broken.c_str());
    Failures().push_back(std::string(row->name) + ": " + broken);
    return;
  }
  if (!failed.empty()) Failures().push_back(std::string(row->name) + ": " + failed);
  if (!blind.empty()) Failures().push_back(std::string(row->name) + ": BLIND, " + blind);
  if (!UnderCharged().empty()) {
    Failures().push_back(std::string(row->name) + ": under-charged: " + UnderCharged());
  }
}

}  // namespace

int main(int argc, char** argv) {
  APMPSetHeldCheck(&NoteUnderCharged);
  return bench_support::RunRowsOnce(argc, argv, Rows(), BM_Calibration);
}
