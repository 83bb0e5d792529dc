// The event-editing interpreter's price check. Each row runs one native method or statement kind
// over generated receivers and arguments of growing size (2^4 units up to 2^18, or 2^14 for the
// smoke run) in the shapes that cost it most: a needle that matches but for its last unit, long
// strings of one length, holes, repeated units. Each run is measured on the thread's processor
// time, against what the run was charged: its evaluations and its work units, each at the price
// the runtime's budgets are sized by (the fuse's time over the budget: about 50 ns an evaluation
// and 1.7 ns a unit). A row's ratio is the measured time over that price; the check fails where a
// ratio passes kMaxRatio on a run that took more than kMinCpuSeconds (shorter runs are noise);
// the worst ratio shown is over runs of a millisecond or more.
//
// Each size is run a few times, each from a fresh runtime after the row's setup (not measured),
// and the fastest counts: a busy machine only makes runs slower, so the minimum is the one least
// disturbed. The allocator is left as the library leaves it.
//
// Exit code 1 when a row fails in an optimised build (a Debug build prints the table only).
// VELLUM_BENCH_SMOKE=1: sizes up to 2^14 and three runs each; VELLUM_CALIBRATION_MAX_BITS sets
// the largest size.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "measurement/rules/runtime.h"
#include "measurement/rules/testing/program_text.h"

namespace {

constexpr double kMaxRatio = 10;
constexpr double kMinCpuSeconds = 0.005;
constexpr double kShownCpuSeconds = 0.001;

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

struct Row {
  const char* name;
  std::string (*setup)(size_t n);
  std::string (*operation)(size_t n);
  int maxBits = 18;  // past it the setup alone passes a budget
};

std::string NoSetup(size_t) { return ""; }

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
       [](size_t) { return std::string(R"((2 (15 "a") "push" (15 "a")))"); }, 17},
      {"array.unshift itself", [](size_t n) { return Array(n, "1"); },
       [](size_t) { return std::string(R"((2 (15 "a") "unshift" (15 "a")))"); }, 17},
      {"array.shift", [](size_t n) { return Array(n, "1"); },
       [](size_t) { return std::string(R"((2 (15 "a") "shift" (7)))"); }},
      {"array.pop", [](size_t n) { return Array(n, "1"); },
       [](size_t) { return std::string(R"((2 (15 "a") "pop" (7)))"); }},
      {"array.reverse", [](size_t n) { return Array(n, "1"); },
       [](size_t) { return std::string(R"((2 (15 "a") "reverse" (7)))"); }},
      {"array.slice", [](size_t n) { return Array(n, "1"); },
       [](size_t) { return std::string(R"((2 (15 "a") "slice" (7 1)))"); }},
      {"array.splice", [](size_t n) { return Array(n, "1"); },
       [](size_t) { return std::string(R"((2 (15 "a") "splice" (7 0 1 2 3)))"); }},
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
      {"array length grown", [](size_t) { return std::string(R"((41 "h") (3 "h" (7)) )"); },
       [](size_t n) { return R"((43 (15 "h") "length" )" + Num(n) + ")"; }},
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
      {"long block run", NoSetup, [](size_t n) { return "(5 (46" + Repeated(" 1", n) + "))"; }, 16},
  };
  return rows;
}

struct Measure {
  double cpu = 0;
  double price = 0;
  std::string result;
};

// One run of the row's operation at size n, after its setup, in a fresh runtime.
Measure RunOnce(const Row& row, size_t n) {
  Measure m;
  absl::StatusOr<std::vector<APMPBRuntimeEntity>> setup =
      rules_testing::ParseEntities(row.setup(n));
  absl::StatusOr<std::vector<APMPBRuntimeEntity>> operation =
      rules_testing::ParseEntities(row.operation(n));
  if (!setup.ok() || !operation.ok()) {
    m.result = "does not parse";
    return m;
  }
  APMPRuntime runtime;
  APMPError error;
  runtime.executeStatements(*setup, &error);
  if (error.isSet()) {
    m.result = "setup error " + std::to_string(error.code);
    return m;
  }
  runtime.objectManager()->resetRun();
  const double start = ThreadCpuSeconds();
  runtime.executeStatements(*operation, &error);
  m.cpu = ThreadCpuSeconds() - start;
  m.price = static_cast<double>(runtime.objectManager()->workDone()) * SecondsPerUnit() +
            static_cast<double>(runtime.getInstructionCount()) * SecondsPerEvaluation();
  // Stopping at a budget is what the budgets are for; any other error is a fault of the row.
  if (error.isSet() && error.code != kAPMPErrorResourceLimit &&
      error.code != kAPMPErrorInstructionLimit) {
    m.result = "error " + std::to_string(error.code);
  }
  runtime.collectGarbage();
  return m;
}

bool Smoke() {
  const char* smoke = std::getenv("VELLUM_BENCH_SMOKE");
  return smoke != nullptr && std::string(smoke) == "1";
}

int MaxBits() {
  if (const char* bits = std::getenv("VELLUM_CALIBRATION_MAX_BITS")) return std::atoi(bits);
  return Smoke() ? 14 : 18;
}

std::vector<std::string>& Failures() {
  static std::vector<std::string> failures;
  return failures;
}

void BM_Calibration(benchmark::State& state, const Row* row) {
  const int runs = Smoke() ? 3 : 5;
  double worstRatio = 0, worstCpu = 0, worstSize = 0;
  std::string broken, failed;
  for (auto _ : state) {
    for (int bits = 4; bits <= std::min(MaxBits(), row->maxBits); ++bits) {
      const size_t n = size_t{1} << bits;
      Measure best;
      for (int run = 0; run < runs && broken.empty(); ++run) {
        Measure m = RunOnce(*row, n);
        if (!m.result.empty()) broken = m.result + " at 2^" + std::to_string(bits);
        if (run == 0 || m.cpu < best.cpu) best = m;
      }
      if (!broken.empty()) break;
      // A run charged nothing that took time is priced at one unit.
      const double ratio = best.cpu / std::max(best.price, SecondsPerUnit());
      // Shown from a millisecond; deciding from kMinCpuSeconds.
      if (best.cpu > kShownCpuSeconds && ratio > worstRatio) {
        worstRatio = ratio;
        worstCpu = best.cpu;
        worstSize = static_cast<double>(n);
      }
      if (best.cpu > kMinCpuSeconds && ratio > kMaxRatio && failed.empty()) {
        failed = std::to_string(ratio) + " times its price at 2^" + std::to_string(bits) +
                 " units, " + std::to_string(best.cpu * 1e3) + " ms";
      }
    }
  }
  state.counters["worst_ratio"] = worstRatio;
  state.counters["at_size"] = worstSize;
  state.counters["cpu_ms"] = worstCpu * 1e3;
  if (!broken.empty()) {
    state.SkipWithError(broken.c_str());
    Failures().push_back(std::string(row->name) + ": " + broken);
  } else if (!failed.empty()) {
    Failures().push_back(std::string(row->name) + ": " + failed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const Row& row : Rows()) {
    benchmark::RegisterBenchmark(row.name, BM_Calibration, &row)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
#ifdef NDEBUG
  for (const std::string& failure : Failures()) {
    std::fprintf(stderr, "FAILED %s\n", failure.c_str());
  }
  return Failures().empty() ? 0 : 1;
#else
  // Without optimisation the ratios say nothing: the table only.
  for (const std::string& failure : Failures()) {
    std::fprintf(stderr, "not decided (unoptimised build): %s\n", failure.c_str());
  }
  return 0;
#endif
}
