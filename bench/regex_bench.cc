// What the regular-expression layer lets served patterns cost, in thread processor time (the
// CPU column): the worst patterns within the length and compile-cost caps, back-reference
// patterns and many tiny matches under a pass's default budget (1,000 steps), and the rows the
// unit prices in platform/text/regex.h are sized by (ns per unit). Counters: the units charged
// (compile cost, or what the pass's budget used) and the CPU time per unit they stand for.
// VELLUM_BENCH_SMOKE=1 keeps the texts short and skips the slowest compile rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/text/regex.h"

namespace {

using platform::text::kMaxRegexPatternLength;
using platform::text::Regex;
using platform::text::RegexOptions;
using platform::text::RegexWorkBudget;
using platform::text::RegexWorkUnits;

bool Smoke() {
  const char* smoke = std::getenv("VELLUM_BENCH_SMOKE");
  return smoke != nullptr && std::string(smoke) == "1";
}

std::string Repeated(const std::string& part, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += part;
  return out;
}

// Fills a pattern up to the length cap with `part`, after `head`.
std::string UpToCap(const std::string& head, const std::string& part) {
  std::string out = head;
  while (out.size() + part.size() <= kMaxRegexPatternLength) {
    out += part;
  }
  return out;
}

// Sets "units" and "ns_per_unit" from the CPU time the iterations took.
void PerUnit(benchmark::State& state, double units) {
  state.counters["units"] = units;
  // The inverse of a rate is CPU seconds per (units * 1e-9), that is ns per unit.
  state.counters["ns_per_unit"] = benchmark::Counter(
      units * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// `head` and as many copies of `part` as fit under the compile-cost cap (and the length cap).
std::string UpToCost(const std::string& part, const std::string& head = "",
                     bool case_insensitive = false) {
  RegexOptions options;
  options.case_insensitive = case_insensitive;
  std::string out = head;
  while (out.size() + part.size() <= kMaxRegexPatternLength &&
         Regex::compileCostOf(out + part, options) <= platform::text::kMaxRegexCompileUnits) {
    out += part;
  }
  return out;
}

struct CompileCase {
  const char* name;
  std::string pattern;
  bool case_insensitive;
};

std::vector<CompileCase> CompileCases() {
  const std::string full = "[\\x{0}-\\x{10FFFF}]";
  return {
      {"PlainBytesAtLengthCap", std::string(kMaxRegexPatternLength, 'a'), true},
      {"SmallSetsAtLengthCap_ci", UpToCap("", "[a-z0-9_]"), true},
      {"WideSmallSetsAtLengthCap_ci", UpToCost("[\\x{1000}-\\x{1FFF}]", "", true), true},
      {"ClassEscapesAtLengthCap_ci", UpToCap("", "\\w\\S"), true},
      {"OneFullRangeSetAndSmallSets_ci", UpToCost("[a-z]", full, true), true},
      {"OneAnyPropertyAndSmallSets_ci", UpToCost("[a-z]", "\\p{Any}", true), true},
      {"PropertiesAtCostCap_Age", UpToCost("\\p{Age=3.0}"), false},
      {"PropertiesAtCostCap_Intersection", UpToCost("[\\p{L}&&\\p{Lu}]"), false},
      {"PropertiesAtCostCap_L", UpToCost("\\p{L}"), false},
      {"PropertiesAtCostCap_Script", UpToCost("\\p{Script=Latin}"), false},
      {"PropertiesAtCostCap_NotL", UpToCost("[[:^L:]]"), false},
      // Each construct class at the cost cap with and without case: a property written as a set
      // at the top of the pattern, nested sets closed level by level, complemented nested sets.
      {"TopLevelPropertySets_Any_ci", UpToCost("[:Any:]", "", true), true},
      {"TopLevelPropertySets_Any", UpToCost("[:Any:]"), false},
      {"TopLevelPropertySets_L_ci", UpToCost("[:L:]", "", true), true},
      {"TopLevelPropertySets_Age", UpToCost("[:Age=15.0:]"), false},
      {"PropertiesAtCostCap_LineBreak", UpToCost("\\p{lb=AL}"), false},
      {"PropertiesAtCostCap_Ccc_ci", UpToCost("\\p{ccc=0}", "", true), true},
      {"NestedSetsAtCostCap_ci", UpToCost("[[a-z][0-9]]", "", true), true},
      {"ComplementedNestedSetAndSmallSets_ci", UpToCost("[a-z]", "[[^a]]", true), true},
      {"NamedCharactersAtCostCap_ci", UpToCost("\\N{LATIN SMALL LETTER A}", "", true), true},
      // Names near the end of ICU's table, which it searches for each.
      {"SlowNamedCharactersAtCostCap", UpToCost("\\N{TAG TILDE}"), false},
      {"SlowNamedCharactersInSetsAtCostCap", UpToCost("[\\N{CANCEL TAG}]"), false},
      {"NestedGroupsAtLengthCap", UpToCap("", "((((((((((a))))))))))"), false},
      {"CountedLoopsAtLengthCap", UpToCap("", "(a{1,1000}){1,1000}"), false},
  };
}

void BM_CompileWorst(benchmark::State& state, const CompileCase& c) {
  RegexOptions options;
  options.case_insensitive = c.case_insensitive;
  const int64_t cost = Regex::compileCostOf(c.pattern, options);
  for (auto _ : state) {
    absl::StatusOr<Regex> regex = Regex::compile(c.pattern, options);
    if (!regex.ok()) {
      state.SkipWithError(std::string(regex.status().message()).c_str());
      break;
    }
    benchmark::DoNotOptimize(regex);
  }
  state.counters["bytes"] = static_cast<double>(c.pattern.size());
  PerUnit(state, static_cast<double>(cost));
}

// One pass under the default budget: `matches` matches of `pattern` over `text` (the
// interpreter's calls have no step limit of their own; a pass's filters have the default).
void BM_Pass(benchmark::State& state, std::string pattern, std::string text, int matches,
             int32_t step_limit) {
  RegexOptions options;
  options.step_limit = step_limit;
  const Regex regex = Regex::compile(pattern, options).value();
  int64_t units = 0;
  int64_t run = 0;
  for (auto _ : state) {
    RegexWorkBudget pass(1000);
    for (int i = 0; i < matches; ++i) benchmark::DoNotOptimize(regex.search(text));
    units = pass.unitsUsed();
    run = pass.operationsRun();
  }
  state.counters["matches_run"] = static_cast<double>(run);
  PerUnit(state, static_cast<double>(units));
}

// Calibration: one match under an ample budget; `units` is what the layer charged for it.
void BM_Calibrate(benchmark::State& state, std::string pattern, std::string text) {
  RegexOptions options;
  options.step_limit = 0;
  const Regex regex = Regex::compile(pattern, options).value();
  int64_t units = 0;
  for (auto _ : state) {
    RegexWorkBudget ample(RegexWorkUnits{int64_t{1} << 50});
    benchmark::DoNotOptimize(regex.search(text));
    units = ample.unitsUsed();
  }
  PerUnit(state, static_cast<double>(units));
}

}  // namespace

int main(int argc, char** argv) {
  const bool smoke = Smoke();
  static const std::vector<CompileCase> compiles = CompileCases();
  for (const CompileCase& c : compiles) {
    if (smoke &&
        (c.pattern.find("\\p") != std::string::npos || c.pattern.find("[:") != std::string::npos)) {
      continue;
    }
    benchmark::RegisterBenchmark((std::string("BM_Compile_") + c.name).c_str(), BM_CompileWorst, c)
        ->Unit(benchmark::kMicrosecond);
  }
  const size_t run = smoke ? 4096 : 65536;
  benchmark::RegisterBenchmark("BM_Pass_BackRefLongRun", BM_Pass, "(a+)\\1b", std::string(run, 'a'),
                               1, 0)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Pass_BackRef1000", BM_Pass, "(a+)\\1b", std::string(1000, 'a'),
                               1, 0)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Pass_BackRefRepeatedValue", BM_Pass, "(.*)\\1\\1Z",
                               Repeated("ab", 250), 20, 1000)
      ->Unit(benchmark::kMillisecond);
  // An atomic group over a set before what the text never holds: about one counted step a start,
  // each start scanning the rest of the text.
  benchmark::RegisterBenchmark("BM_Pass_AtomicScanLongText", BM_Pass, "(?>[^x]*)x",
                               std::string(run, 'a'), 1, 1000)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Pass_TinyMatches", BM_Pass, "b", "abc", 25000, 1000)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Pass_TinyWordMatches", BM_Pass, "\\bb\\w*", "aa ab bc", 25000,
                               1000)
      ->Unit(benchmark::kMillisecond);
  // The unit prices: a backtracking state (ICU's step is 10,000), a scan with no state saved, a
  // scan that saves states at each start, word boundaries, and the fixed cost of a match.
  benchmark::RegisterBenchmark("BM_Calibrate_Steps", BM_Calibrate, "^(a+)+$",
                               std::string(18, 'a') + "!");
  const std::string long_text(smoke ? 4096 : 65536, 'a');
  benchmark::RegisterBenchmark("BM_Calibrate_ScanLiteral", BM_Calibrate, "zq", long_text);
  benchmark::RegisterBenchmark("BM_Calibrate_ScanGroup_ci", BM_Calibrate, "(?i)(a)x", long_text);
  benchmark::RegisterBenchmark("BM_Calibrate_ScanWordBoundary", BM_Calibrate, "\\b\\w+x",
                               long_text);
  benchmark::RegisterBenchmark("BM_Calibrate_TinyMatch", BM_Calibrate, "b", "abc");
  // A start's scan that a group drops, at 8 KiB.
  benchmark::RegisterBenchmark("BM_Calibrate_AtomicScan", BM_Calibrate, "(?>[^x]*)x",
                               std::string(smoke ? 4096 : 8192, 'a'))
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
