// Fetched configurations generated from the configuration message's schema
// (message_runtime/testing/filled_replies.h): for every repeated or text field at any depth,
// the reply that fills it as far as the library's first read takes it (within the reply's cap, its
// settings' decode limits, and each audience's own), alone beside the app's ID ("alone") and beside
// an honest 100 x 10 x 25 configuration ("beside_honest"), and the reply one unit past it, which
// the first read refuses ("/past"; none where that one is past the reply's cap). A field added to
// the message has its rows here with no other change. Each reply is handed to a started library's
// fetch completion on the worker queue as the network hands it, on the real threaded runtime; every
// worker turn until the arrival ends is timed by the program's turn check (bench/turn_check.h; the
// completion itself here), which also fails the program on any turn past 50 ms, named with its
// row. The store holds no queued events when a reply arrives (the upload the fetch's end starts has
// nothing to send): the states an arrival meets besides (queued events, stored rows, the kept heap,
// the next start) are audience_bench's.
//
// Goals (judged in an optimised build; a row past one ends with an error): every worker turn at
// most 50 ms of thread CPU, named by its block ID when past it; the peak of the heap an arrival
// adds (this program counts every block malloc hands out and takes back, on every thread:
// bench/counted_heap.h) at most 8 MiB (measurement/core/notes/arrival.md), and beside the honest
// configuration at most that and what the honest configuration adds alone (measured once, the
// lowest of three). The resident set's added peak is given beside it, not judged: it also holds the
// allocator's arenas and pages not yet taken back. Each row's arrival is the best of at most three
// when its first is past a goal (another program's time can only add to a turn); so is the next
// launch on the stored result (a new library started on the same files, the stored configuration
// read and parsed in its start's turns), every turn of which is held to 50 ms too. Counters: the
// reply's size and fill, the arrival's turns, the slowest turn, the added peak, the next start's
// slowest turn (named in the label) and the heap the new library holds at its peak.
//
// "honest/<shape>" rows hand the honest configurations at raised audience limits beside their
// settings (500 x 20 x 3, 500 x 56 x 1, 500 x 21 x 3, 100 x 100 x 3, 1 x 100 x 250; and 500 x 22
// x 3, the first past what audiences may hold, refused whole at the first step), and give what
// they leave: the stored filter rows, the codes logged, and a digest of the settings in force.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "bench/audience_limits.h"
#include "bench/counted_heap.h"
#include "bench/judge_time.h"
#include "bench/logged_codes.h"
#include "bench/measurement_start.h"
#include "bench/peak_memory.h"
#include "bench/scratch_container.h"
#include "bench/turn_check.h"
#include "measurement/core/measurement.h"
#include "measurement/data/audience.h"
#include "measurement/data/audience_test_util.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/scheduler.h"
#include "measurement/foundation/user_defaults.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/remote_config.h"
#include "message_runtime/testing/filled_replies.h"
#include "testing/bytes.h"

