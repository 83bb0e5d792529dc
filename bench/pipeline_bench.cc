// One logged event's road, in one run:
// - Facade: ZOZOvuzadudi::logEventWithName on a started library (threaded runtime, real queues)
//   until the controller has committed the event as a raw event: the entry object's checks and
//   queues, the worker queue's event handling (safelist, sessions, de-duplication, editing) and the
//   write transaction (daily counts, aggregates, user properties, metadata row and fingerprint,
//   trim, raw event). One event at a time ("latency") and 100 logged at once ("throughput").
// - Floor: the same rows written with the SQLite C API by one prepared insert per transaction,
//   into the same schema with the same pragmas (the store sets none), with the same exclusive
//   transactions, the event bytes encoded beforehand.
// - The floor's steps: the floor with two steps of the library's road added, to tell what they
//   cost apart from the library's own work: the app row's daily counts updated in the same
//   transaction (a page more a commit), the transaction handed to a worker thread the logging
//   thread wakes and waits for, and both. Printed beside the facade's processor time.
// Each works on its own database file in a temp folder. The program runs them twice, each time
// in a child process of its own (the library starts once per process): on the disk of $TMPDIR,
// where the commit's sync dominates both, and on memory-backed /dev/shm, where the library's own
// work shows. Every 1,000 events the stored raw events are removed outside the timing, as an
// upload would take them, so that the table stays the size it has between uploads. The ratios
// Facade / Floor per event are printed at the end for both (goals: within 2x on disk, within 3x
// memory-backed), and beside them the processor time per event, user and system apart: the whole
// process's (every thread the library runs, kernel time included) less what the benchmark's own
// thread spends waiting for the stored count and the untimed removals, against the floor's, and
// the counts a loaded machine cannot move (system calls, futex calls, clock_gettime calls, context
// switches, instructions where counted: bench_support.h) an event, with their ratios to the
// floor's. Every item the library's worker queue runs is judged (bench/turn_check.h): in an
// optimised build a turn past 50 ms of thread CPU fails the program, named with its label.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "bench/bench_support.h"
#include "bench/measurement_start.h"
#include "bench/scratch_container.h"
#include "bench/turn_check.h"
#include "measurement/core/measurement.h"
#include "measurement/core/registration.h"
#include "measurement/core/zozovuzadudi.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/remote_config.h"
#include "measurement/storage/sqlite_store.h"
#include "message_runtime/message_accessors.h"
#include "platform/foundation/bundle_info.h"
#include "platform/host/host_app.h"

namespace {

constexpr char kAppID[] = "1:1024:ios:cafe";

// What the app logs: a public event with a few parameters.
APMObjectParameters eventParameters(int64_t i) {
  return {{"level", platform::Value(i % 50)},
          {"character", platform::Value("wizard")},
          {"score", platform::Value(0.5 * static_cast<double>(i))}};
}

// The started library, shared by the benchmarks of the run.
struct Library {
  std::unique_ptr<bench_support::ScratchContainer> scratch;
  std::shared_ptr<APMMeasurement> controller;
  std::string error;
};

Library& SharedLibrary() {
  static Library* library = [] {
    auto* l = new Library;
    l->scratch = std::make_unique<bench_support::ScratchContainer>("pipeline-bench");
    l->controller = bench_support::startMeasurementLibrary(kAppID, l->error);
    if (!l->controller) return l;
    // The daily limits at their largest, so that a long run stores every event.
    APMPBMeasurementConfig config;
    APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, kAppID);
    std::vector<APMPBSetting> settings;
    for (const char* name :
         {"measurement.upload.max_events_per_day", "measurement.upload.max_public_events_per_day",
          "measurement.store.max_stored_events_per_app"}) {
      APMPBSetting setting;
      APMPBMessageSetString(setting, APMPBSetting::kName, name);
      APMPBMessageSetString(setting, APMPBSetting::kValue, "1000000");
      settings.push_back(setting);
    }
    APMPBMessageSetArray(config, APMPBMeasurementConfig::kSettings, settings);
    l->controller->scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:bench", [&] {
      if (!l->controller->remoteConfigInstance()->updateMeasurementConfig(config)) {
        l->error = "configuration refused";
      }
    });
    return l;
  }();
  return *library;
}

