// One upload's worth of work for 1,000 stored raw events, in one run:
// - Library: a started controller's upload pass on its worker queue: bundling turns the raw events
//   into a bundle (decoded rows, day limits, event counters, audiences, engagement, the bundle
//   encoded and gzip'd into the upload queue, committed), the queued bundle is read back, given the
//   consent and upload fields, wrapped in the batch message, encoded and handed to the network
//   object (a POST to a loopback server; the wait for its reply is not timed).
// - Bundling: the bundling part alone, to show where the time goes.
// - Floor: the same work done plainly: the same rows read with the SQLite C API (the raw events and
//   the event counters), one plain nanopb encode of a bundle whose events are the stored event
//   bytes with their name and previous time put in (the event bytes the library's bundle carries,
//   so that zlib, at the same level, compresses the same kind of data), and zlib.
// - FloorWithCommit: the floor plus the writes bundling must commit (the gzip'd bundle into the
//   queue, the raw events deleted, the event counters written, one transaction with the database's
//   own settings), to show how much of the gap is the commit.
// The ratio Library / FloorWithCommit is printed at the end (goal: within 1.5x), and the one
// against the plain floor beside it. The rows give later uploads (the first run of a row, which
// estimates its iterations, is not reported); what the process's first upload cost is printed
// apart, and so is the text library's warm-up, which the process pays once, at its first text call
// (here the check of the first stored event's name, as in an app its first logged event), on a
// thread of its own: it is made before any row, so that no row and no count of instructions holds
// it. The raw events are written again before each iteration, outside the timing.
// VELLUM_BENCH_SMOKE=1 uses 100 events.
#include <benchmark/benchmark.h>
#include <pb_encode.h>
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/measurement_start.h"
#include "bench/scratch_container.h"
#include "measurement/core/measurement.h"
#include "measurement/core/registration.h"
#include "measurement/foundation/service_endpoints.h"
#include "measurement/messages/measurement.pb.h"  // nanopb's structs (apmpb_...)
#include "measurement/messages/measurement_messages.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/remote_config.h"
#include "message_runtime/message_accessors.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/bundle_info.h"
#include "platform/host/host_app.h"
#include "platform/text/unicode.h"
#include "platform/utilities/network.h"
#include "testing/loopback_server.h"
#include "testing/proto_reader.h"