namespace {

using bench_support::kJudgeTime;

constexpr double kPromiseMilliseconds = 50;
constexpr double kAddedPeakBoundMiB = 8;
constexpr char kAppID[] = "1:1024:ios:cafe";

double threadCpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::string appIDField() { return testing_support::delimitedBytes(2, kAppID); }

std::string audiencesField(const std::vector<APMPBAudience>& audiences) {
  std::string out;
  for (const APMPBAudience& one : audiences) {
    out += testing_support::delimitedBytes(6, one.protoBuffer().value_or(""));
  }
  return out;
}

// Whether the library's first read of a fetched configuration takes `reply`: within the reply's
// cap, its settings decoded within their limits, and each audience from `from` on (those the
// generator wrote) decoded within an audience's own.
bool takenByTheFirstRead(std::string_view reply, size_t from) {
  if (reply.size() > kAPMConfigurationMaxReplyBytes) return false;
  absl::StatusOr<APMConfigurationReply> read = APMSplitMeasurementConfig(reply);
  if (!read.ok()) return false;
  for (std::string_view audience : read->audiences) {
    if (audience.data() < reply.data() + from) continue;
    if (!APMPBAudience::initWithBuffer(audience, kAPMAudienceDecodeLimits)) return false;
  }
  return true;
}

struct Row {
  std::string name;
  std::string body;
  size_t units = 0;
  bool besideHonest = false;
};

// The honest configuration the "beside_honest" rows carry, alone beside the app's ID.
std::string HonestBeside() {
  return appIDField() + audiencesField(audience_test::purchaseFilters(100, 10, 25));
}

// The generated rows: every fillable field, alone and beside the honest configuration.
const std::vector<Row>& GeneratedRows() {
  static const auto* rows = [] {
    auto* out = new std::vector<Row>;
    const std::string alone = appIDField();
    const std::string beside = HonestBeside();
    for (const auto& [prefix, label] :
         {std::pair{&alone, "alone"}, std::pair{&beside, "beside_honest"}}) {
      const size_t from = prefix->size();
      for (measurement_messages_testing::GeneratedReply& reply :
           measurement_messages_testing::GenerateFilledReplies(
               APMPBMeasurementConfig::classSchema(), *prefix, kAPMConfigurationMaxReplyBytes,
               [from](std::string_view body) { return takenByTheFirstRead(body, from); })) {
        const bool besideHonest = prefix == &beside;
        out->push_back({absl::StrCat(reply.name, "/", label), std::move(reply.bytes), reply.units,
                        besideHonest});
        if (!reply.pastBytes.empty()) {
          out->push_back({absl::StrCat(reply.name, "/", label, "/past"), std::move(reply.pastBytes),
                          reply.units + 1, besideHonest});
        }
      }
    }
    return out;
  }();
  return *rows;
}

// The worker turns the library's scheduler runs, with their block IDs.
class TurnLog {
 public:
  struct Turn {
    std::string blockID;
    double ms = 0;
    // The heap's highest point since the arrival began, as this turn ended (MiB above the start):
    // the turn that raised it is where the arrival's peak is.
    double heapPeakMiB = 0;
  };
  void add(std::string_view blockID, double ms) {
    const double peak = bench_support::HeapPeakAboveMiB(heapBase_.load());
    absl::MutexLock lock(&mu_);
    turns_.push_back({std::string(blockID), ms, peak});
  }
  void setHeapBase(int64_t base) { heapBase_.store(base); }
  std::vector<Turn> take() {
    absl::MutexLock lock(&mu_);
    return std::exchange(turns_, {});
  }

