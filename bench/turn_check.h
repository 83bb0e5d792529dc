// Every worker turn the library's scheduler runs while a benchmark program runs, judged: a turn
// past 50 ms of its thread's processor time (the promise of every worker turn) is kept with its
// block ID and the row that ran it, and in an optimised build the program ends failing with the
// list (tools/test's optimised stage runs the programs that start the library this way). A turn
// that must be long is split, never exempted here. Rows that time turns of their own (the turn log
// of an arrival) listen beside it; a row that makes an attempt again because another program's
// time can only have added to a turn forgives that attempt's turns (forgiveSince), so the check
// judges what the row judges.
#ifndef BENCH_TURN_CHECK_H_
#define BENCH_TURN_CHECK_H_

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "bench/judge_time.h"
#include "measurement/foundation/scheduler.h"

namespace bench_support {

class TurnCheck {
 public:
  static constexpr double kPromiseMilliseconds = 50;

  struct LongTurn {
    std::string blockID;
    double ms = 0;
    std::string row;  // the benchmark row that ran it (empty until the row is reported)
  };
  using Listener = std::function<void(std::string_view blockID, double ms)>;

  // The check of this process, its observer installed on first use.
  static TurnCheck& shared() {
    static TurnCheck* check = [] {
      auto* c = new TurnCheck;
      APMScheduler::setTurnObserverForTesting([c](std::string_view id, platform::Duration cpu) {
        c->observe(id, std::chrono::duration<double, std::milli>(cpu).count());
      });
      return c;
    }();
    return *check;
  }

  // Also tells `listener` of every turn (one listener; empty removes it).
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

 private:
  void observe(std::string_view id, double ms) {
    std::shared_ptr<const Listener> listener;
    {
      absl::MutexLock lock(&mu_);
      if (ms > kPromiseMilliseconds) long_.push_back({std::string(id), ms, {}});
      listener = listener_;
    }
    if (listener && *listener) (*listener)(id, ms);
  }

  absl::Mutex mu_;
  std::vector<LongTurn> long_ ABSL_GUARDED_BY(mu_);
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

// Prints the long turns; in an optimised build, 1 when there was one (else 0).
inline int ReportLongTurns() {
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
  return kJudgeTime && !turns.empty() ? 1 : 0;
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