namespace {

constexpr char kAppID[] = "1:1024:ios:cafe";
// The first event's time: a few seconds ago, with every event (1 ms apart) in the same clock hour.
double FirstEventTime() {
  static const double time = [] {
    double t = std::floor(platform::dispatch::runtimeClock()->nowSeconds()) - 5;
    if (std::fmod(t, 3600) > 3590) t -= 15;
    return t;
  }();
  return time;
}

int EventCount() { return bench_support::Smoke() ? 100 : 1000; }

// What the process's first upload cost (the first timed part of BM_Library), and its first text
// call (the text library's warm-up).
std::optional<bench_support::Usage> firstUpload;
std::optional<bench_support::Usage> textWarmUp;

// The started library, shared by every benchmark of the run.
struct Library {
  std::unique_ptr<bench_support::ScratchContainer> scratch;
  std::unique_ptr<testing_support::LoopbackServer> server;
  std::shared_ptr<APMMeasurement> controller;
  std::shared_ptr<APMDatabase> database;
  int64_t fingerprint = 0;
  std::string error;
};

void onWorker(Library& library, const std::function<void()>& work) {
  library.controller->scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:bench", work);
}

Library& SharedLibrary() {
  static Library* library = [] {
    auto* l = new Library;
    const bench_support::Usage beforeText = bench_support::ProcessUsage();
    if (!platform::text::toLower("A").ok()) {
      l->error = "no text library";
      return l;
    }
    textWarmUp = bench_support::ProcessUsage() - beforeText;
    l->scratch = std::make_unique<bench_support::ScratchContainer>("upload-bench");
    auto server = testing_support::LoopbackServer::start();
    if (!server.ok()) {
      l->error = "no loopback server";
      return l;
    }
    l->server = std::move(*server);
    l->server->setFallback([](const testing_support::RecordedRequest& request) {
      return testing_support::Reply(request.method == "POST" ? 204 : 404);
    });
    APMServiceEndpoints::setCurrent(APMServiceEndpoints::allAt(l->server->baseUrl()));
    l->controller = bench_support::startMeasurementLibrary(kAppID, l->error);
    if (!l->controller) return l;
    l->database = l->controller->database();
    APMPBMeasurementConfig config;
    APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, kAppID);
    // One bundle and one batch for the whole run, and no upload alarm of its own during the run
    // (intervals in milliseconds).
    std::vector<APMPBSetting> settings;
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"measurement.upload.max_batch_size", "10485760"},
             {"measurement.upload.initial_upload_delay_time", "86400000"},
             {"measurement.upload.interval", "86400000"}}) {
      APMPBSetting setting;
      APMPBMessageSetString(setting, APMPBSetting::kName, name);
      APMPBMessageSetString(setting, APMPBSetting::kValue, value);
      settings.push_back(setting);
    }
    APMPBMessageSetArray(config, APMPBMeasurementConfig::kSettings, settings);
    onWorker(*l, [&] {
      if (!l->controller->remoteConfigInstance()->updateMeasurementConfig(config)) {
        l->error = "configuration refused";
      }
      APMPBMeasurementBundle metadata;
      APMPBMessageSetInt32(metadata, APMPBMeasurementBundle::kField1, 1);
      APMPBMessageSetString(metadata, APMPBMeasurementBundle::kPlatform, "ios");
      APMPBMessageSetString(metadata, APMPBMeasurementBundle::kAppId, "com.example.vault");
      APMPBMessageSetString(metadata, APMPBMeasurementBundle::kAppVersion, "1.2.3");
      APMPBMessageSetString(metadata, APMPBMeasurementBundle::kOsVersion, "17.4.1");
      APMPBMessageSetString(metadata, APMPBMeasurementBundle::kDeviceModel, "iPhone15,2");
      APMPBMessageSetString(metadata, APMPBMeasurementBundle::kUserDefaultLanguage, "en-us");
      l->fingerprint = APMDatabase::metadataFingerprint(metadata.protoBuffer().value());
      platform::Error error;
      if (!l->database->insertIfNotExistsRawEventMetadata(metadata, &error)) {
        l->error = "metadata not stored";
      }
    });
    return l;
  }();
  return *library;
}

// Empties the queue and the raw events and stores the run of raw events again (one transaction).
bool StoreRawEvents(Library& library) {
  bool ok = true;
  onWorker(library, [&] {
    platform::Error error;
    auto* store = library.database->store().get();
    ok = store->deleteAllRecordsFromTableWithName("raw_events", &error) &&
         store->deleteAllRecordsFromTableWithName("queue", &error);
    library.controller->alarm().cancel();
    APMPBMeasurementBundle metadata;
    ok = ok && library.database->performTransaction([&] {
      static const char* kNames[] = {"level_up", "select_content", "view_item", "post_score"};
      for (int i = 0; i < EventCount(); ++i) {
        auto event = APMEvent::initWithOrigin(
            "app", true, kNames[i % 4], FirstEventTime() + i * 0.001, 0,
            APMParameters{{"item_name", APMValue("value of the parameter")},
                          {"level", APMValue(int64_t{1000 + i})},
                          {"score", APMValue(0.5 * i)},
                          {"character", APMValue("wizard")},
                          {"count", APMValue(int64_t{i % 7})}});
        if (!event ||
            !library.database->insertRawEvent(*event, library.fingerprint, false, &error)) {
          return false;
        }
      }
      return true;
    });
    // Bundling deletes the metadata with the last raw event that uses it.
    APMPBMeasurementBundle stored;
    APMPBMessageSetInt32(stored, APMPBMeasurementBundle::kField1, 1);
    APMPBMessageSetString(stored, APMPBMeasurementBundle::kPlatform, "ios");
    APMPBMessageSetString(stored, APMPBMeasurementBundle::kAppId, "com.example.vault");
    APMPBMessageSetString(stored, APMPBMeasurementBundle::kAppVersion, "1.2.3");
    APMPBMessageSetString(stored, APMPBMeasurementBundle::kOsVersion, "17.4.1");
    APMPBMessageSetString(stored, APMPBMeasurementBundle::kDeviceModel, "iPhone15,2");
    APMPBMessageSetString(stored, APMPBMeasurementBundle::kUserDefaultLanguage, "en-us");
    ok = ok && library.database->insertIfNotExistsRawEventMetadata(stored, &error);
  });
  return ok;
}