 private:
  absl::Mutex mu_;
  std::vector<Turn> turns_ ABSL_GUARDED_BY(mu_);
  std::atomic<int64_t> heapBase_{0};
};

struct Library {
  std::unique_ptr<bench_support::ScratchContainer> scratch;
  TurnLog turns;
  bench_support::LoggedCodes codes;
  std::shared_ptr<APMMeasurement> controller;
  std::string error;
};

Library& SharedLibrary() {
  static Library* library = [] {
    auto* l = new Library;
    APMMonitor::setShared(nullptr);
    APMUserDefaults::resetSharedUserDefaults();
    l->scratch = std::make_unique<bench_support::ScratchContainer>("config-reply-bench");
    bench_support::TurnCheck::shared().listen(
        [l](std::string_view id, double ms) { l->turns.add(id, ms); });
    l->controller = bench_support::startMeasurementLibrary(kAppID, l->error);
    if (l->controller) l->codes.listenTo(APMMonitor::shared());
    return l;
  }();
  return *library;
}

// One arrival as the fetch runs it: the reply handed to the completion on the worker queue, then
// every turn until the fetch is over.
struct Arrival {
  std::vector<TurnLog::Turn> turns;  // the completion first
  double addedPeakMiB = 0;           // the heap's
  double addedResidentPeakMiB = 0;
  bool ended = false;
  // The turn in which the heap reached its highest point.
  std::string peakTurn() const {
    std::string turn = "networkRemoteConfigFetchCompletionHandler";
    double peak = 0;
    for (const TurnLog::Turn& t : turns) {
      if (t.heapPeakMiB > peak + 1e-9) {
        peak = t.heapPeakMiB;
        turn = t.blockID;
      }
    }
    return turn;
  }
  const TurnLog::Turn& slowest() const {
    return *std::max_element(turns.begin(), turns.end(),
                             [](const auto& a, const auto& b) { return a.ms < b.ms; });
  }
};

bool settle(APMMeasurement& controller) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (controller.isNetworkRequestPending()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

Arrival Arrive(Library& library, const std::string& body) {
  APMMeasurement& controller = *library.controller;
  Arrival arrival;
  if (!settle(controller)) return arrival;
  // From a store without queued events: the upload the fetch's end starts has nothing to send.
  controller.scheduler().dispatchSyncOnWorkerQueueBlockID("bench", [&] {
    for (const char* table : {"raw_events", "queue"}) {
      controller.database()->store()->executeSQL(absl::StrCat("DELETE FROM ", table), nullptr);
    }
  });
  library.turns.take();
  library.codes.take();
  VUZHTTPResponse response;
  response.statusCode = 200;
  std::atomic<bool> handed{false};
  double completion = 0;
  // What the arrival adds to the resident set at its peak: freed heap of earlier rows handed back
  // first, so that it cannot hide in it.
  malloc_trim(0);
  const bool peakReset = bench_support::ResetResidentPeak();
  const long residentBefore = bench_support::StatusKiB("VmRSS:");
  const int64_t heapBefore = bench_support::RestartHeapPeak();
  library.turns.setHeapBase(heapBefore);
  controller.scheduler().workerQueue()->async([&] {
    const double start = threadCpuMilliseconds();
    controller.networkRemoteConfigFetchCompletionHandler(response, body, absl::OkStatus());
    completion = threadCpuMilliseconds() - start;
    handed = true;
  });
  while (!handed) std::this_thread::yield();
  if (!settle(controller)) return arrival;
  // The last turn has cleared the pending flag but may still be running: a turn after it ends
  // once it has, its time logged.
  controller.scheduler().dispatchSyncOnWorkerQueueBlockID("bench", [] {});
  arrival.addedPeakMiB = bench_support::HeapPeakAboveMiB(heapBefore);
  if (peakReset) {
    arrival.addedResidentPeakMiB =
        static_cast<double>(bench_support::StatusKiB("VmHWM:") - residentBefore) / 1024.0;
  }
  arrival.turns.push_back({"networkRemoteConfigFetchCompletionHandler", completion, 0});
  for (TurnLog::Turn& turn : library.turns.take()) {
    if (turn.blockID != "bench") arrival.turns.push_back(std::move(turn));
  }
  arrival.ended = true;
  return arrival;
}

// How far past its goals an arrival is (above 1 when past one), its heap judged against `bound`.
double pastGoals(const Arrival& arrival, double bound) {
  return std::max(arrival.slowest().ms / kPromiseMilliseconds, arrival.addedPeakMiB / bound);
}

// What the honest configuration adds alone, at its peak (its lowest of three arrivals): a row
// beside it holds both, so its bound is the reply's 8 MiB and this.
double HonestBesidePeakMiB(Library& library) {
  static const double peak = [&] {
    double lowest = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
      const Arrival arrival = Arrive(library, HonestBeside());
      if (arrival.ended && (lowest < 0 || arrival.addedPeakMiB < lowest)) {
        lowest = arrival.addedPeakMiB;
      }
    }
    return std::max(0.0, lowest);
  }();
  return peak;
}

void BM_FilledReply(benchmark::State& state, const Row* row) {
  Library& library = SharedLibrary();
  if (!library.controller) {
    state.SkipWithError(library.error.c_str());
    return;
  }
  const double bound =
      kAddedPeakBoundMiB + (row->besideHonest ? HonestBesidePeakMiB(library) : 0.0);
  Arrival best;
  for (auto _ : state) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const size_t longTurnsBefore = bench_support::TurnCheck::shared().mark();
      Arrival made = Arrive(library, row->body);
      if (!made.ended) {
        state.SkipWithError("the arrival did not end");
        return;
      }
      if (attempt == 0 || pastGoals(made, bound) < pastGoals(best, bound)) best = std::move(made);
      if (pastGoals(best, bound) <= 1) break;
      // Made again: this attempt's long turns are judged by the best attempt's.
      if (attempt < 2) bench_support::TurnCheck::shared().forgiveSince(longTurnsBefore);
    }
  }
  // The next launch on the stored result: the library ends and a new one starts on the same files
  // (bench/measurement_start.h), the stored configuration read and parsed in the turns of its
  // start; every turn until the start is over is judged (the slowest given, the best of up to three
  // launches when the first is past the promise), with the heap the new library holds at its peak.
  double nextStart = 0;
  std::string nextStartBlock;
  double nextStartPeak = 0;
  size_t nextStartLongTurns = 0;
  for (int attempt = 0; attempt < 3 && (attempt == 0 || nextStart > kPromiseMilliseconds);
       ++attempt) {
    // A launch made again forgives the turns of the one before (the best is judged).
    if (attempt > 0) bench_support::TurnCheck::shared().forgiveSince(nextStartLongTurns);
    nextStartLongTurns = bench_support::TurnCheck::shared().mark();
    if (!settle(*library.controller)) {
      state.SkipWithError("the arrival's fetch did not end before the next start");
      return;
    }
    library.turns.take();
    const int64_t heapBefore = bench_support::RestartHeapPeak();
    library.controller =
        bench_support::restartMeasurementLibrary(library.controller, kAppID, library.error);
    if (!library.controller) {
      state.SkipWithError(library.error.c_str());
      return;
    }
    // The start's last turn may still be running as the controller reads started: a turn after it
    // ends once it has, its time logged.
    library.controller->scheduler().dispatchSyncOnWorkerQueueBlockID("bench", [] {});
    double took = 0;
    std::string block;
    for (const TurnLog::Turn& turn : library.turns.take()) {
      if (turn.blockID != "bench" && turn.ms > took) {
        took = turn.ms;
        block = turn.blockID;
      }
    }
    if (attempt == 0 || took < nextStart) {
      nextStart = took;
      nextStartBlock = block;
      nextStartPeak = bench_support::HeapPeakAboveMiB(heapBefore);
    }
  }
  state.counters["next_start_ms"] = nextStart;
  state.counters["next_start_peak_MiB"] = nextStartPeak;
  const TurnLog::Turn& slowest = best.slowest();
  state.counters["reply_MB"] = static_cast<double>(row->body.size()) / 1e6;
  state.counters["units"] = static_cast<double>(row->units);
  state.counters["turns"] = static_cast<double>(best.turns.size());
  state.counters["slowest_turn_ms"] = slowest.ms;
  state.counters["added_peak_MiB"] = best.addedPeakMiB;
  state.counters["added_resident_MiB"] = best.addedResidentPeakMiB;
  state.SetLabel(absl::StrCat(slowest.blockID, " next start ", nextStartBlock));
  if (kJudgeTime && slowest.ms > kPromiseMilliseconds) {
    const std::string why = absl::StrCat("the worker turn ", slowest.blockID, " took ", slowest.ms,
                                         " ms of CPU, more than 50");
    state.SkipWithError(why.c_str());
  } else if (kJudgeTime && nextStart > kPromiseMilliseconds) {
    const std::string why = absl::StrCat("the next start's turn ", nextStartBlock, " took ",
                                         nextStart, " ms of CPU, more than 50");
    state.SkipWithError(why.c_str());
  } else if (kJudgeTime && best.addedPeakMiB > bound) {
    const std::string why =
        absl::StrCat("the arrival added ", best.addedPeakMiB, " MiB of heap at its peak (in ",
                     best.peakTurn(), "), more than ", bound);
    state.SkipWithError(why.c_str());
  }
}