constexpr int64_t kEventsBetweenUploads = 1000;

using bench_support::Meter;
using bench_support::Usage;

// Removes the stored raw events, as an upload takes them (not timed, not counted).
void removeRawEvents(benchmark::State& state, Meter& meter, APMMeasurement& controller) {
  meter.pause();
  state.PauseTiming();
  controller.scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:bench", [&] {
    controller.database()->store()->executeSQL("DELETE FROM raw_events", nullptr);
  });
  state.ResumeTiming();
  meter.resume();
}

// Waits until the controller has committed `target` events in all.
bool waitForStoredEvents(const APMMeasurement& controller, int64_t target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (controller.storedEventCount() < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Under valgrind the wait sleeps, so that it adds next to nothing to the instructions counted.
    if (RUNNING_ON_VALGRIND) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else {
      std::this_thread::yield();
    }
  }
  return true;
}

void BM_Facade(benchmark::State& state) {
  const int64_t batch = state.range(0);
  Library& library = SharedLibrary();
  if (!library.error.empty()) {
    state.SkipWithError(library.error.c_str());
    return;
  }
  int64_t i = 0;
  Meter meter;
  for (auto _ : state) {
    if (i % kEventsBetweenUploads == 0) removeRawEvents(state, meter, *library.controller);
    const int64_t target = library.controller->storedEventCount() + batch;
    for (int64_t n = 0; n < batch; ++n) {
      ZOZOvuzadudi::logEventWithName("level_up", eventParameters(i++));
    }
    // The benchmark's own wait is not the library's.
    if (!meter.excludingThisThread(
            [&] { return waitForStoredEvents(*library.controller, target); })) {
      state.SkipWithError("events were not stored");
      return;
    }
  }
  meter.report(state, state.iterations() * batch);
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                  benchmark::Counter::kIsRate);
}