// The path the library posts its batches to.
constexpr std::string_view kUploadPath = "/a";

// The next upload the server received, from the request numbered `*next` on: what else the library
// asks for meanwhile (an experiment fetch that lands between two uploads) is passed over. `*next`
// then points past it, and `*passedOver` counts what was passed over. Nullopt when no upload came
// (each wait has the server's time-out).
std::optional<testing_support::RecordedRequest> NextUpload(Library& library, size_t* next,
                                                           size_t* passedOver) {
  while (library.server->waitForRequests(*next + 1)) {
    std::optional<testing_support::RecordedRequest> request = library.server->request((*next)++);
    if (request && request->method == "POST" && request->path == kUploadPath) return request;
    ++*passedOver;
  }
  return std::nullopt;
}

// Whether the shared library could be set up; if not, the row ends with why.
bool Ready(const Library& library, benchmark::State& state) {
  if (library.error.empty()) return true;
  state.SkipWithError(library.error.c_str());
  return false;
}

// Waits until the controller has no request on the wire (its completion ran).
bool WaitForCompletion(Library& library) {
  for (int i = 0; i < 2000; ++i) {
    bool pending = true;
    onWorker(library, [&] { pending = library.controller->isNetworkRequestPending(); });
    if (!pending) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The upload pass as the upload alarm runs it: bundling, the queued bundle read back, consent and
// upload fields, the batch encoded and posted.
void BM_Library(benchmark::State& state) {
  Library& library = SharedLibrary();
  if (!Ready(library, state)) return;
  size_t next = library.server->requestCount();
  size_t passedOver = 0;
  size_t lastBatchBytes = 0;
  bench_support::Meter meter;
  for (auto _ : state) {
    meter.pause();
    state.PauseTiming();
    if (!StoreRawEvents(library)) {
      state.SkipWithError("raw events not stored");
      break;
    }
    state.ResumeTiming();
    meter.resume();
    const bench_support::Usage before = bench_support::ProcessUsage();
    onWorker(library, [&] { library.controller->uploadData(); });
    if (!firstUpload) firstUpload = bench_support::ProcessUsage() - before;
    meter.pause();
    state.PauseTiming();
    // Only the batch just posted is read: copying every recorded request here would cost more
    // with each iteration and disturb the allocator the timed part uses.
    std::optional<testing_support::RecordedRequest> last = NextUpload(library, &next, &passedOver);
    size_t events = 0;
    if (last && WaitForCompletion(library)) {
      lastBatchBytes = last->body.size();
      auto batch = testing_support::ProtoMessage::Parse(last->body);
      if (batch.ok()) {
        const std::vector<testing_support::ProtoMessage> bundles =
            batch->messages(1).value_or(std::vector<testing_support::ProtoMessage>());
        for (const auto& bundle : bundles) events += bundle.count(2);
      }
    }
    if (events != static_cast<size_t>(EventCount())) {
      state.SkipWithError("the batch did not carry every event");
      break;
    }
    state.ResumeTiming();
    meter.resume();
  }
  meter.report(state, state.iterations());
  state.counters["batch_bytes"] = static_cast<double>(lastBatchBytes);
  // Other requests of the library that landed between two uploads (an experiment fetch).
  state.counters["other_requests"] = static_cast<double>(passedOver);
}
BENCHMARK(BM_Library)->Unit(benchmark::kMillisecond)->Apply(bench_support::Repeat);

// Bundling alone (the part of the pass that makes the bundle and commits it), for the figures.
void BM_Bundling(benchmark::State& state) {
  Library& library = SharedLibrary();
  if (!Ready(library, state)) return;
  bench_support::Meter meter;
  for (auto _ : state) {
    meter.pause();
    state.PauseTiming();
    if (!StoreRawEvents(library)) {
      state.SkipWithError("raw events not stored");
      break;
    }
    state.ResumeTiming();
    meter.resume();
    int bundles = 0;
    onWorker(library, [&] {
      while (library.controller->bundleRawEvents(platform::Duration::max())) ++bundles;
    });
    if (bundles != 1) {
      state.SkipWithError("not one bundle");
      break;
    }
  }
  meter.report(state, state.iterations());
}
BENCHMARK(BM_Bundling)->Unit(benchmark::kMillisecond)->Apply(bench_support::Repeat);

// ---- the floor ----

// One name's event counters as the floor reads and writes them.
struct FloorCounter {
  int64_t lifetime = 0;
  int64_t bundle = 0;
  int64_t session = 0;
  double lastFire = 0;
};

struct FloorBundle {
  std::string events;  // the entries of the bundle's event field, as written
  std::string platform = "ios";
  std::string appId = "com.example.vault";
  apmpb_MeasurementBundle fields = apmpb_MeasurementBundle_init_zero;
};

bool EncodeString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* text = static_cast<const std::string*>(*arg);
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(text->data()), text->size());
}