// The honest configurations at raised limits, beside their settings, and the first past what a
// configuration's audiences may hold (refused whole at the first step, from their bytes).
struct HonestShape {
  const char* name;
  int audiences, filters, parameters;
  bool refused = false;
};
constexpr HonestShape kHonestShapes[] = {
    {"500x20x3", 500, 20, 3},   {"500x56x1", 500, 56, 1},   {"500x21x3", 500, 21, 3},
    {"100x100x3", 100, 100, 3}, {"1x100x250", 1, 100, 250}, {"500x22x3", 500, 22, 3, true},
};
// The most a refused configuration's first step may take, in ms of thread CPU: its audiences are
// weighed from their bytes, before any is decoded.
constexpr double kRefusalMilliseconds = 1;

std::string HonestBody(const HonestShape& shape) {
  APMPBMeasurementConfig config;
  APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, kAppID);
  APMPBMessageSetArray(config, APMPBMeasurementConfig::kSettings,
                       bench_support::RaisedAudienceLimitSettings());
  return config.protoBuffer().value_or("") + audiencesField(audience_test::purchaseFilters(
                                                 shape.audiences, shape.filters, shape.parameters));
}

// A stable digest of text (FNV-1a, 32 bits, exact in a double counter).
double Digest(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
  return static_cast<double>(hash);
}

