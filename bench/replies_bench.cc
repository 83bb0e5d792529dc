// Every reader of network bytes in the measurement library, at its cap, with the shapes that are
// cheapest to send and costliest to read: many empty messages or values, unknown fields, packed
// runs, deep nesting within the limits, long numbers and texts, compressed bodies that inflate
// far, and the largest reply each reader takes. Each row reads one reply as the library reads it
// on the worker queue: the configuration fetch (its decode and the audience store's measuring in
// place, which come before anything is copied or stored), the deferred deep link, the search-ad
// attribution, the experiments (inflating and decoding) and the SKAdNetwork conversion value.
// The membership and conversion clients have their rows in membership_bench ("reply_1mib").
//
// The figures: the CPU time of one read, and apart from it the peak heap the read adds
// (peak_growth_MiB: this program counts every block malloc hands out and takes back, so the
// figure is the heap in use at its highest during the read, less what was in use before it). A row
// whose read takes more than 50 ms of CPU or adds more than 64 MiB ends with an error, so a reader
// whose limit is removed shows here as a failed row. "taken" says whether the reader takes the
// reply (1) or refuses it (0). VELLUM_BENCH_SMOKE=1 runs the same rows once each.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "measurement/core/measurement.h"
#include "measurement/data/audience_filters.h"
#include "measurement/data/audience_test_util.h"
#include "measurement/data/search_ad_reporter.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/storage/experiment_fetcher.h"
#include "platform/utilities/gzip.h"
#include "platform/utilities/network.h"
#include "testing/bytes.h"

// ---- Counting the heap ----

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace {

std::atomic<int64_t> heapInUse{0};
std::atomic<int64_t> heapPeak{0};

void noteHeap(void* block, bool taken) {
  if (block == nullptr) return;
  const auto size = static_cast<int64_t>(malloc_usable_size(block));
  const int64_t now = heapInUse.fetch_add(taken ? size : -size) + (taken ? size : -size);
  int64_t peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
  void* block = __libc_malloc(size);
  noteHeap(block, true);
  return block;
}
void* calloc(size_t count, size_t size) {
  void* block = __libc_calloc(count, size);
  noteHeap(block, true);
  return block;
}
void* realloc(void* block, size_t size) {
  noteHeap(block, false);
  void* moved = __libc_realloc(block, size);
  noteHeap(moved != nullptr ? moved : (size == 0 ? nullptr : block), true);
  return moved;
}
void free(void* block) {
  noteHeap(block, false);
  __libc_free(block);
}
void* memalign(size_t alignment, size_t size) {
  void* block = __libc_memalign(alignment, size);
  noteHeap(block, true);
  return block;
}
void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void** out, size_t alignment, size_t size) {
  *out = memalign(alignment, size);
  return *out != nullptr ? 0 : 12;  // ENOMEM
}
}