// The event entries, written beforehand.
bool EncodeEvents(pb_ostream_t* stream, const pb_field_t*, void* const* arg) {
  const auto* events = static_cast<const std::string*>(*arg);
  return pb_write(stream, reinterpret_cast<const pb_byte_t*>(events->data()), events->size());
}

void PutVarint(std::string* out, uint64_t value) {
  for (; value >= 0x80; value >>= 7) out->push_back(static_cast<char>((value & 0x7F) | 0x80));
  out->push_back(static_cast<char>(value));
}

// Where the parameters (the leading field-1 entries) of a stored event message end.
size_t ParametersEnd(std::string_view data) {
  size_t at = 0;
  while (at < data.size() && data[at] == 0x0A) {
    uint64_t length = 0;
    size_t p = at + 1;
    for (int shift = 0; p < data.size(); shift += 7) {
      const auto byte = static_cast<uint8_t>(data[p++]);
      length |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) break;
    }
    at = p + length;
  }
  return std::min(at, data.size());
}

// One event entry: the stored parameters, the name, the rest of the stored message (the time) and
// the previous time of the name, in the order of the event message's fields.
void AppendEvent(std::string_view name, std::string_view data, double previous,
                 std::string* events) {
  const size_t parameters = ParametersEnd(data);
  const int64_t previousMillis = static_cast<int64_t>(std::trunc(previous * 1000.0));
  std::string previousField;
  if (previous > 0) {
    previousField.push_back(0x20);
    PutVarint(&previousField, static_cast<uint64_t>(previousMillis));
  }
  std::string nameField(1, 0x12);
  PutVarint(&nameField, name.size());
  nameField.append(name);
  events->push_back(0x12);
  PutVarint(events, data.size() + nameField.size() + previousField.size());
  events->append(data.substr(0, parameters));
  events->append(nameField);
  events->append(data.substr(parameters));
  events->append(previousField);
}

bool Gzip(const std::string& in, std::string* out) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return false;
  }
  out->resize(deflateBound(&stream, in.size()));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  stream.avail_in = static_cast<uInt>(in.size());
  stream.next_out = reinterpret_cast<Bytef*>(out->data());
  stream.avail_out = static_cast<uInt>(out->size());
  const int rc = deflate(&stream, Z_FINISH);
  out->resize(stream.total_out);
  deflateEnd(&stream);
  return rc == Z_STREAM_END;
}

// The statements of the floor.
struct FloorStatements {
  sqlite3_stmt* rows = nullptr;
  sqlite3_stmt* counters = nullptr;
  sqlite3_stmt* writeCounter = nullptr;  // only with the commit
  ~FloorStatements() {
    sqlite3_finalize(rows);
    sqlite3_finalize(counters);
    sqlite3_finalize(writeCounter);
  }
};