void BM_Honest(benchmark::State& state, const HonestShape* shape) {
  Library& library = SharedLibrary();
  if (!library.controller) {
    state.SkipWithError(library.error.c_str());
    return;
  }
  APMMeasurement& controller = *library.controller;
  const std::string body = HonestBody(*shape);
  Arrival arrival;
  std::set<int64_t> codes;
  for (auto _ : state) {
    // From a store holding another small configuration, as each arrival replaces one.
    controller.scheduler().dispatchSyncOnWorkerQueueBlockID("bench", [&] {
      APMAudience(controller.database()).updateAudiences(audience_test::purchaseFilters(3, 1, 0));
    });
    arrival = Arrive(library, body);
    codes = library.codes.take();
  }
  int64_t rows = -1;
  std::string settings;
  controller.scheduler().dispatchSyncOnWorkerQueueBlockID("bench", [&] {
    rows = controller.database()
               ->store()
               ->numberForQuery("SELECT COUNT(*) FROM event_filters", {}, nullptr)
               .value_or(platform::Value())
               .toInt64()
               .value_or(-1);
    platform::Error error;
    if (std::optional<APMPBMeasurementConfig> stored =
            controller.database()->queryMeasurementConfigWithError(&error)) {
      for (const APMPBSetting& setting :
           APMPBMessageGetItems<APMPBSetting>(*stored, APMPBMeasurementConfig::kSettings)) {
        absl::StrAppend(&settings, APMPBMessageGetString(setting, APMPBSetting::kName).value_or(""),
                        "=", APMPBMessageGetString(setting, APMPBSetting::kValue).value_or(""),
                        ";");
      }
    }
  });
  std::string codeList;
  for (int64_t code : codes) absl::StrAppend(&codeList, codeList.empty() ? "" : ",", code);
  state.SetLabel(codeList);
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["settings_digest"] = Digest(settings);
  if (!arrival.ended) {
    state.SkipWithError("the arrival did not end");
    return;
  }
  double firstStep = 0;
  size_t steps = 0;
  for (const TurnLog::Turn& turn : arrival.turns) {
    if (turn.blockID != "remoteConfigArrival:step") continue;
    if (steps++ == 0) firstStep = turn.ms;
  }
  state.counters["slowest_turn_ms"] = arrival.slowest().ms;
  state.counters["first_step_ms"] = firstStep;
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["added_peak_MiB"] = arrival.addedPeakMiB;
  state.counters["added_resident_MiB"] = arrival.addedResidentPeakMiB;
  if (shape->refused && (rows != 3 || !codes.contains(9014) || steps != 1)) {
    state.SkipWithError("the configuration was not refused whole at its first step (9014)");
  } else if (kJudgeTime && shape->refused && firstStep > kRefusalMilliseconds) {
    const std::string why =
        absl::StrCat("the first step of a refused configuration took ", firstStep, " ms, over 1");
    state.SkipWithError(why.c_str());
  }
}

// The same configurations handed to APMAudience::updateAudiences (audiences that arrive decoded:
// every step and the switch in one call) on the worker queue: the CPU time of the call, and for
// the refused one, that it is refused (9014) within a turn's 50 ms (its weighing walks the
// decoded audiences in place; that nothing is staged first is audience_test's row).
void BM_UpdateAudiences(benchmark::State& state, const HonestShape* shape) {
  Library& library = SharedLibrary();
  if (!library.controller) {
    state.SkipWithError(library.error.c_str());
    return;
  }
  APMMeasurement& controller = *library.controller;
  const std::vector<APMPBAudience> audiences =
      audience_test::purchaseFilters(shape->audiences, shape->filters, shape->parameters);
  double cpu = 0;
  std::set<int64_t> codes;
  for (auto _ : state) {
    controller.scheduler().dispatchSyncOnWorkerQueueBlockID("bench", [&] {
      APMAudience(controller.database()).updateAudiences(audience_test::purchaseFilters(3, 1, 0));
    });
    library.codes.take();
    controller.scheduler().dispatchSyncOnWorkerQueueBlockID("bench", [&] {
      const double start = threadCpuMilliseconds();
      APMAudience(controller.database()).updateAudiences(audiences);
      cpu = threadCpuMilliseconds() - start;
    });
    codes = library.codes.take();
  }
  state.counters["cpu_ms"] = cpu;
  if (shape->refused && !codes.contains(9014)) {
    state.SkipWithError("the audiences were not refused (9014)");
  } else if (kJudgeTime && cpu > kPromiseMilliseconds) {
    const std::string why =
        absl::StrCat("refusing audiences past the bound took ", cpu, " ms, over 50");
    state.SkipWithError(why.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const HonestShape& shape : kHonestShapes) {
    benchmark::RegisterBenchmark(absl::StrCat("honest/", shape.name).c_str(), BM_Honest, &shape)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  for (const HonestShape& shape : kHonestShapes) {
    if (!shape.refused) continue;
    benchmark::RegisterBenchmark(absl::StrCat("update_audiences/", shape.name).c_str(),
                                 BM_UpdateAudiences, &shape)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  for (const Row& row : GeneratedRows()) {
    benchmark::RegisterBenchmark(absl::StrCat("filled/", row.name).c_str(), BM_FilledReply, &row)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return bench_support::RunBenchmarksWithTurnCheck(argc, argv);
}
