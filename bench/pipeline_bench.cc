// One logged event's road, in one run:
// - Facade: ZOZOvuzadudi::logEventWithName on a started library (threaded runtime, real queues)
//   until the controller has committed the event as a raw event: the entry object's checks and
//   queues, the worker queue's event handling (safelist, sessions, de-duplication, editing) and the
//   write transaction (daily counts, aggregates, user properties, metadata row and fingerprint,
//   trim, raw event). One event at a time ("latency") and 100 logged at once ("throughput").
// - Floor: the same rows written with the SQLite C API by one prepared insert per transaction,
//   into the same schema with the same pragmas (the store sets none), with the same exclusive
//   transactions, the event bytes encoded beforehand.
// Each works on its own database file in a temp folder on the same disk ($TMPDIR). Every 1,000
// events the stored raw events are removed outside the timing, as an upload would take them, so
// that the table stays the size it has between uploads. The ratio
// Facade / Floor per event is printed at the end (goal: within 2x; the commit dominates both).
// VELLUM_BENCH_SMOKE=1 works in memory-backed /dev/shm when there is one.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/measurement_start.h"
#include "bench/scratch_container.h"
#include "measurement/core/measurement.h"
#include "measurement/core/registration.h"
#include "measurement/core/zozovuzadudi.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/messages/message_accessors.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/remote_config.h"
#include "measurement/storage/sqlite_store.h"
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

// Removes the stored raw events, as an upload takes them (not timed).
void removeRawEvents(benchmark::State& state, APMMeasurement& controller) {
  state.PauseTiming();
  controller.scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:bench", [&] {
    controller.database()->store()->executeSQL("DELETE FROM raw_events", nullptr);
  });
  state.ResumeTiming();
}

// Waits until the controller has committed `target` events in all.
bool waitForStoredEvents(const APMMeasurement& controller, int64_t target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (controller.storedEventCount() < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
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
  for (auto _ : state) {
    if (i % kEventsBetweenUploads == 0) removeRawEvents(state, *library.controller);
    const int64_t target = library.controller->storedEventCount() + batch;
    for (int64_t n = 0; n < batch; ++n) {
      ZOZOvuzadudi::logEventWithName("level_up", eventParameters(i++));
    }
    if (!waitForStoredEvents(*library.controller, target)) {
      state.SkipWithError("events were not stored");
      return;
    }
  }
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                  benchmark::Counter::kIsRate);
}

void BM_Floor(benchmark::State& state) {
  bench_support::ScratchContainer scratch("pipeline-bench-floor");
  const std::string path = (scratch / "floor.sql").string();
  {
    // The same schema and pragmas, made by the database itself.
    platform::Error error;
    if (!APMDatabase::initWithDatabasePath(path, nullptr, &error)) {
      state.SkipWithError(error.localizedDescription().c_str());
      return;
    }
  }
  std::shared_ptr<APMEvent> event =
      APMEvent::initWithOrigin("app", true, "level_up", 1700000000, 0,
                               APMParameters{{"level", APMValue(int64_t{7})},
                                             {"character", APMValue("wizard")},
                                             {"score", APMValue(3.5)}});
  APMPBEvent proto = event->protoEvent();
  APMPBMessageClearField(proto, APMPBEvent::kName);
  const std::string data = *proto.protoBuffer();
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v3(db,
                     "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, "
                     "is_realtime) VALUES (?, ?, ?, ?, ?)",
                     -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr);
  double timestamp = 1700000000;
  int64_t i = 0;
  for (auto _ : state) {
    if (i++ % kEventsBetweenUploads == 0) {
      state.PauseTiming();
      sqlite3_exec(db, "DELETE FROM raw_events", nullptr, nullptr, nullptr);
      state.ResumeTiming();
    }
    sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
    sqlite3_bind_text(insert, 1, "level_up", -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 2, timestamp += 0.001);
    sqlite3_bind_int64(insert, 3, 42);
    sqlite3_bind_blob(insert, 4, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, 0);
    if (sqlite3_step(insert) != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_reset(insert);
    sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// One after the other in the same run, so all see the same disk.
BENCHMARK(BM_Floor)->UseRealTime()->Unit(benchmark::kMicrosecond)->Apply(bench_support::Repeat);
BENCHMARK(BM_Facade)
    ->Arg(1)
    ->Arg(100)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->Apply(bench_support::Repeat);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double floor = reporter.time("BM_Floor");
  const double one = reporter.time("BM_Facade/1");
  const double hundred = reporter.time("BM_Facade/100") / 100;
  if (floor > 0 && one > 0) {
    std::printf(
        "\nper event: floor %.1f us; facade one at a time %.1f us (ratio %.2fx), 100 at once "
        "%.1f us (ratio %.2fx) (goal: within 2x)\n",
        floor, one, one / floor, hundred, hundred / floor);
  }
  benchmark::Shutdown();
  return 0;
}