// The floor's database: the same schema and pragmas, made by the database itself, one prepared
// insert of the event's encoded bytes per exclusive transaction; with `appRow`, the app row's
// daily counts (seven columns, as the library's update writes them) are updated in the same
// transaction, as the library does for every event.
class FloorWriter {
 public:
  bool open(const std::string& path, bool appRow, std::string* error) {
    {
      platform::Error made;
      if (!APMDatabase::initWithDatabasePath(path, nullptr, &made)) {
        *error = made.localizedDescription();
        return false;
      }
    }
    std::shared_ptr<APMEvent> event =
        APMEvent::initWithOrigin("app", true, "level_up", 1700000000, 0,
                                 APMParameters{{"level", APMValue(int64_t{7})},
                                               {"character", APMValue("wizard")},
                                               {"score", APMValue(3.5)}});
    APMPBEvent proto = event->protoEvent();
    APMPBMessageClearField(proto, APMPBEvent::kName);
    data_ = *proto.protoBuffer();
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    sqlite3_prepare_v3(db_,
                       "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, "
                       "is_realtime) VALUES (?, ?, ?, ?, ?)",
                       -1, SQLITE_PREPARE_PERSISTENT, &insert_, nullptr);
    if (appRow) {
      // The app row as the library keeps it: its stored configuration beside the counts (about
      // the size of the benchmark's configuration).
      sqlite3_exec(db_,
                   "INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp, "
                   "remote_config_data) VALUES (1, 0, 0, zeroblob(160))",
                   nullptr, nullptr, nullptr);
      sqlite3_prepare_v3(
          db_,
          "UPDATE app_metadata SET daily_conversions_count=?,daily_error_events_count=?,"
          "daily_events_count=?,daily_public_events_count=?,"
          "daily_real_time_conversion_events_count=?,daily_real_time_dcu_events_count=?,day=? "
          "WHERE rowid=?",
          -1, SQLITE_PREPARE_PERSISTENT, &update_, nullptr);
    }
    return insert_ != nullptr && (!appRow || update_ != nullptr);
  }
  ~FloorWriter() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(update_);
    sqlite3_close(db_);
  }
  void removeRawEvents() { sqlite3_exec(db_, "DELETE FROM raw_events", nullptr, nullptr, nullptr); }
  // One event's transaction; false (with the error) when a statement failed.
  bool write(std::string* error) {
    sqlite3_exec(db_, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
    sqlite3_bind_text(insert_, 1, "level_up", -1, SQLITE_STATIC);
    sqlite3_bind_double(insert_, 2, timestamp_ += 0.001);
    sqlite3_bind_int64(insert_, 3, 42);
    sqlite3_bind_blob(insert_, 4, data_.data(), static_cast<int>(data_.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 5, 0);
    bool ok = sqlite3_step(insert_) == SQLITE_DONE;
    sqlite3_reset(insert_);
    if (ok && update_ != nullptr) {
      ++written_;
      for (int column = 1; column <= 7; ++column) sqlite3_bind_int64(update_, column, written_);
      sqlite3_bind_int64(update_, 8, 1);
      ok = sqlite3_step(update_) == SQLITE_DONE;
      sqlite3_reset(update_);
    }
    if (!ok) *error = sqlite3_errmsg(db_);
    sqlite3_exec(db_, "END TRANSACTION", nullptr, nullptr, nullptr);
    return ok;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  std::string data_;
  double timestamp_ = 1700000000;
  int64_t written_ = 0;
};

// Two steps of the library's road added to the floor, to tell what they cost apart from the
// library's own work: kAppRow, the app row's daily counts updated in the event's transaction (a
// page more a commit); kHandedOff, the transaction run by a worker thread the logging thread wakes
// (a condition variable), the logging thread waiting for it as the facade's row waits for the
// library's worker (its wait is not counted).
enum FloorSteps { kAppRow = 1, kHandedOff = 2 };

// The floor with `steps` (FloorSteps) added; the floor's own row is no step.
void RunFloor(benchmark::State& state, int64_t steps) {
  const bool handedOff = (steps & kHandedOff) != 0;
  bench_support::ScratchContainer scratch("pipeline-bench-floor");
  FloorWriter floor;
  std::string error;
  if (!floor.open((scratch / "floor.sql").string(), (steps & kAppRow) != 0, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::mutex mu;
  std::condition_variable wake;
  bool asked = false;
  bool stop = false;
  std::atomic<int64_t> written{0};
  std::atomic<bool> failed{false};
  std::thread worker;
  if (handedOff) {
    worker = std::thread([&] {
      std::unique_lock<std::mutex> lock(mu);
      for (;;) {
        wake.wait(lock, [&] { return asked || stop; });
        if (stop) return;
        asked = false;
        lock.unlock();
        if (!floor.write(&error)) failed = true;
        written.fetch_add(1, std::memory_order_release);
        lock.lock();
      }
    });
  }
  int64_t i = 0;
  Meter meter;
  for (auto _ : state) {
    if (i++ % kEventsBetweenUploads == 0) {
      meter.pause();
      state.PauseTiming();
      floor.removeRawEvents();  // the worker is waiting: the last write was waited for
      state.ResumeTiming();
      meter.resume();
    }
    if (handedOff) {
      const int64_t target = written.load(std::memory_order_acquire) + 1;
      {
        std::lock_guard<std::mutex> lock(mu);
        asked = true;
      }
      wake.notify_one();
      meter.excludingThisThread([&] {
        while (written.load(std::memory_order_acquire) < target) {
          // As the facade's wait: under valgrind it sleeps, adding next to nothing to the count.
          if (RUNNING_ON_VALGRIND) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          } else {
            std::this_thread::yield();
          }
        }
        return true;
      });
    } else if (!floor.write(&error)) {
      failed = true;
    }
    if (failed) break;
  }
  meter.report(state, state.iterations());
  if (handedOff) {
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    wake.notify_one();
    worker.join();
  }
  if (failed) state.SkipWithError(error.c_str());
}

void BM_Floor(benchmark::State& state) {
  RunFloor(state, 0);
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_FloorSteps(benchmark::State& state) { RunFloor(state, state.range(0)); }

// One after the other in the same run, so all see the same disk.
BENCHMARK(BM_Floor)->UseRealTime()->Unit(benchmark::kMicrosecond)->Apply(bench_support::Repeat);
BENCHMARK(BM_FloorSteps)
    ->Arg(kAppRow)
    ->Arg(kHandedOff)
    ->Arg(kAppRow | kHandedOff)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Apply(bench_support::Repeat);
BENCHMARK(BM_Facade)
    ->Arg(1)
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Apply(bench_support::Repeat);

}  // namespace

namespace {

// The per-event times of one run: the floor, the facade one at a time and 100 at once (us), real
// time and processor time (user, system).
struct Times {
  double floor = 0;
  double one = 0;
  double hundred = 0;
  Usage floorCpu;
  Usage oneCpu;
  Usage hundredCpu;
  // The floor with the library's steps added (BM_FloorSteps).
  Usage appRowCpu;
  Usage handedOffCpu;
  Usage bothCpu;
};

// The exit status of a child whose worker turns went past their promise (bench/turn_check.h).
constexpr int kLongTurnsStatus = 3;
bool g_longTurns = false;

// Runs the benchmarks with their containers in `base`, in a child process; false when it failed.
// Every worker turn of the child's library is judged (bench/turn_check.h).
bool RunIn(const std::filesystem::path& base, Times& times) {
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    close(fds[0]);
    bench_support::ScratchContainer::setBase(base);
    bench_support::TurnCheck::shared();
    bench_support::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench_support::TurnCheck::shared().rowReported(absl::StrCat("pipeline on ", base.string()));
    Times measured{reporter.time("BM_Floor"),
                   reporter.time("BM_Facade/1"),
                   reporter.time("BM_Facade/100") / 100,
                   bench_support::ReportedUsage(reporter, "BM_Floor"),
                   bench_support::ReportedUsage(reporter, "BM_Facade/1"),
                   bench_support::ReportedUsage(reporter, "BM_Facade/100"),
                   bench_support::ReportedUsage(reporter, "BM_FloorSteps/1"),
                   bench_support::ReportedUsage(reporter, "BM_FloorSteps/2"),
                   bench_support::ReportedUsage(reporter, "BM_FloorSteps/3")};
    std::fflush(stdout);
    const bool sent = write(fds[1], &measured, sizeof(measured)) == sizeof(measured);
    const bool longTurns = bench_support::ReportLongTurns() != 0;
    std::fflush(stdout);
    // The started library's threads are not wound down: the child ends here.
    _exit(!sent ? 1 : longTurns ? kLongTurnsStatus : 0);
  }
  close(fds[1]);
  const bool read_all = read(fds[0], &times, sizeof(times)) == sizeof(times);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == kLongTurnsStatus) g_longTurns = true;
  return read_all && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void PrintRatios(const char* where, const Times& times, double goal) {
  if (times.floor <= 0 || times.one <= 0) {
    std::printf("%s: no figures\n", where);
    return;
  }
  const double worst = std::max(times.one, times.hundred) / times.floor;
  std::printf(
      "%s: floor %.1f us; facade one at a time %.1f us (ratio %.2fx), 100 at once %.1f us "
      "(ratio %.2fx) (goal: within %.0fx: %s)\n",
      where, times.floor, times.one, times.one / times.floor, times.hundred,
      times.hundred / times.floor, goal, worst <= goal ? "met" : "MISSED");
  const double floorCpu = times.floorCpu.user + times.floorCpu.system;
  const double oneCpu = times.oneCpu.user + times.oneCpu.system;
  const double hundredCpu = times.hundredCpu.user + times.hundredCpu.system;
  if (floorCpu <= 0 || oneCpu <= 0) return;
  std::printf(
      "%s processor time (user + system): floor %.1f + %.1f = %.1f us; library one at a time "
      "%.1f + %.1f = %.1f us (ratio %.2fx), 100 at once %.1f + %.1f = %.1f us (ratio %.2fx, "
      "%.2fx of one at a time)\n",
      where, times.floorCpu.user, times.floorCpu.system, floorCpu, times.oneCpu.user,
      times.oneCpu.system, oneCpu, oneCpu / floorCpu, times.hundredCpu.user,
      times.hundredCpu.system, hundredCpu, hundredCpu / floorCpu, hundredCpu / oneCpu);
  const double appRowCpu = times.appRowCpu.cpu();
  const double handedOffCpu = times.handedOffCpu.cpu();
  const double bothCpu = times.bothCpu.cpu();
  if (appRowCpu > 0 && handedOffCpu > 0 && bothCpu > 0) {
    std::printf(
        "%s processor time of the floor with the library's steps: the app row's update in the "
        "transaction %.1f us (ratio %.2fx), handed to a worker thread %.1f us (ratio %.2fx), both "
        "%.1f us (ratio %.2fx); the library one at a time is %.2fx of both (%.1f us more)\n",
        where, appRowCpu, appRowCpu / floorCpu, handedOffCpu, handedOffCpu / floorCpu, bothCpu,
        bothCpu / floorCpu, oneCpu / bothCpu, oneCpu - bothCpu);
  }
  const std::string label = std::string(where) + " counts an event, one at a time";
  bench_support::PrintCounts(label.c_str(), times.oneCpu, times.floorCpu);
  const std::string burst = std::string(where) + " counts an event, 100 at once";
  bench_support::PrintCounts(burst.c_str(), times.hundredCpu, times.floorCpu);
  const std::string both = std::string(where) + " counts an event, the floor's steps both";
  bench_support::PrintCounts(both.c_str(), times.bothCpu, times.floorCpu);
}

}  // namespace

// VELLUM_PIPELINE_EVENTS=n: logs n events one at a time on memory-backed storage and ends, for
// counting instructions (valgrind --tool=callgrind; two counts give the cost of one event). The
// wait for each event sleeps rather than spins, so that it adds next to nothing to the count.
int CountedEvents(int64_t events) {
  bench_support::ScratchContainer::setBase("/dev/shm");
  Library& library = SharedLibrary();
  if (!library.error.empty()) {
    std::fprintf(stderr, "%s\n", library.error.c_str());
    return 1;
  }
  for (int64_t i = 0; i < events; ++i) {
    const int64_t target = library.controller->storedEventCount() + 1;
    ZOZOvuzadudi::logEventWithName("level_up", eventParameters(i));
    while (library.controller->storedEventCount() < target) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  std::printf("%lld events stored\n", static_cast<long long>(events));
  std::fflush(stdout);
  _exit(0);
}

int main(int argc, char** argv) {
  if (const char* counted = std::getenv("VELLUM_PIPELINE_EVENTS")) {
    return CountedEvents(std::atoll(counted));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  namespace fs = std::filesystem;
  const fs::path disk = fs::temp_directory_path();
  const fs::path memory = "/dev/shm";
  Times onDisk;
  Times inMemory;
  std::printf("%s\n", bench_support::CountingDescription().c_str());
  std::printf("== on the disk of $TMPDIR (%s)\n", disk.c_str());
  const bool diskRan = RunIn(disk, onDisk);
  const bool memoryRan = fs::is_directory(memory);
  if (memoryRan) {
    std::printf("\n== memory-backed (%s)\n", memory.c_str());
    if (!RunIn(memory, inMemory)) inMemory = Times();
  }
  std::printf("\nper event:\n");
  PrintRatios("  disk", diskRan ? onDisk : Times(), 2);
  if (memoryRan) PrintRatios("  memory", inMemory, 3);
  benchmark::Shutdown();
  // A worker turn past its promise fails the run (the child named it).
  return g_longTurns ? 1 : 0;
}
