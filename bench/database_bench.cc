// Raw-event insert throughput through the measurement database (APMDatabase::insertRawEvent inside
// performTransaction), one event per transaction and 100 per transaction, beside the floor: the
// plain SQLite C API inserting the same rows (the event message encoded beforehand) into the same
// schema with the same pragmas (the store sets none) and one prepared statement reused, with the
// same exclusive transactions. "events/s" is the figure to compare; BM_RawEventEncodingOnly is the
// part of the database's work that the floor does not do. Each benchmark works on its own
// database file in a temp folder on the same disk ($TMPDIR). VELLUM_BENCH_SMOKE=1 keeps the run
// short by working in memory-backed /dev/shm when there is one (a transaction stays the unit
// measured); run with TMPDIR=/dev/shm to see the costs without the disk's flushes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/scratch_container.h"
#include "measurement/foundation/event.h"
#include "measurement/storage/measurement_database.h"

namespace {

std::shared_ptr<APMEvent> makeEvent(int64_t i) {
  return APMEvent::initWithOrigin("app", false, "screen_view",
                                  1700000000.0 + static_cast<double>(i) / 1000.0, 0,
                                  APMParameters{{"_sn", APMValue("Vault")},
                                                {"_sc", APMValue("MainFolderViewController")},
                                                {"_si", APMValue(int64_t{-1234567890123})},
                                                {"engagement", APMValue(int64_t{1000 + i})},
                                                {"ratio", APMValue(0.5 * static_cast<double>(i))}});
}

void reportEvents(benchmark::State& state, int64_t perTransaction) {
  state.counters["events/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(perTransaction),
      benchmark::Counter::kIsRate);
}

void BM_MeasurementDatabaseInsertRawEvent(benchmark::State& state) {
  const int64_t perTransaction = state.range(0);
  bench_support::ScratchContainer scratch("database-bench");
  platform::Error error;
  auto database =
      APMDatabase::initWithDatabasePath((scratch / "measurement.sql").string(), nullptr, &error);
  if (!database) {
    state.SkipWithError(error.localizedDescription().c_str());
    return;
  }
  std::vector<std::shared_ptr<APMEvent>> events;
  for (int64_t i = 0; i < perTransaction; ++i) events.push_back(makeEvent(i));
  for (auto _ : state) {
    bool ok = database->performTransaction([&] {
      for (const auto& event : events) {
        if (!database->insertRawEvent(*event, 42, false, nullptr)) return false;
      }
      return true;
    });
    if (!ok) {
      state.SkipWithError("insert failed");
      return;
    }
  }
  reportEvents(state, perTransaction);
}

void BM_SqliteFloorInsert(benchmark::State& state) {
  const int64_t perTransaction = state.range(0);
  bench_support::ScratchContainer scratch("database-bench");
  std::string path = (scratch / "floor.sql").string();
  {
    // The same schema, made by the database itself.
    platform::Error error;
    if (!APMDatabase::initWithDatabasePath(path, nullptr, &error)) {
      state.SkipWithError(error.localizedDescription().c_str());
      return;
    }
  }
  struct Row {
    std::string name;
    double timestamp;
    std::string data;
  };
  std::vector<Row> rows;
  for (int64_t i = 0; i < perTransaction; ++i) {
    std::shared_ptr<APMEvent> event = makeEvent(i);
    APMPBEvent proto = event->protoEvent();
    APMPBMessageClearField(proto, APMPBEvent::kName);
    rows.push_back({event->name(), event->timestamp(), *proto.protoBuffer()});
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v3(db,
                     "INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, "
                     "is_realtime) VALUES (?, ?, ?, ?, ?)",
                     -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr);
  for (auto _ : state) {
    sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr);
    for (const Row& row : rows) {
      sqlite3_bind_text(insert, 1, row.name.data(), static_cast<int>(row.name.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 2, row.timestamp);
      sqlite3_bind_int64(insert, 3, 42);
      sqlite3_bind_blob(insert, 4, row.data.data(), static_cast<int>(row.data.size()),
                        SQLITE_STATIC);
      sqlite3_bind_int64(insert, 5, 0);
      if (sqlite3_step(insert) != SQLITE_DONE) {
        state.SkipWithError(sqlite3_errmsg(db));
        break;
      }
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "END TRANSACTION", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  reportEvents(state, perTransaction);
}

// What insertRawEvent must do before SQLite sees a row: the event's message without its name,
// encoded. The floor gets these bytes for free; this shows how much of the gap they are.
void BM_RawEventEncodingOnly(benchmark::State& state) {
  const int64_t perTransaction = state.range(0);
  std::vector<std::shared_ptr<APMEvent>> events;
  for (int64_t i = 0; i < perTransaction; ++i) events.push_back(makeEvent(i));
  for (auto _ : state) {
    for (const auto& event : events) {
      APMPBEvent proto = event->protoEvent();
      APMPBMessageClearField(proto, APMPBEvent::kName);
      benchmark::DoNotOptimize(proto.protoBuffer());
    }
  }
  reportEvents(state, perTransaction);
}

// Each pair runs one after the other in the same run, so both see the same disk.
BENCHMARK(BM_MeasurementDatabaseInsertRawEvent)->Arg(1)->Arg(100)->UseRealTime();
BENCHMARK(BM_SqliteFloorInsert)->Arg(1)->Arg(100)->UseRealTime();
BENCHMARK(BM_RawEventEncodingOnly)->Arg(100)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