namespace {

// The heap `step` adds at its highest, in MiB.
template <typename Step>
double PeakHeapGrowthMiB(Step step) {
  const int64_t before = heapInUse.load();
  heapPeak.store(before);
  step();
  return static_cast<double>(heapPeak.load() - before) / (1 << 20);
}

constexpr double kMaxCPUMilliseconds = 50;
constexpr double kMaxPeakGrowthMiB = 64;

// ---- Building replies ----

// A length-delimited field.
std::string Field(int tag, const std::string& body) {
  return testing_support::delimitedBytes(static_cast<uint32_t>(tag), body);
}

// `unit` repeated while the whole stays within `size` bytes less `header` (room for the fields
// around it).
std::string Filled(const std::string& unit, size_t size, size_t header = 8) {
  std::string out;
  out.reserve(size);
  while (out.size() + unit.size() + header <= size) out += unit;
  return out;
}

// `open`, then `unit` joined by commas, then `close`, within `size` bytes.
std::string JSONFilled(const std::string& open, const std::string& unit, const std::string& close,
                       size_t size) {
  std::string out = open;
  out.reserve(size);
  for (size_t i = 0;; ++i) {
    const size_t next = (i == 0 ? 0 : 1) + unit.size();
    if (out.size() + next + close.size() > size) break;
    if (i != 0) out += ',';
    out += unit;
  }
  return out + close;
}

std::string JSONNested(size_t depth) {
  return std::string(depth, '[') + "0" + std::string(depth, ']');
}

std::string Gzipped(const std::string& bytes) { return *doz_dataByGzippingData(bytes); }

// ---- The readers ----

enum class Reader { kConfiguration, kDeepLink, kSearchAd, kExperiments, kSKAN };

// One read of `body` as the library reads it; whether the reader took it.
bool Read(Reader reader, const std::string& body) {
  switch (reader) {
    case Reader::kConfiguration: {
      absl::StatusOr<APMPBMeasurementConfig> decoded = APMDecodeMeasurementConfig(body);
      if (!decoded.ok()) return false;
      // The configuration that is kept, and the audience store's first step, in place, before it
      // copies anything.
      std::optional<APMPBMeasurementConfig> settings =
          APMPBMessageCopyWithoutField(*decoded, APMPBMeasurementConfig::kAudiences);
      if (!settings) return false;
      const APMPBMessageItems<APMPBAudience> audiences =
          APMPBMessageGetItems<APMPBAudience>(*decoded, APMPBMeasurementConfig::kAudiences);
      if (audiences.size() > static_cast<size_t>(APMAudienceLimits::current().maxAudienceCount)) {
        return false;
      }
      size_t held = 0;
      for (const APMPBAudience& audience : audiences) {
        held += APMAudienceHeldBytes(audience, kAPMAudienceMaxConfigurationBytes - held);
        if (held > kAPMAudienceMaxConfigurationBytes) return false;
      }
      return true;
    }
    case Reader::kDeepLink:
      return APMMeasurement::deepLinkInfoFromResponseData(body).has_value();
    case Reader::kSearchAd: {
      std::string reason;
      return APMSearchAdReporter::replyFromData(body, &reason).has_value();
    }
    case Reader::kExperiments: {
      // As the fetch's completion does: inflated within the reply cap, then decoded.
      absl::StatusOr<std::string> inflated =
          doz_dataByInflatingGzippedData(body, APMETaskManager::kMaxResponseBytes);
      if (!inflated.ok()) return false;
      auto snapshots = APMETaskManager::experimentSnapshotsFromData(*inflated);
      return snapshots.has_value() && !snapshots->empty();
    }
    case Reader::kSKAN: {
      // A gzipped body comes labelled as one; the rest as they are.
      VUZHTTPResponse response;
      response.statusCode = 200;
      if (body.rfind("\x1f\x8b", 0) == 0) response.allHeaderFields["Content-Encoding"] = "gzip";
      const std::optional<std::string> inflated =
          APMMeasurement::SKANInflatedResponseBody(response, body);
      return APMPBSkAdNetworkConversionValueResponse::initWithBuffer(
                 inflated ? std::string_view(*inflated) : std::string_view(body),
                 APMMeasurement::kSKANResponseLimits)
          .has_value();
    }
  }
  return false;
}

// ---- The rows ----

constexpr size_t kNetworkCap = VUZAvavodu::kMaxResponseBytes;
constexpr size_t kSearchAdCap = APMSearchAdReporter::kMaxReplyBytes;
constexpr size_t kDeepLinkCap = APMMeasurement::kDeferredDeepLinkMaxReplyBytes;
constexpr size_t kExperimentsCap = APMETaskManager::kMaxResponseBytes;
// Field 15, a varint 0: no field of the experiment or conversion-value replies; field 12 likewise
// of the configuration.
const std::string kEmptyVarintField("\x78\x00", 2);
const std::string kEmptyConfigVarintField("\x60\x00", 2);

// A configuration of these audiences (audience_test_util).
std::string AudienceConfiguration(const std::vector<APMPBAudience>& audiences) {
  APMPBMeasurementConfig config;
  APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, "app");
  APMPBMessageSetArray(config, APMPBMeasurementConfig::kAudiences, audiences);
  return config.protoBuffer().value_or("");
}
std::string ListConfiguration(int audiences) {
  return AudienceConfiguration(audience_test::servedLargestLists(audiences));
}

