// Every worker turn while a benchmark program runs, judged: every item the library's worker queue
// runs, whoever queued it (the scheduler's blocks, a network reply's completion, an alarm, work
// handed to the queue itself), as the dispatch layer's item observer tells of it. An item past
// 50 ms of its thread's processor time (the promise of every worker turn) is kept with its label
// (a scheduler block's ID, or where the item was queued) and the row that ran it, and in an
// optimised build the program ends failing with the list (tools/test's optimised stage runs the
// programs that start the library this way); every label is printed at the end with its worst
// turn. A turn that must be long is split, never exempted here. Rows that time turns of their own
// (the turn log of an arrival) listen beside it; a row that makes an attempt again because another
// program's time can only have added to a turn forgives that attempt's turns (forgiveSince), so the
// check judges what the row judges.
#ifndef BENCH_TURN_CHECK_H_
#define BENCH_TURN_CHECK_H_

#include <benchmark/benchmark.h>
#include <valgrind/valgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "bench/judge_time.h"
#include "measurement/core/measurement.h"
#include "platform/dispatch/queue.h"

namespace bench_support {

class TurnCheck {
 public:
  static constexpr double kPromiseMilliseconds = 50;
  // The queue whose items are judged.
  static constexpr std::string_view kWorkerQueue = APMMeasurement::kWorkerQueueLabel;
  // The block ID of a program's own work on the worker (setting up a state, counting what an
  // arrival stored): listed, not judged, as it is no turn of the library's.
  static constexpr std::string_view kProgramsOwnWork = "bench";

  struct LongTurn {
    std::string blockID;  // the item's label
    double ms = 0;
    std::string row;  // the benchmark row that ran it (empty until the row is reported)
  };
  struct Worst {
    size_t turns = 0;
    double ms = 0;
  };
  using Listener = std::function<void(std::string_view blockID, double ms)>;

  // The check of this process, its observer installed on first use.
  static TurnCheck& shared() {
    static TurnCheck* check = [] {
      auto* c = new TurnCheck;
      platform::dispatch::setItemObserverForTesting(
          [c](const platform::dispatch::ItemRun& item) {
            c->observe(item.label, std::chrono::duration<double, std::milli>(item.cpu).count());
          },
          std::string(kWorkerQueue));
      return c;
    }();
    return *check;
  }

  // Also tells `listener` of every turn, with its label (one listener; empty removes it).
  void listen(Listener listener) {
    absl::MutexLock lock(&mu_);
    listener_ = std::make_shared<const Listener>(std::move(listener));
  }

  // How many long turns are kept now; forgiveSince(mark) drops those kept after it.
  size_t mark() {
    absl::MutexLock lock(&mu_);
    return long_.size();
  }
  void forgiveSince(size_t mark) {
    absl::MutexLock lock(&mu_);
    if (mark < long_.size()) long_.resize(mark);
  }

  // Names the turns kept since the last row reported after `row`.
  void rowReported(const std::string& row) {
    absl::MutexLock lock(&mu_);
    for (LongTurn& turn : long_) {
      if (turn.row.empty()) turn.row = row;
    }
  }

  std::vector<LongTurn> longTurns() {
    absl::MutexLock lock(&mu_);
    return long_;
  }
  // Every label seen, with its turns and the worst of them (forgiven attempts included).
  std::map<std::string, Worst, std::less<>> worstByLabel() {
    absl::MutexLock lock(&mu_);
    return worst_;
  }

 private:
  void observe(std::string_view id, double ms) {
    std::shared_ptr<const Listener> listener;
    {
      absl::MutexLock lock(&mu_);
      if (ms > kPromiseMilliseconds && id != kProgramsOwnWork) {
        long_.push_back({std::string(id), ms, {}});
      }
      auto it = worst_.find(id);
      if (it == worst_.end()) it = worst_.emplace(std::string(id), Worst{}).first;
      ++it->second.turns;
      it->second.ms = std::max(it->second.ms, ms);
      listener = listener_;
    }
    if (listener && *listener) (*listener)(id, ms);
  }

  absl::Mutex mu_;
  std::vector<LongTurn> long_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, Worst, std::less<>> worst_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<const Listener> listener_ ABSL_GUARDED_BY(mu_);
};

// The console's report, each row's long turns named after it.
class TurnCheckReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    if (!runs.empty()) TurnCheck::shared().rowReported(runs.front().benchmark_name());
  }
};

// Prints every label's worst turn, worst first, and the long turns; in an optimised build, 1 when
// there was one (else 0). Under valgrind (tools/count-instructions) a turn takes many times its
// time: the turns are listed, not judged.
inline int ReportLongTurns() {
  const std::map<std::string, TurnCheck::Worst, std::less<>> worst =
      TurnCheck::shared().worstByLabel();
  std::vector<std::pair<std::string, TurnCheck::Worst>> byWorst(worst.begin(), worst.end());
  std::sort(byWorst.begin(), byWorst.end(),
            [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
  std::printf("worker items (ms of thread CPU, the worst of every attempt):\n");
  for (const auto& [label, times] : byWorst) {
    std::printf("  %9.2f  %7zu  %s\n", times.ms, times.turns, label.c_str());
  }
  const std::vector<TurnCheck::LongTurn> turns = TurnCheck::shared().longTurns();
  for (const TurnCheck::LongTurn& turn : turns) {
    std::fprintf(stderr, "worker turn past %.0f ms of thread CPU: %s took %.1f ms (row %s)\n",
                 TurnCheck::kPromiseMilliseconds, turn.blockID.c_str(), turn.ms,
                 turn.row.empty() ? "?" : turn.row.c_str());
  }
  if (turns.empty()) {
    std::printf("every worker turn within %.0f ms of thread CPU\n",
                TurnCheck::kPromiseMilliseconds);
  }
  return kJudgeTime && !RUNNING_ON_VALGRIND && !turns.empty() ? 1 : 0;
}

// A benchmark program's main with every worker turn judged.
inline int RunBenchmarksWithTurnCheck(int argc, char** argv) {
  TurnCheck::shared();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TurnCheckReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  return ReportLongTurns();
}

}  // namespace bench_support

#endif  // BENCH_TURN_CHECK_H_