// Reads the event counters and the rows, encodes one bundle of them and gzips it; false on a
// failure. `counters` ends with each name's counters after the bundle.
bool FloorBundleOnce(const FloorStatements& statements, int64_t fingerprint, std::string* encoded,
                     std::string* compressed, size_t* rowCount, int64_t* lastRowID,
                     std::map<std::string, FloorCounter, std::less<>>* counters) {
  counters->clear();
  sqlite3_reset(statements.counters);
  while (sqlite3_step(statements.counters) == SQLITE_ROW) {
    FloorCounter& counter =
        (*counters)[reinterpret_cast<const char*>(sqlite3_column_text(statements.counters, 0))];
    counter.lifetime = sqlite3_column_int64(statements.counters, 1);
    counter.bundle = sqlite3_column_int64(statements.counters, 2);
    counter.session = sqlite3_column_int64(statements.counters, 3);
    counter.lastFire = sqlite3_column_double(statements.counters, 4);
  }
  FloorBundle bundle;
  bundle.events.reserve(256 * 1024);
  sqlite3_stmt* statement = statements.rows;
  sqlite3_reset(statement);
  sqlite3_bind_int64(statement, 1, fingerprint);
  size_t rows = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    *lastRowID = sqlite3_column_int64(statement, 0);
    const std::string_view name(reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)),
                                sqlite3_column_bytes(statement, 1));
    const double timestamp = sqlite3_column_double(statement, 2);
    const std::string_view data(static_cast<const char*>(sqlite3_column_blob(statement, 3)),
                                sqlite3_column_bytes(statement, 3));
    auto counter = counters->find(name);
    if (counter == counters->end())
      counter = counters->emplace(std::string(name), FloorCounter()).first;
    AppendEvent(name, data, counter->second.lastFire, &bundle.events);
    ++counter->second.lifetime;
    ++counter->second.bundle;
    ++counter->second.session;
    counter->second.lastFire = timestamp;
    ++rows;
  }
  *rowCount = rows;
  bundle.fields.has_field_1 = true;
  bundle.fields.field_1 = 1;
  bundle.fields.events.funcs.encode = &EncodeEvents;
  bundle.fields.events.arg = &bundle.events;
  bundle.fields.platform.funcs.encode = &EncodeString;
  bundle.fields.platform.arg = &bundle.platform;
  bundle.fields.app_id.funcs.encode = &EncodeString;
  bundle.fields.app_id.arg = &bundle.appId;
  bundle.fields.has_start_timestamp_millis = true;
  bundle.fields.start_timestamp_millis = static_cast<int64_t>(FirstEventTime() * 1000);
  bundle.fields.has_end_timestamp_millis = true;
  bundle.fields.end_timestamp_millis = static_cast<int64_t>(FirstEventTime() * 1000) + 1;
  size_t size = 0;
  if (!pb_get_encoded_size(&size, apmpb_MeasurementBundle_fields, &bundle.fields)) return false;
  encoded->resize(size);
  pb_ostream_t stream =
      pb_ostream_from_buffer(reinterpret_cast<pb_byte_t*>(encoded->data()), encoded->size());
  return pb_encode(&stream, apmpb_MeasurementBundle_fields, &bundle.fields) &&
         Gzip(*encoded, compressed);
}