// A program entity nested `depth` deep, repeated to fill the configuration.
std::string NestedEntities(size_t size) {
  std::string entity = Field(4, "x");
  for (int level = 0; level < measurement_messages::kMaxMessageNestingDepth - 2; ++level) {
    entity = Field(2, entity);
  }
  return Field(9, Field(1, Filled(entity, size - 16)));
}

std::string Repeated(const std::string& unit, size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// An experiment reply: one snapshot of one experiment holding `flags` copies of `flag`.
std::string ExperimentReply(size_t flags, const std::string& flag) {
  const std::string experiment =
      Field(2, std::string("\x08\x05", 2) + Repeated(Field(2, flag), flags));
  return Field(1, Field(1, "sdk") + experiment);
}

bool Smoke() {
  const char* smoke = std::getenv("VELLUM_BENCH_SMOKE");
  return smoke != nullptr && std::string(smoke) == "1";
}

struct Row {
  const char* name;
  Reader reader;
  std::string (*make)();
};

const Row kRows[] = {
    // The configuration: 32 MiB, the network's cap, decoded on the worker queue.
    {"config_empty_parameter_filters", Reader::kConfiguration,
     [] { return Field(6, Field(3, Filled(Field(3, ""), kNetworkCap - 16))); }},
    {"config_empty_audiences", Reader::kConfiguration,
     [] { return Filled(Field(6, ""), kNetworkCap, 0); }},
    {"config_empty_settings", Reader::kConfiguration,
     [] { return Filled(Field(4, ""), kNetworkCap, 0); }},
    {"config_unknown_fields", Reader::kConfiguration,
     [] { return Filled(kEmptyConfigVarintField, kNetworkCap, 0); }},
    {"config_packed_experiment_ids", Reader::kConfiguration,
     [] { return Field(20, std::string(kNetworkCap - 16, '\x01')); }},
    {"config_nested_program_entities", Reader::kConfiguration,
     [] { return NestedEntities(kNetworkCap); }},
    {"config_long_setting_values", Reader::kConfiguration,
     [] {
       return Filled(Field(4, Field(2, std::string(kAPMPBMaxStringFieldSize, 'v'))), kNetworkCap,
                     0);
     }},
    {"config_largest_lists_refused", Reader::kConfiguration,
     [] { return ListConfiguration(audience_test::kServedAudiences); }},
    {"config_largest_lists_taken", Reader::kConfiguration, [] { return ListConfiguration(5); }},
    // The most filters the audience limits let a configuration hold: 100 audiences x 10 event
    // filters x 25 parameter filters.
    {"config_most_filters_taken", Reader::kConfiguration,
     [] { return AudienceConfiguration(audience_test::servedParameterFilters()); }},
    // The deferred deep link: the measurement network's 32 MiB, then the reader's own bounds.
    {"deep_link_empty_objects_network_cap", Reader::kDeepLink,
     [] { return JSONFilled("[", "{}", "]", kNetworkCap); }},
    {"deep_link_empty_objects", Reader::kDeepLink,
     [] { return JSONFilled("[", "{}", "]", kDeepLinkCap); }},
    {"deep_link_nesting", Reader::kDeepLink, [] { return JSONNested(kDeepLinkCap / 2 - 1); }},
    {"deep_link_long_number", Reader::kDeepLink,
     [] { return "[0." + std::string(kDeepLinkCap - 4, '1') + "]"; }},
    {"deep_link_largest_taken", Reader::kDeepLink,
     [] {
       return R"({"deeplink":"https://example.com/)" + std::string(kDeepLinkCap - 64, 'p') +
              R"(","zclid":"z","timestamp":1})";
     }},
    // The search-ad attribution: its network object's cap (and, should another network object
    // with the default cap hand it a reply, the reader's own bound).
    {"search_ad_empty_objects_network_default", Reader::kSearchAd,
     [] { return JSONFilled("[", "{}", "]", kNetworkCap); }},
    {"search_ad_empty_objects", Reader::kSearchAd,
     [] { return JSONFilled("[", "{}", "]", kSearchAdCap); }},
    {"search_ad_nesting", Reader::kSearchAd, [] { return JSONNested(kSearchAdCap / 2 - 1); }},
    {"search_ad_long_number", Reader::kSearchAd,
     [] { return "[0." + std::string(kSearchAdCap - 4, '1') + "]"; }},
    {"search_ad_largest_taken", Reader::kSearchAd,
     [] {
       return R"({"attribution":true,"campaignId":1,"keywordId":")" +
              std::string(kSearchAdCap - 64, 'k') + R"("})";
     }},
    // The experiments: a gzipped body, measured by what it inflates to.
    {"experiments_empty_flags", Reader::kExperiments,
     [] { return Gzipped(ExperimentReply(kExperimentsCap / 2 - 64, "")); }},
    {"experiments_unknown_fields", Reader::kExperiments,
     [] { return Gzipped(Filled(kEmptyVarintField, kExperimentsCap, 0)); }},
    {"experiments_inflating_past_cap", Reader::kExperiments,
     [] { return Gzipped(std::string(kNetworkCap, '\0')); }},
    {"experiments_most_flags", Reader::kExperiments,
     [] {
       // Three fields a flag, to the reply's field limit.
       const size_t flags = APMETaskManager::kResponseLimits.maxFields / 3 - 16;
       return Gzipped(ExperimentReply(flags, Field(1, "f") + Field(3, "v")));
     }},
    // The SKAdNetwork conversion value: the network's 32 MiB, gzipped or not.
    {"skan_unknown_fields", Reader::kSKAN,
     [] { return Filled(kEmptyVarintField, kNetworkCap, 0); }},
    {"skan_inflating_past_cap", Reader::kSKAN,
     [] { return Gzipped(std::string(kNetworkCap, '\0')); }},
    {"skan_long_text", Reader::kSKAN,
     [] {
       return Gzipped(
           Field(2, std::string(APMMeasurement::kSKANMaxInflatedResponseBytes - 8, 'e')));
     }},
};

double ThreadCPUMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void BM_Reply(benchmark::State& state) {
  const Row& row = kRows[state.range(0)];
  state.SetLabel(row.name);
  const std::string body = row.make();
  state.counters["reply_MiB"] = static_cast<double>(body.size()) / (1 << 20);
  bool taken = false;
  double cpu = 0;
  int64_t reads = 0;
  for (auto _ : state) {
    const double start = ThreadCPUMilliseconds();
    taken = Read(row.reader, body);
    cpu += ThreadCPUMilliseconds() - start;
    ++reads;
  }
  const double grown = PeakHeapGrowthMiB([&] { Read(row.reader, body); });
  state.counters["taken"] = taken;
  state.counters["peak_growth_MiB"] = grown;
  const double perRead = reads > 0 ? cpu / static_cast<double>(reads) : 0;
  if (perRead > kMaxCPUMilliseconds || grown > kMaxPeakGrowthMiB) {
    char line[160];
    std::snprintf(line, sizeof(line), "over the reader's budget: %.1f ms CPU, %.1f MiB", perRead,
                  grown);
    state.SkipWithError(line);
  }
}

void Rows(benchmark::internal::Benchmark* benchmark) {
  for (int64_t row = 0; row < static_cast<int64_t>(std::size(kRows)); ++row) benchmark->Arg(row);
  benchmark->Unit(benchmark::kMillisecond);
  if (Smoke()) benchmark->Iterations(1);
}
BENCHMARK(BM_Reply)->Name("reply_at_cap")->Apply(Rows);

}  // namespace

BENCHMARK_MAIN();
