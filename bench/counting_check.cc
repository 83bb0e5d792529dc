// The counts the benchmarks print beside their rows (bench_support::Meter), checked against calls
// whose number is known: each row makes a known sequence of system calls (getppid, futex wakes,
// processor-clock reads) a unit, in the shape a benchmark meets, and the meter must give exactly
// those per unit (within the few calls the meter's own readings make, spread over the units).
// A machine where perf_event_open counts no system calls passes with a line saying so.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/verdicts.h"

namespace {

using bench_support::Failures;
using bench_support::Meter;
using bench_support::Usage;

constexpr int kUnits = 2000;
constexpr int kParents = 3, kWakes = 5, kClocks = 7;

void KnownUnits(int units) {
  for (int i = 0; i < units; ++i) bench_support::counting::KnownCalls(kParents, kWakes, kClocks);
}

enum class Shape {
  kCallingThread,
  kThreadMadeInTheSpan,
  kExcludedOwnWork,
  kExcludedSpanEachUnit,
  kPausedSpan,
  kForkedChild
};

struct Row {
  const char* name;
  Shape shape;
};

// The span's usage per unit, in the row's shape.
Usage Measure(Shape shape) {
  Meter meter;
  switch (shape) {
    case Shape::kCallingThread:
      KnownUnits(kUnits);
      break;
    case Shape::kThreadMadeInTheSpan:
      std::thread(KnownUnits, kUnits).join();
      break;
    case Shape::kExcludedOwnWork:
      // The calling thread's own work in excludingThisThread is not the span's.
      KnownUnits(kUnits);
      meter.excludingThisThread([] {
        KnownUnits(kUnits);
        return true;
      });
      break;
    case Shape::kExcludedSpanEachUnit:
      // As a benchmark's wait after each unit: the readings that open and close each span are
      // taken away with it, so that none of their calls is left on the span's unit.
      for (int i = 0; i < kUnits; ++i) {
        KnownUnits(1);
        meter.excludingThisThread([] {
          KnownUnits(1);
          return true;
        });
      }
      break;
    case Shape::kPausedSpan:
      KnownUnits(kUnits);
      meter.pause();
      KnownUnits(kUnits);
      meter.resume();
      break;
    case Shape::kForkedChild:
      break;
  }
  return meter.used().per(kUnits);
}

// In a child of its own: the counters a fork leaves must count the child alone, not the parent,
// which makes the same calls while the child's meter runs (the two take turns through pipes).
bool CountsInAChild(std::string* found) {
  int results[2], started[2], parentDone[2];
  if (pipe(results) != 0 || pipe(started) != 0 || pipe(parentDone) != 0) return false;
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) return false;
  char token = 0;
  if (pid == 0) {
    Meter meter;
    bool ok = write(started[1], &token, 1) == 1 && read(parentDone[0], &token, 1) == 1;
    KnownUnits(kUnits);
    const Usage each = meter.used().per(kUnits);
    ok = ok && write(results[1], &each, sizeof(each)) == sizeof(each);
    _exit(ok ? 0 : 1);
  }
  bool ok = read(started[0], &token, 1) == 1;
  KnownUnits(kUnits);
  ok = ok && write(parentDone[1], &token, 1) == 1;
  Usage each;
  ok = ok && read(results[0], &each, sizeof(each)) == sizeof(each);
  for (int fd : {results[0], results[1], started[0], started[1], parentDone[0], parentDone[1]}) {
    close(fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ok || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  *found = std::to_string(each.counts[bench_support::kSyscalls]);
  return std::fabs(each.counts[bench_support::kSyscalls] - (kParents + kWakes + kClocks)) < 0.05 &&
         std::fabs(each.counts[bench_support::kFutexCalls] - kWakes) < 0.05 &&
         std::fabs(each.counts[bench_support::kClockCalls] - kClocks) < 0.05;
}

void BM_Counting(benchmark::State& state, const Row* row) {
  const bench_support::counting::Counters& counters = bench_support::counting::ProcessCounters();
  for (auto _ : state) {
    if (!counters.has(bench_support::kSyscalls) || !counters.has(bench_support::kFutexCalls) ||
        !counters.has(bench_support::kClockCalls)) {
      std::printf("%s: system calls are not counted here (%s)\n", row->name,
                  bench_support::CountingDescription().c_str());
      continue;
    }
    if (row->shape == Shape::kForkedChild) {
      std::string found;
      if (!CountsInAChild(&found)) {
        Failures().push_back(std::string(row->name) + ": the child counted " + found +
                             " system calls a unit, not " +
                             std::to_string(kParents + kWakes + kClocks));
      }
      continue;
    }
    const Usage each = Measure(row->shape);
    const double expected[] = {kParents + kWakes + kClocks, kWakes, kClocks};
    for (int k = 0; k < 3; ++k) {
      state.counters[bench_support::kCountNames[k]] = each.counts[k];
      if (std::fabs(each.counts[k] - expected[k]) >= 0.05) {
        Failures().push_back(std::string(row->name) + ": " + bench_support::kCountNames[k] + " " +
                             std::to_string(each.counts[k]) + " a unit, not " +
                             std::to_string(expected[k]));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<Row> rows = {
      {"calling_thread", Shape::kCallingThread},
      {"thread_made_in_the_span", Shape::kThreadMadeInTheSpan},
      {"own_work_excluded", Shape::kExcludedOwnWork},
      {"own_work_excluded_after_each_unit", Shape::kExcludedSpanEachUnit},
      {"paused_span", Shape::kPausedSpan},
      {"forked_child", Shape::kForkedChild},
  };
  return bench_support::RunRowsOnce(argc, argv, rows, BM_Counting);
}
