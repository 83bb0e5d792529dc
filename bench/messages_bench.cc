// Encode and decode of one bundle of 100 events with 5 parameters each, in one run:
// - Runtime: the message runtime (message_runtime/), from and to its records;
// - NanopbFloor: what nanopb itself costs for the same message, the floor of the runtime's design:
//   one plain pb_encode of nanopb structs filled beforehand, and two plain pb_decode passes over
//   the same bytes (every nested message decoded, every string read, nothing kept);
// - Libprotobuf: libprotobuf's generated code for the same .proto, for reference.
// DecodeRatio puts the runtime's decode beside the floor's in one run and fails past 1.05x.
// And the deep program entity (about 1 MB at 10, 50 and 99 levels), encoded and decoded by the
// runtime: the times should not grow with the depth.
// VELLUM_BENCH_SMOKE=1 uses 10 events and a 64 KB entity.
#include <benchmark/benchmark.h>
#include <pb_decode.h>
#include <pb_encode.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "measurement.pb.h"                       // libprotobuf's classes (apmpb::...)
#include "measurement/messages/measurement.pb.h"  // nanopb's structs (apmpb_...)
#include "measurement/messages/measurement_messages.h"
#include "measurement/messages/testdata/deep_entity.h"

namespace {

// Only the variable's presence is tested, so any value, even "0" or an empty one, selects the
// smaller sizes.
bool Smoke() { return std::getenv("VELLUM_BENCH_SMOKE") != nullptr; }
// The runtime bundle, the floor's structs and the libprotobuf check all take their event count
// from here, so they describe the same message: 10 events in smoke runs, 100 otherwise.
int EventCount() { return Smoke() ? 10 : 100; }

// Builds the bundle through the runtime's setters. Each event gets five parameters whose value
// kind follows p % 3: p = 0 and 3 get a string, p = 1 and 4 an integer, p = 2 a double. For event
// i = 7, parameter 4 holds 1000 + 7 * 4 = 1028 and parameter 2 holds 0.5 * 7 = 3.5.
APMPBMeasurementBundle MakeBundle() {
  std::vector<APMPBEvent> events;
  for (int i = 0; i < EventCount(); ++i) {
    std::vector<APMPBEventParam> params;
    for (int p = 0; p < 5; ++p) {
      APMPBEventParam param;
      APMPBMessageSetString(param, APMPBEventParam::kName, "_param_" + std::to_string(p));
      switch (p % 3) {
        case 0:
          APMPBMessageSetString(param, APMPBEventParam::kStringValue, "value of the parameter");
          break;
        case 1:
          // The value depends on both indices, so every event's integers differ except for p = 0,
          // which never reaches this branch.
          APMPBMessageSetInt64(param, APMPBEventParam::kIntValue, 1000 + i * p);
          break;
        default:
          APMPBMessageSetDouble(param, APMPBEventParam::kDoubleValue, 0.5 * i);
      }
      params.push_back(std::move(param));
    }
    APMPBEvent event;
    APMPBMessageSetArray(event, APMPBEvent::kParams, params);
    APMPBMessageSetString(event, APMPBEvent::kName, "screen_view");
    APMPBMessageSetInt64(event, APMPBEvent::kTimestampMillis, 1700000000000 + i);
    APMPBMessageSetInt64(event, APMPBEvent::kPreviousTimestampMillis, 1699999999000 + i);
    events.push_back(std::move(event));
  }
  APMPBMeasurementBundle bundle;
  APMPBMessageSetInt32(bundle, APMPBMeasurementBundle::kField1, 1);
  APMPBMessageSetArray(bundle, APMPBMeasurementBundle::kEvents, events);
  APMPBMessageSetString(bundle, APMPBMeasurementBundle::kPlatform, "ios");
  APMPBMessageSetString(bundle, APMPBMeasurementBundle::kAppId, "com.example.vault");
  APMPBMessageSetString(bundle, APMPBMeasurementBundle::kAppVersion, "1.2.3");
  APMPBMessageSetInt64(bundle, APMPBMeasurementBundle::kStartTimestampMillis, 1700000000000);
  APMPBMessageSetInt64(bundle, APMPBMeasurementBundle::kEndTimestampMillis, 1700000000099);
  return bundle;
}

// The bundle is encoded once and kept for the whole process, never freed. All decode benchmarks
// read these bytes, and the floor's encode and the libprotobuf check compare their output against
// them.
const std::string& BundleBytes() {
  static const std::string* bytes = new std::string(*MakeBundle().protoBuffer());
  return *bytes;
}

void BM_DecodeRuntime(benchmark::State& state) {
  const std::string& bytes = BundleBytes();
  bench_support::Meter meter;
  for (auto _ : state) {
    // A new bundle is decoded from the same bytes on every iteration. Its result is only kept
    // alive by DoNotOptimize and is never checked.
    auto bundle = APMPBMeasurementBundle::initWithBuffer(
        bytes, measurement_messages::kDecodeLimitsForOwnBytes);
    benchmark::DoNotOptimize(bundle);
  }
  // The meter gets the iteration count as the number of decodes it spreads its figures over.
  meter.report(state, state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_DecodeRuntime);

void BM_DecodeLibprotobuf(benchmark::State& state) {
  const std::string& bytes = BundleBytes();
  for (auto _ : state) {
    // A fresh message on each iteration, so the decode's allocations are timed as well.
    apmpb::MeasurementBundle bundle;
    bool ok = bundle.ParseFromString(bytes);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(bundle);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_DecodeLibprotobuf);

void BM_EncodeRuntime(benchmark::State& state) {
  // Built once, outside the timing. Each iteration encodes the same records again, and the size of
  // the last encoding gives the bytes processed.
  APMPBMeasurementBundle bundle = MakeBundle();
  size_t size = 0;
  for (auto _ : state) {
    std::optional<std::string> bytes = bundle.protoBuffer();
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_EncodeRuntime);

void BM_EncodeLibprotobuf(benchmark::State& state) {
  apmpb::MeasurementBundle bundle;
  // Parsed from the runtime's bytes, so libprotobuf encodes the same content that the runtime
  // does.
  if (!bundle.ParseFromString(BundleBytes())) state.SkipWithError("parse failed");
  size_t size = 0;
  for (auto _ : state) {
    std::string bytes;
    bundle.SerializeToString(&bytes);
    size = bytes.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_EncodeLibprotobuf);

// ---- nanopb's floor: the same bundle as plain nanopb structs ----

struct FloorParam {
  // Owns the text that the name callback in `fields` points at. The struct must not move once its
  // callbacks are set.
  std::string name;
  std::string stringValue;
  // The nanopb struct handed to pb_encode. Its string callbacks hold addresses of the strings
  // above.
  apmpb_EventParam fields = apmpb_EventParam_init_zero;
};

// Owns the event's name and its parameters. The params callback in `fields` points at `params`, so
// that vector must not reallocate after setup.
struct FloorEvent {
  std::string name;
  std::vector<FloorParam> params;
  apmpb_Event fields = apmpb_Event_init_zero;
};

// Top-level owner. The events callback and the three string callbacks point into this object, so
// it stays at one heap address behind a unique_ptr.
struct FloorBundle {
  std::string platform;
  std::string appId;
  std::string appVersion;
  std::vector<FloorEvent> events;
  apmpb_MeasurementBundle fields = apmpb_MeasurementBundle_init_zero;
};

// Writes the field's tag and then the length-prefixed text. `arg` holds the std::string address
// that SetString stored.
bool EncodeString(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto* text = static_cast<const std::string*>(*arg);
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(text->data()), text->size());
}

// Writes one tag plus submessage per parameter, as a repeated field. nanopb's pb_encode_submessage
// runs a sizing pass before writing, so the nested string callbacks run twice for each parameter.
bool EncodeParams(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  for (const FloorParam& param : *static_cast<const std::vector<FloorParam>*>(*arg)) {
    if (!pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, apmpb_EventParam_fields, &param.fields)) {
      return false;
    }
  }
  return true;
}

bool EncodeEvents(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  for (const FloorEvent& event : *static_cast<const std::vector<FloorEvent>*>(*arg)) {
    if (!pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, apmpb_Event_fields, &event.fields)) {
      return false;
    }
  }
  return true;
}

// pb_callback_t keeps a non-const void pointer, hence the const_cast. The string is only read
// through it, and it must outlive every encode.
void SetString(pb_callback_t& callback, const std::string& text) {
  callback.funcs.encode = &EncodeString;
  callback.arg = const_cast<std::string*>(&text);
}

// The structs of MakeBundle(), filled once; the pointers inside stay valid as nothing moves after.
std::unique_ptr<FloorBundle> MakeFloorBundle() {
  auto bundle = std::make_unique<FloorBundle>();
  // Both vectors are sized before any callback takes an address inside them. Growing either
  // afterwards would leave the stored pointers dangling.
  bundle->events.resize(EventCount());
  for (int i = 0; i < EventCount(); ++i) {
    FloorEvent& event = bundle->events[i];
    event.name = "screen_view";
    event.params.resize(5);
    for (int p = 0; p < 5; ++p) {
      FloorParam& param = event.params[p];
      param.name = "_param_" + std::to_string(p);
      SetString(param.fields.name, param.name);
      // The same branches and values as MakeBundle, so both produce byte-identical encodings.
      switch (p % 3) {
        case 0:
          param.stringValue = "value of the parameter";
          SetString(param.fields.string_value, param.stringValue);
          break;
        case 1:
          // Optional scalar fields are only written when their has_ flag is set. Without it the
          // int would be left out of the bytes.
          param.fields.has_int_value = true;
          param.fields.int_value = 1000 + i * p;
          break;
        default:
          param.fields.has_double_value = true;
          param.fields.double_value = 0.5 * i;
      }
    }
    event.fields.params.funcs.encode = &EncodeParams;
    event.fields.params.arg = &event.params;
    SetString(event.fields.name, event.name);
    event.fields.has_timestamp_millis = true;
    event.fields.timestamp_millis = 1700000000000 + i;
    event.fields.has_previous_timestamp_millis = true;
    event.fields.previous_timestamp_millis = 1699999999000 + i;
  }
  bundle->platform = "ios";
  bundle->appId = "com.example.vault";
  bundle->appVersion = "1.2.3";
  apmpb_MeasurementBundle& fields = bundle->fields;
  fields.has_field_1 = true;
  fields.field_1 = 1;
  fields.events.funcs.encode = &EncodeEvents;
  fields.events.arg = &bundle->events;
  SetString(fields.platform, bundle->platform);
  SetString(fields.app_id, bundle->appId);
  SetString(fields.app_version, bundle->appVersion);
  fields.has_start_timestamp_millis = true;
  fields.start_timestamp_millis = 1700000000000;
  fields.has_end_timestamp_millis = true;
  fields.end_timestamp_millis = 1700000000099;
  return bundle;
}

void BM_EncodeNanopbFloor(benchmark::State& state) {
  std::unique_ptr<FloorBundle> bundle = MakeFloorBundle();
  // The buffer has exactly the runtime's size. Longer output makes pb_encode return false, and
  // shorter output leaves trailing zeros that the comparison after the loop catches.
  std::string out(BundleBytes().size(), '\0');
  for (auto _ : state) {
    // A new stream on each iteration, so writing starts again at offset zero.
    pb_ostream_t stream =
        pb_ostream_from_buffer(reinterpret_cast<pb_byte_t*>(out.data()), out.size());
    bool ok = pb_encode(&stream, apmpb_MeasurementBundle_fields, &bundle->fields);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  // Checked once after timing: the floor must have produced exactly the runtime's bytes, or its
  // times are not comparable.
  if (out != BundleBytes()) state.SkipWithError("the floor wrote other bytes than the runtime");
  state.SetBytesProcessed(state.iterations() * out.size());
}
BENCHMARK(BM_EncodeNanopbFloor);

// Decoding callbacks of the floor: strings are read into a small buffer, sub-messages decoded
// into structs on the stack; nothing is kept.
bool ReadString(pb_istream_t* stream, const pb_field_t*, void**) {
  // nanopb hands a string callback a substream bounded to the field's length. The loop drains it
  // in 64-byte pieces, so a 100-byte string is read as 64 and then 36 bytes, and the 22-byte
  // "value of the parameter" in a single read.
  pb_byte_t text[64];
  while (stream->bytes_left > 0) {
    size_t n = stream->bytes_left < sizeof(text) ? stream->bytes_left : sizeof(text);
    if (!pb_read(stream, text, n)) return false;
  }
  benchmark::DoNotOptimize(text);
  return true;
}

// nanopb calls this once per element of the repeated field. Each element is decoded into a zeroed
// struct on the stack and then dropped.
bool DecodeParam(pb_istream_t* stream, const pb_field_t*, void**) {
  apmpb_EventParam param = apmpb_EventParam_init_zero;
  param.name.funcs.decode = &ReadString;
  param.string_value.funcs.decode = &ReadString;
  param.param_value.funcs.decode = &DecodeParam;
  return pb_decode(stream, apmpb_EventParam_fields, &param);
}

bool DecodeEvent(pb_istream_t* stream, const pb_field_t*, void**) {
  apmpb_Event event = apmpb_Event_init_zero;
  event.params.funcs.decode = &DecodeParam;
  event.name.funcs.decode = &ReadString;
  return pb_decode(stream, apmpb_Event_fields, &event);
}

// One call decodes the bytes twice, so each floor figure covers two full decodes. Once a pass
// fails, the && skips decoding in the remaining pass.
bool DecodeFloor(const std::string& bytes) {
  bool ok = true;
  for (int pass = 0; pass < 2; ++pass) {
    // Zeroed again for each pass, so no state or callback carries over from the pass before.
    apmpb_MeasurementBundle bundle = apmpb_MeasurementBundle_init_zero;
    bundle.events.funcs.decode = &DecodeEvent;
    bundle.platform.funcs.decode = &ReadString;
    bundle.app_id.funcs.decode = &ReadString;
    bundle.app_version.funcs.decode = &ReadString;
    pb_istream_t stream =
        pb_istream_from_buffer(reinterpret_cast<const pb_byte_t*>(bytes.data()), bytes.size());
    ok = ok && pb_decode(&stream, apmpb_MeasurementBundle_fields, &bundle);
  }
  return ok;
}

void BM_DecodeNanopbFloor(benchmark::State& state) {
  const std::string& bytes = BundleBytes();
  bench_support::Meter meter;
  for (auto _ : state) {
    bool ok = DecodeFloor(bytes);
    benchmark::DoNotOptimize(ok);
  }
  meter.report(state, state.iterations());
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_DecodeNanopbFloor);

// CPU time of the calling thread only, so time lost to preemption by other load is not counted.
// For example, tv_sec 2 with tv_nsec 500000000 gives 2.5 seconds.
double ThreadCPUSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The runtime's decode against the floor, side by side in one run: blocks of each in turn, the
// cheapest block of each side compared (the machine's load falls on both alike). The runtime's
// decode (with its walk over every key and its limits) must stay within 1.05 times the floor.
void BM_DecodeRatio(benchmark::State& state) {
  constexpr double kMaxRatio = 1.05;
  const std::string& bytes = BundleBytes();
  const int perBlock = Smoke() ? 100 : 200;
  // Both minima start far above any block's time, so the first block of each side always replaces
  // them.
  double runtimeBest = 1e9;
  double floorBest = 1e9;
  for (auto _ : state) {
    // Ten blocks, each running the runtime and then the floor. Interleaving them means a slow
    // period hits both sides, and the minimum keeps each side's least disturbed block.
    for (int block = 0; block < 10; ++block) {
      double start = ThreadCPUSeconds();
      for (int i = 0; i < perBlock; ++i) {
        auto bundle = APMPBMeasurementBundle::initWithBuffer(
            bytes, measurement_messages::kDecodeLimitsForOwnBytes);
        benchmark::DoNotOptimize(bundle);
      }
      runtimeBest = std::min(runtimeBest, ThreadCPUSeconds() - start);
      start = ThreadCPUSeconds();
      for (int i = 0; i < perBlock; ++i) {
        bool ok = DecodeFloor(bytes);
        benchmark::DoNotOptimize(ok);
      }
      floorBest = std::min(floorBest, ThreadCPUSeconds() - start);
    }
  }
  // Example: runtime best 0.00210 s against floor best 0.00200 s gives 1.05, which passes; 0.00211
  // s gives 1.055, which is skipped with an error. The counters divide by perBlock, so 0.00200 s
  // over 200 decodes reads as 10 us.
  const double ratio = runtimeBest / floorBest;
  state.counters["runtime_us"] = runtimeBest / perBlock * 1e6;
  state.counters["nanopb_us"] = floorBest / perBlock * 1e6;
  state.counters["ratio"] = ratio;
#ifdef __OPTIMIZE__
  const bool judged = true;
#else
  const bool judged = false;  // a debug build's runtime beside an optimised nanopb says nothing
#endif
  if (judged && ratio > kMaxRatio) {
    // snprintf truncates the message to the 96-byte buffer and always ends it with a NUL.
    char line[96];
    std::snprintf(line, sizeof(line), "the runtime's decode is %.2fx nanopb's (at most %.2fx)",
                  ratio, kMaxRatio);
    state.SkipWithError(line);
  }
}
// One iteration runs all ten block pairs, so the comparison is made once per run.
BENCHMARK(BM_DecodeRatio)->Iterations(1);

// ---- The deep program entity ----

std::string DeepEntity(int levels) {
  // Size is 64 KiB in smoke runs and 1 MiB otherwise, with the nesting depth taken from the
  // benchmark's argument.
  return messages_testdata::DeepEntityBytes(levels, Smoke() ? (64 << 10) : (1 << 20));
}

void BM_EncodeDeepEntity(benchmark::State& state) {
  // Decoded once outside the timing. Only the encode is measured.
  std::optional<APMPBRuntimeEntity> entity = APMPBRuntimeEntity::initWithBuffer(
      DeepEntity(static_cast<int>(state.range(0))), measurement_messages::kDecodeLimitsForOwnBytes);
  // After SkipWithError the state's loop runs no iterations, so the empty optional is never
  // dereferenced.
  if (!entity.has_value()) state.SkipWithError("the entity does not decode");
  size_t size = 0;
  for (auto _ : state) {
    std::optional<std::string> bytes = entity->protoBuffer();
    size = bytes->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_EncodeDeepEntity)->Arg(10)->Arg(50)->Arg(99)->Unit(benchmark::kMillisecond);

void BM_DecodeDeepEntity(benchmark::State& state) {
  // The bytes are built once per argument, before timing starts.
  std::string bytes = DeepEntity(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto entity =
        APMPBRuntimeEntity::initWithBuffer(bytes, measurement_messages::kDecodeLimitsForOwnBytes);
    benchmark::DoNotOptimize(entity);
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_DecodeDeepEntity)->Arg(10)->Arg(50)->Arg(99)->Unit(benchmark::kMillisecond);

// Both sides must read and write the same bytes, or the comparison means nothing.
void BM_SameBytes(benchmark::State& state) {
  // libprotobuf parses the runtime's bytes and re-encodes them. Agreement requires a successful
  // parse, identical bytes and the expected number of events.
  apmpb::MeasurementBundle reference;
  bool same = reference.ParseFromString(BundleBytes()) &&
              reference.SerializeAsString() == BundleBytes() &&
              reference.events_size() == EventCount();
  if (!same) state.SkipWithError("libprotobuf and the runtime disagree on the bundle's bytes");
  // The loop only satisfies the framework. The single iteration carries no timing of interest.
  for (auto _ : state) benchmark::DoNotOptimize(same);
}
BENCHMARK(BM_SameBytes)->Iterations(1);

}  // namespace

// BENCHMARK_MAIN defines main, which parses the benchmark flags and runs every benchmark
// registered above.
BENCHMARK_MAIN();