bool PrepareFloor(sqlite3* db, bool commit, FloorStatements* statements) {
  bool ok = sqlite3_prepare_v2(db,
                               "SELECT rowid, name, timestamp, data FROM raw_events WHERE "
                               "metadata_fingerprint = ? ORDER BY rowid ASC LIMIT 1000",
                               -1, &statements->rows, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(db,
                               "SELECT name, lifetime_count, current_bundle_count, "
                               "current_session_count, last_fire_timestamp FROM events",
                               -1, &statements->counters, nullptr) == SQLITE_OK;
  if (ok && commit) {
    ok = sqlite3_prepare_v2(
             db,
             "INSERT INTO events (name, lifetime_count, current_bundle_count, "
             "current_session_count, last_fire_timestamp) VALUES (?, ?, ?, ?, ?) ON CONFLICT(name) "
             "DO UPDATE SET lifetime_count = excluded.lifetime_count, current_bundle_count = "
             "excluded.current_bundle_count, current_session_count = "
             "excluded.current_session_count, last_fire_timestamp = excluded.last_fire_timestamp",
             -1, &statements->writeCounter, nullptr) == SQLITE_OK;
  }
  return ok;
}

// The floor as the goal names it: read, encode, gzip.
void BM_Floor(benchmark::State& state) {
  Library& library = SharedLibrary();
  if (!Ready(library, state)) return;
  if (!StoreRawEvents(library)) {
    state.SkipWithError("raw events not stored");
    return;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(library.database->databasePath().c_str(), &db, SQLITE_OPEN_READONLY,
                      nullptr) != SQLITE_OK) {
    state.SkipWithError("database not opened");
    return;
  }
  {
    FloorStatements statements;
    if (!PrepareFloor(db, false, &statements)) {
      state.SkipWithError(sqlite3_errmsg(db));
    } else {
      std::string encoded;
      std::string compressed;
      std::map<std::string, FloorCounter, std::less<>> counters;
      size_t rowCount = 0;
      int64_t lastRowID = 0;
      bench_support::Meter meter;
      for (auto _ : state) {
        if (!FloorBundleOnce(statements, library.fingerprint, &encoded, &compressed, &rowCount,
                             &lastRowID, &counters)) {
          state.SkipWithError("encode failed");
          break;
        }
        benchmark::DoNotOptimize(compressed.data());
      }
      meter.report(state, state.iterations());
      if (rowCount != static_cast<size_t>(EventCount())) state.SkipWithError("rows missing");
      state.counters["bundle_bytes"] = static_cast<double>(encoded.size());
    }
  }
  sqlite3_close(db);
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Apply(bench_support::Repeat);

// The same, plus what bundling must also do to the store: in one committed transaction (the
// database's own settings), the gzip'd bundle goes into the queue, the raw events go and the event
// counters are written.
void BM_FloorWithCommit(benchmark::State& state) {
  Library& library = SharedLibrary();
  if (!Ready(library, state)) return;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(library.database->databasePath().c_str(), &db, SQLITE_OPEN_READWRITE,
                      nullptr) != SQLITE_OK) {
    state.SkipWithError("database not opened");
    return;
  }
  sqlite3_busy_timeout(db, 5000);
  {
    FloorStatements statements;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* remove = nullptr;
    if (!PrepareFloor(db, true, &statements) ||
        sqlite3_prepare_v2(db,
                           "INSERT INTO queue (bundle_end_timestamp, data, is_realtime, "
                           "retry_count) VALUES (?, ?, 0, 0)",
                           -1, &insert, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "DELETE FROM raw_events WHERE rowid <= ?", -1, &remove, nullptr) !=
            SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
    } else {
      std::string encoded;
      std::string compressed;
      std::map<std::string, FloorCounter, std::less<>> counters;
      size_t rowCount = 0;
      bench_support::Meter meter;
      for (auto _ : state) {
        meter.pause();
        state.PauseTiming();
        if (!StoreRawEvents(library)) {
          state.SkipWithError("raw events not stored");
          break;
        }
        state.ResumeTiming();
        meter.resume();
        int64_t lastRowID = 0;
        bool ok = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK &&
                  FloorBundleOnce(statements, library.fingerprint, &encoded, &compressed, &rowCount,
                                  &lastRowID, &counters);
        sqlite3_reset(statements.rows);
        sqlite3_reset(statements.counters);
        sqlite3_reset(insert);
        sqlite3_bind_double(insert, 1, FirstEventTime());
        sqlite3_bind_blob(insert, 2, compressed.data(), static_cast<int>(compressed.size()),
                          SQLITE_STATIC);
        ok = ok && sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(remove);
        sqlite3_bind_int64(remove, 1, lastRowID);
        ok = ok && sqlite3_step(remove) == SQLITE_DONE;
        for (const auto& [name, counter] : counters) {
          sqlite3_stmt* write = statements.writeCounter;
          sqlite3_reset(write);
          sqlite3_bind_text(write, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
          sqlite3_bind_int64(write, 2, counter.lifetime);
          sqlite3_bind_int64(write, 3, counter.bundle);
          sqlite3_bind_int64(write, 4, counter.session);
          sqlite3_bind_double(write, 5, counter.lastFire);
          ok = ok && sqlite3_step(write) == SQLITE_DONE;
        }
        ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok) {
          state.SkipWithError(sqlite3_errmsg(db));
          sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
          break;
        }
      }
      meter.report(state, state.iterations());
      if (rowCount != static_cast<size_t>(EventCount())) state.SkipWithError("rows missing");
    }
    sqlite3_finalize(remove);
    sqlite3_finalize(insert);
  }
  sqlite3_close(db);
}
BENCHMARK(BM_FloorWithCommit)->Unit(benchmark::kMillisecond)->Apply(bench_support::Repeat);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double library = reporter.time("BM_Library");
  const double floor = reporter.time("BM_Floor");
  const double floorWithCommit = reporter.time("BM_FloorWithCommit");
  // The goal, against the floor with its commit: by processor time and by system calls.
  constexpr double kGoal = 1.5;
  if (library > 0 && floorWithCommit > 0) {
    const double ratio = library / floorWithCommit;
    std::printf(
        "\n%d raw events to one posted batch: library %.3f ms, floor with its commit %.3f ms, "
        "ratio %.2fx (goal: within %.1fx: %s)\n",
        EventCount(), library, floorWithCommit, ratio, kGoal, ratio <= kGoal ? "met" : "MISSED");
  }
  if (library > 0 && floor > 0) {
    std::printf("against the plain floor (no commit): %.3f ms, ratio %.2fx\n", floor,
                library / floor);
  }
  const double bundling = reporter.time("BM_Bundling");
  if (library > 0 && bundling > 0) {
    std::printf("of the library's time: bundling %.3f ms, the rest of the pass %.3f ms\n", bundling,
                library - bundling);
  }
  std::printf("%s\n", bench_support::CountingDescription().c_str());
  const bench_support::Usage libraryUsage = bench_support::ReportedUsage(reporter, "BM_Library");
  const bench_support::Usage floorUsage = bench_support::ReportedUsage(reporter, "BM_Floor");
  const bench_support::Usage committedUsage =
      bench_support::ReportedUsage(reporter, "BM_FloorWithCommit");
  const double cpuRatio =
      committedUsage.cpu() > 0 ? libraryUsage.cpu() / committedUsage.cpu() : 0.0;
  std::printf(
      "processor time an upload: library %.3f ms, floor with its commit %.3f ms (%.2fx; goal: "
      "within %.1fx: %s)\n",
      libraryUsage.cpu() / 1000, committedUsage.cpu() / 1000, cpuRatio, kGoal,
      cpuRatio > 0 && cpuRatio <= kGoal ? "met" : "MISSED");
  bench_support::PrintCounts("counts an upload, against the floor with its commit", libraryUsage,
                             committedUsage);
  bench_support::PrintCounts("counts an upload, against the plain floor", libraryUsage, floorUsage);
  if (firstUpload) {
    std::printf("the process's first upload: processor time %.3f ms (%.2fx the later ones')\n",
                firstUpload->cpu() / 1000,
                libraryUsage.cpu() > 0 ? firstUpload->cpu() / libraryUsage.cpu() : 0.0);
    bench_support::PrintCounts("counts of the first upload, against the later ones", *firstUpload,
                               libraryUsage);
  }
  if (textWarmUp) {
    std::printf(
        "the text library's warm-up, once a process (its first text call): processor "
        "time %.3f ms\n",
        textWarmUp->cpu() / 1000);
  }
  benchmark::Shutdown();
  return 0;
}
