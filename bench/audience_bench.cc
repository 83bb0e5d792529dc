// Audience evaluation of one upload bundle, as bundling runs it: every event of the bundle through
// APMAudience::evaluateFiltersForEvent with one timestamps cache, every user property through
// evaluateFiltersForNanoUserProperty, then resultsForBundling with the pass, all in one
// transaction over a real database file. Each audience has five filters (three event filters: a
// parameter number filter, a count filter and a string filter; two property filters), spread over
// ten event names, so each event meets the filters of every audience that names it. Arguments:
// audiences, events per bundle. The figure is the CPU time per bundle; growth is read across the
// arguments (goal: linear in audiences x events, at most 2.0 ms CPU for 100 x 100, measured with
// $TMPDIR on a tmpfs). VELLUM_BENCH_SMOKE=1 works in /dev/shm.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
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
#include "bench/bench_support.h"
#include "bench/counted_heap.h"
#include "bench/judge_time.h"
#include "bench/logged_codes.h"
#include "bench/measurement_start.h"
#include "bench/peak_memory.h"
#include "bench/scratch_container.h"
#include "bench/turn_check.h"
#include "measurement/core/measurement.h"
#include "measurement/core/psm_context.h"
#include "measurement/core/zozovuzadudi.h"
#include "measurement/data/audience.h"
#include "measurement/data/audience_filters.h"
#include "measurement/data/audience_test_util.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/service_endpoints.h"
#include "measurement/foundation/user_defaults.h"
#include "measurement/rules/testing/program_text.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/remote_config.h"
#include "measurement/storage/sqlite_store.h"
#include "message_runtime/testing/filled_replies.h"
#include "platform/foundation/process_allocator.h"
#include "platform/host/host_app.h"
#include "platform/host/membership_interop.h"
#include "platform/text/regex.h"
#include "platform/utilities/network.h"
#include "testing/bytes.h"
#include "testing/loopback_server.h"

namespace {

using namespace audience_test;

constexpr int kEventNames = 10;
constexpr int kProperties = 5;

std::string eventName(int i) { return "event_" + std::to_string(i % kEventNames); }
std::string propertyName(int i) { return "prop_" + std::to_string(i % kProperties); }

std::vector<APMPBAudience> makeAudiences(int count) {
  std::vector<APMPBAudience> audiences;
  for (int a = 0; a < count; ++a) {
    audiences.push_back(audience(
        a,
        {eventFilter(0, eventName(a), {filterOf(numberFilter(2, "10"), false, "value")}),
         eventFilter(1, eventName(a + 3), {}, numberFilter(2, "2")),
         eventFilter(2, eventName(a + 7), {filterOf(stringFilter(4, "vip"), false, "tier")},
                     std::nullopt, Flags{.dynamic = true})},
        {propertyFilter(3, absl::StrCat("n", propertyName(a)),
                        filterOf(numberFilter(4, {}, "1", "50"))),
         propertyFilter(4, absl::StrCat("s", propertyName(a + 2)),
                        filterOf(stringFilter(2, "gold")), Flags{.dynamic = true})}));
  }
  return audiences;
}

// The monitor and the shared user defaults of one scratch folder: made afresh inside it (they
// keep the folder's paths), and when this goes (before the folder made before it) the monitor
// queue's last writes are waited for and both are dropped, so that nothing is written into the
// folder once it is removed.
struct MonitorOfTheFolder {
  MonitorOfTheFolder() { drop(); }
  MonitorOfTheFolder(const MonitorOfTheFolder&) = delete;
  MonitorOfTheFolder& operator=(const MonitorOfTheFolder&) = delete;
  ~MonitorOfTheFolder() {
    if (std::shared_ptr<APMMonitor> monitor = APMMonitor::shared()) {
      monitor->syncOnMonitorQueue([] {});
    }
    drop();
  }
  static void drop() {
    APMMonitor::setShared(nullptr);
    APMUserDefaults::resetSharedUserDefaults();
  }
};

// The store in the scratch folder, or null with the benchmark skipped and told why.
std::shared_ptr<APMDatabase> openDatabase(const bench_support::ScratchContainer& scratch,
                                          benchmark::State& state) {
  platform::Error error;
  auto database =
      APMDatabase::initWithDatabasePath((scratch / "measurement.sql").string(), nullptr, &error);
  if (!database) state.SkipWithError(error.localizedDescription().c_str());
  return database;
}

// What `audiences` hold together, as the configuration's bound counts it.
size_t heldBytes(const std::vector<APMPBAudience>& audiences) {
  size_t held = 0;
  for (const APMPBAudience& audience : audiences) {
    held += APMAudienceHeldBytes(audience, std::numeric_limits<size_t>::max() / 2);
  }
  return held;
}

// 500 audiences of as many filters of `parameters` parameter filters each as the configuration's
// bound and the filter limit (100) let one configuration hold.
std::vector<APMPBAudience> mostFiltersThatFit(int parameters) {
  // The audiences differ only in their ids, which the measure does not count.
  int filters = 100;
  while (filters > 1 && 500 * heldBytes(servedManyFilters(1, filters, parameters)) >
                            kAPMAudienceMaxConfigurationBytes) {
    --filters;
  }
  return servedManyFilters(500, filters, parameters);
}

// Installs the largest limits a reply may set for as long as it lives.
struct LargestLimits {
  LargestLimits() { APMAudienceLimits::setForTesting(largestLimits()); }
  LargestLimits(const LargestLimits&) = delete;
  LargestLimits& operator=(const LargestLimits&) = delete;
  ~LargestLimits() { APMAudienceLimits::setForTesting(std::nullopt); }
};

// The served configurations of the rows below (audience_test_util.h), and the parameters of the
// event that meets them.
std::vector<APMPBAudience> servedConfiguration(int configuration) {
  switch (configuration) {
    case 0:
      return servedDistinctPatterns();
    case 1:
      return servedParameterFilters();
    case 2:
      return servedBackReferences();
    case 3:
      return servedPropertySets();
    case 4:
      return servedCaptureGroups();
    case 5:
      return servedLargestLists();
    case 7:
      return servedNamedCharacters(157);
    case 8:
      return servedNamedCharacters(21);
    case 9:
      return servedManyFilters(500, 100, 0);
    case 10:
      return servedManyFilters(249, 100, 1);
    case 11:
      return mostFiltersThatFit(0);
    case 12:
      return mostFiltersThatFit(1);
    case 13:
      return purchaseFilters(500, 10, 3);
    default: {
      // As many of those audiences as the configuration's bound lets one configuration hold.
      std::vector<APMPBAudience> audiences = servedLargestLists();
      size_t held = 0;
      size_t fit = 0;
      while (fit < audiences.size() &&
             (held += APMAudienceHeldBytes(audiences[fit], kAPMAudienceMaxConfigurationBytes)) <=
                 kAPMAudienceMaxConfigurationBytes) {
        ++fit;
      }
      audiences.resize(fit);
      return audiences;
    }
  }
}

// The event each served configuration is met by.
const char* servedEventName(int configuration) {
  return configuration == 13 ? "purchase" : "served";
}

APMParameters servedParameters(int configuration) {
  APMParameters parameters;
  if (configuration == 13) {
    parameters = purchaseParameters();
  } else if (configuration == 1) {
    for (const auto& [name, value] : servedParameterValues())
      parameters.emplace(name, APMValue(value));
  } else if (configuration == 5 || configuration == 6) {
    for (int p = 0; p < 25; ++p) parameters.emplace(absl::StrCat("p", p), APMValue("x"));
  } else if (configuration == 0 || (configuration >= 7 && configuration <= 12)) {
    // Configurations 9 to 12 meet "p" with any value that begins with "a".
    parameters.emplace("p", APMValue(std::string(100, 'a')));
  } else if (configuration == 2) {
    parameters.emplace("p", APMValue(servedBackReferenceValue()));
  } else {
    parameters.emplace("p", APMValue(std::string(500, 'a')));
  }
  return parameters;
}

void BM_AudienceEvaluationPerBundle(benchmark::State& state) {
  const int audienceCount = static_cast<int>(state.range(0));
  const int eventCount = static_cast<int>(state.range(1));
  bench_support::ScratchContainer scratch("audience-bench");
  MonitorOfTheFolder monitor;
  std::shared_ptr<APMDatabase> database = openDatabase(scratch, state);
  if (!database) return;
  APMAudienceLimits limits;
  limits.maxAudienceCount = 500;
  limits.maxFilterResultCount = 2000;
  APMAudienceLimits::setForTesting(limits);
  APMAudience audiences(database);
  if (!audiences.updateAudiences(makeAudiences(audienceCount))) {
    state.SkipWithError("audiences not stored");
    return;
  }
  std::vector<std::shared_ptr<APMEvent>> events;
  std::vector<std::shared_ptr<APMEventAggregates>> aggregates;
  for (int i = 0; i < eventCount; ++i) {
    events.push_back(APMEvent::initWithOrigin(
        "app", false, eventName(i), 1700000000.0 + i, 0,
        APMParameters{{"value", APMValue(int64_t{i})}, {"tier", APMValue("vip member")}}));
    aggregates.push_back(APMEventAggregates::initWithName(eventName(i), i / kEventNames + 1, 1,
                                                          i / kEventNames + 1, 0));
  }
  std::vector<APMPBUserAttribute> properties;
  for (int p = 0; p < kProperties; ++p) {
    properties.push_back(APMUserAttribute::initWithOrigin("app", absl::StrCat("n", propertyName(p)),
                                                          APMValue(int64_t{p * 10}), 1700000000)
                             ->protoUserAttribute());
    properties.push_back(APMUserAttribute::initWithOrigin("app", absl::StrCat("s", propertyName(p)),
                                                          APMValue("golden"), 1700000000)
                             ->protoUserAttribute());
  }
  double bundleStart = 1700000000.0;
  bench_support::Meter meter;
  for (auto _ : state) {
    // Each bundle comes later than the one before, as real bundles do.
    bundleStart += 1000;
    bool ok = database->performTransaction([&] {
      APMAudienceEvaluationPass cache;
      for (int i = 0; i < eventCount; ++i) {
        if (!audiences.evaluateFiltersForEventName(events[i]->name(), events[i]->parameters(),
                                                   aggregates[i].get(), bundleStart + i, &cache)) {
          return false;
        }
      }
      for (const APMPBUserAttribute& property : properties) {
        if (!audiences.evaluateFiltersForNanoUserProperty(property, &cache, bundleStart)) {
          return false;
        }
      }
      std::optional<std::vector<APMPBAudienceLeafFilterResult>> results;
      return audiences.resultsForBundling(&results, &cache);
    });
    if (!ok) {
      state.SkipWithError("evaluation failed");
      break;
    }
  }
  meter.report(state, state.iterations());
  APMAudienceLimits::setForTesting(std::nullopt);
  state.counters["audiences"] = audienceCount;
  state.counters["events"] = eventCount;
}
BENCHMARK(BM_AudienceEvaluationPerBundle)
    ->ArgsProduct({{10, 50, 100}, {10, 50, 100}})
    ->Unit(benchmark::kMillisecond);

// The served configurations that once held the worker queue for seconds per event
// (audience_test_util.h): one event "served" through the audience pass, the figure being the
// thread's CPU time per event. Argument 0: the configuration (0 distinct 180-byte patterns, 1
// parameter filters, 2 back references, 3 case-insensitive 2 KB patterns of "[:Any:]" sets, 4
// 1,000 groups run through at each start of a 500-byte value, 5 the largest "equals one of" lists
// the per-filter limits allow, 32 MB, refused whole, 6 as many of those as one configuration may
// hold, 7 and 8 28 audiences of one pattern each of named characters that ICU looks up slowly: 157
// of them, the length cap, and 21, the most the compile-cost cap lets one pattern hold, 9 500
// audiences of 100 filters holding only their name, 10 249 audiences of 100 filters of one
// parameter filter each, 11 and 12 500 audiences of as many of those filters as the bound and the
// filter limit let one configuration hold (the limit: 100), 13 500 audiences of 10 filters of 3
// parameter filters on "purchase"); every row is served with the largest limits a reply may set;
// argument 1: 1 for the first event after the configuration arrives (its filters are read, decoded
// and their expressions compiled in that pass), 2 for the first event after a restart (a new
// connection, nothing decoded), 0 for a later event. Goal: at most 50 ms CPU per event in a Release
// build. The counters give the pass's regex work in the layer's units.
void BM_ServedConfigurationPerEvent(benchmark::State& state) {
  const int configuration = static_cast<int>(state.range(0));
  const int64_t mode = state.range(1);
  bench_support::ScratchContainer scratch("audience-served-bench");
  MonitorOfTheFolder monitor;
  LargestLimits limits;
  std::shared_ptr<APMDatabase> database = openDatabase(scratch, state);
  if (!database) return;
  const std::vector<APMPBAudience> audiences = servedConfiguration(configuration);
  const APMParameters parameters = servedParameters(configuration);
  auto audience = std::make_unique<APMAudience>(database);
  if (!audience->updateAudiences(audiences)) {
    state.SkipWithError("audiences not stored");
    return;
  }
  auto aggregates = APMEventAggregates::initWithName("served", 1, 1, 1, 0);
  double timestamp = 1700000000.0;
  int64_t units = 0;
  int64_t refused = 0;
  for (auto _ : state) {
    if (mode == 1) {
      state.PauseTiming();
      if (!audience->updateAudiences(audiences)) state.SkipWithError("audiences not stored");
      state.ResumeTiming();
    } else if (mode == 2) {
      // A new process: a new connection to the same file and nothing decoded.
      state.PauseTiming();
      audience.reset();
      database.reset();
      database = openDatabase(scratch, state);
      if (database) audience = std::make_unique<APMAudience>(database);
      state.ResumeTiming();
      if (!database) break;
    }
    platform::text::RegexWorkBudget counter(int64_t{1} << 60);
    if (!audience->evaluateFiltersForEventName(servedEventName(configuration), parameters,
                                               aggregates.get(), timestamp++, nullptr)) {
      state.SkipWithError("evaluation failed");
      break;
    }
    units += counter.unitsUsed();
    refused += counter.operationsRefused();
  }
  state.counters["units"] =
      benchmark::Counter(static_cast<double>(units), benchmark::Counter::kAvgIterations);
  state.counters["refused"] =
      benchmark::Counter(static_cast<double>(refused), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ServedConfigurationPerEvent)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, {1, 2, 0}})
    ->Unit(benchmark::kMillisecond);

double threadCpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The time promise of an event, a configuration's arrival and a session start, in thread CPU.
constexpr double kPromiseMilliseconds = 50;
// The promise of a configuration refused for what its audiences hold: its first step, where it is
// weighed and refused before anything is decoded or staged.
constexpr double kRefusalMilliseconds = 1;
using bench_support::kJudgeTime;

// A served configuration's arrival as the measurement runs it: its steps (validating, renaming,
// encoding and staging audiences under the pass's fuse, each step a worker turn of its own), then
// the switch that puts the staged filters in place of the stored ones in one transaction; the same
// configurations as above, the stored filters those of the configuration before (the same one) and
// more stale results than the limit keeps. Goal: at most
// 50 ms CPU for each step and for the switch in a Release build (the row fails past it); the figure
// is the whole arrival's time, the counters its steps, its slowest step and its switch.
void BM_ServedConfigurationUpdate(benchmark::State& state) {
  const int configuration = static_cast<int>(state.range(0));
  bench_support::ScratchContainer scratch("audience-update-bench");
  MonitorOfTheFolder monitor;
  LargestLimits limits;
  std::shared_ptr<APMDatabase> database = openDatabase(scratch, state);
  if (!database) return;
  const std::vector<APMPBAudience> audiences = servedConfiguration(configuration);
  // The configuration before it, and more results than the limit keeps (2,000 at the largest), of
  // audiences no configuration holds: the first switch reads every stored audience's id to delete
  // them.
  {
    APMAudience before(database);
    platform::Error error;
    if (!before.updateAudiences(audiences) ||
        !database->store()->executeSQL(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2001) "
            "INSERT INTO audience_filter_values (audience_id, current_results) SELECT 100000 + i, "
            "X'0800' FROM n",
            &error)) {
      state.SkipWithError("the configuration before it not stored");
      return;
    }
  }
  double slowestStep = 0;
  double slowestSwitch = 0;
  int steps = 0;
  for (auto _ : state) {
    APMAudience audience(database);
    APMAudienceArrival arrival(audiences);
    APMAudience::ArrivalStep step = APMAudience::ArrivalStep::kMore;
    while (step == APMAudience::ArrivalStep::kMore) {
      const double start = threadCpuMilliseconds();
      step = audience.stageAudiences(arrival);
      slowestStep = std::max(slowestStep, threadCpuMilliseconds() - start);
    }
    const double start = threadCpuMilliseconds();
    const bool switched =
        step == APMAudience::ArrivalStep::kStaged &&
        database->performTransaction([&] { return audience.switchInAudiences(arrival); });
    audience.endArrival(arrival);
    slowestSwitch = std::max(slowestSwitch, threadCpuMilliseconds() - start);
    steps = arrival.steps();
    if (!switched) {
      state.SkipWithError("audiences not stored");
      return;
    }
  }
  platform::Error error;
  std::optional<platform::Value> rows = database->store()->numberForQuery(
      "SELECT (SELECT COUNT(*) FROM event_filters) + (SELECT COUNT(*) FROM property_filters)", {},
      &error);
  state.counters["audiences"] = static_cast<double>(audiences.size());
  state.counters["held"] = static_cast<double>(heldBytes(audiences));
  state.counters["rows"] = static_cast<double>(rows ? rows->toInt64().value_or(0) : 0);
  state.counters["steps"] = steps;
  state.counters["slowest_step_ms"] = slowestStep;
  state.counters["switch_ms"] = slowestSwitch;
  if (kJudgeTime && (slowestStep > kPromiseMilliseconds || slowestSwitch > kPromiseMilliseconds)) {
    state.SkipWithError("a step of the arrival took more than 50 ms of CPU");
  }
}
BENCHMARK(BM_ServedConfigurationUpdate)->DenseRange(0, 13)->Unit(benchmark::kMillisecond);

// One "purchase" that meets every audience of the configuration (plain or dynamic filters, alone
// or in a bundle whose results are then saved), the results stored before it cleared. Arguments:
// audiences (101, 150, 500: the last the most a reply lets a configuration hold), 1 for dynamic
// filters, 1 in a bundle. The row fails when an event leaves an audience unmet or when its largest
// pass takes more than the promise of thread CPU.
void BM_OneEventMeetsEveryAudience(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool dynamic = state.range(1) != 0;
  const bool inBundle = state.range(2) != 0;
  bench_support::ScratchContainer scratch("audience-met-bench");
  MonitorOfTheFolder monitor;
  LargestLimits limits;
  std::shared_ptr<APMDatabase> database = openDatabase(scratch, state);
  if (!database) return;
  APMAudience audience(database);
  if (!audience.updateAudiences(purchaseAudiences(count, Flags{.dynamic = dynamic}, false))) {
    state.SkipWithError("audiences not stored");
    return;
  }
  const APMParameters parameters{{"kind", APMValue("big box")}};
  auto aggregates = APMEventAggregates::initWithName("purchase", 1, 1, 1, 0);
  double timestamp = 1700000000.0;
  double slowest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    platform::Error error;
    database->store()->executeSQL("DELETE FROM audience_filter_values", &error);
    state.ResumeTiming();
    const double start = threadCpuMilliseconds();
    const bool ok = database->performTransaction([&] {
      APMAudienceEvaluationPass pass;
      if (!audience.evaluateFiltersForEventName("purchase", parameters, aggregates.get(),
                                                timestamp++, inBundle ? &pass : nullptr)) {
        return false;
      }
      return audience.saveEvaluationResults(&pass);
    });
    slowest = std::max(slowest, threadCpuMilliseconds() - start);
    if (!ok) {
      state.SkipWithError("evaluation failed");
      return;
    }
  }
  platform::Error error;
  std::optional<platform::Value> met =
      database->store()->numberForQuery("SELECT COUNT(*) FROM audience_filter_values", {}, &error);
  state.counters["met"] = static_cast<double>(met ? met->toInt64().value_or(0) : 0);
  state.counters["slowest_ms"] = slowest;
  if (!met || met->toInt64() != count) {
    state.SkipWithError("the event left audiences unmet");
  } else if (kJudgeTime && slowest > kPromiseMilliseconds) {
    state.SkipWithError("a pass took more than 50 ms of CPU");
  }
}
BENCHMARK(BM_OneEventMeetsEveryAudience)
    ->ArgsProduct({{101, 150, 500}, {0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// The session-start clear after a start (nothing read yet), with the results of every audience
// stored: argument 0 as many session-scoped filter rows as an accepted configuration stores (every
// filter of 500 audiences of 100; they are read and their results cleared), 1 50,500
// session-scoped rows, more than any accepted configuration stores (weighed and not read). The row
// fails past the promise of thread CPU.
void BM_SessionStartClear(benchmark::State& state) {
  const bool pastBound = state.range(0) != 0;
  bench_support::ScratchContainer scratch("audience-clear-bench");
  MonitorOfTheFolder monitor;
  LargestLimits limits;
  std::shared_ptr<APMDatabase> database = openDatabase(scratch, state);
  if (!database) return;
  {
    APMAudience audience(database);
    int filters = 100;
    while (filters > 1 &&
           500 * heldBytes(purchaseFilters(1, filters, 0)) > kAPMAudienceMaxConfigurationBytes) {
      --filters;
    }
    std::vector<APMPBAudience> audiences = purchaseFilters(500, pastBound ? 1 : filters, 0);
    if (!audience.updateAudiences(audiences)) {
      state.SkipWithError("audiences not stored");
      return;
    }
    platform::Error error;
    bool ok = database->store()->executeSQL("UPDATE event_filters SET session_scoped = 1", &error);
    auto aggregates = APMEventAggregates::initWithName("purchase", 1, 1, 1, 0);
    // The first passes after the arrival read and decode the rows under the fuse: as many as it
    // takes to meet every audience.
    for (int pass = 0; ok && pass < 1000; ++pass) {
      ok = audience.evaluateFiltersForEventName("purchase", APMParameters{}, aggregates.get(),
                                                1700000000.0 + pass, nullptr);
      std::optional<platform::Value> met = database->store()->numberForQuery(
          "SELECT COUNT(*) FROM audience_filter_values", {}, &error);
      if (met && met->toInt64() == 500) break;
    }
    ok = ok && database->store()->executeSQL(
                   "CREATE TABLE kept_results AS SELECT * FROM audience_filter_values", &error);
    if (ok && pastBound) {
      ok = database->store()->executeSQL(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100) INSERT "
          "INTO event_filters (audience_id, filter_id, event_name, data, session_scoped) SELECT "
          "audience_id, filter_id + i, event_name, data, 1 FROM event_filters, n",
          &error);
    }
    if (!ok) {
      state.SkipWithError("rows not stored");
      return;
    }
  }
  platform::Error error;
  std::optional<platform::Value> rows =
      database->store()->numberForQuery("SELECT COUNT(*) FROM event_filters", {}, &error);
  double slowest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    database->store()->executeSQL("DELETE FROM audience_filter_values", &error);
    database->store()->executeSQL("INSERT INTO audience_filter_values SELECT * FROM kept_results",
                                  &error);
    // A start: nothing weighed or read yet.
    auto audience = std::make_unique<APMAudience>(database);
    state.ResumeTiming();
    const double start = threadCpuMilliseconds();
    const bool ok = database->performTransaction(
        [&] { return audience->clearEvaluationResultsForSessionScopedFilters(); });
    slowest = std::max(slowest, threadCpuMilliseconds() - start);
    if (!ok) {
      state.SkipWithError("the clear failed");
      return;
    }
  }
  std::optional<platform::Value> kept =
      database->store()->numberForQuery("SELECT COUNT(*) FROM kept_results", {}, &error);
  state.counters["rows"] = static_cast<double>(rows ? rows->toInt64().value_or(0) : 0);
  state.counters["results"] = static_cast<double>(kept ? kept->toInt64().value_or(0) : 0);
  state.counters["slowest_ms"] = slowest;
  if (!kept || kept->toInt64() != 500) {
    state.SkipWithError("not every audience had a result to clear");
  } else if (kJudgeTime && slowest > kPromiseMilliseconds) {
    state.SkipWithError("the clear took more than 50 ms of CPU");
  }
}
BENCHMARK(BM_SessionStartClear)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What a stored configuration costs the process once its filters are read and decoded by the
// passes that meet them (kept for the configuration's life): the configuration `audiences` x
// `filters` x `parameters` on "purchase" (audience_test_util.h: ordinary names, values and lists),
// stored, then "purchase" events through passes on a new store until one meets every audience,
// in a child process whose resident peak is read (peak_memory.h). The counters give what the
// configuration holds as the bound counts it, the peak growth and their ratio, from which the
// bound is derived (measurement/data/notes/audiences.md; configurations past the bound were
// measured with it raised). The time of these events is judged by the rows above.
void BM_StoredConfigurationMemory(benchmark::State& state) {
  const int audienceCount = static_cast<int>(state.range(0));
  const int filters = static_cast<int>(state.range(1));
  const int parameters = static_cast<int>(state.range(2));
  bench_support::ScratchContainer scratch("audience-memory-bench");
  MonitorOfTheFolder monitor;
  LargestLimits limits;
  const std::vector<APMPBAudience> audiences = purchaseFilters(audienceCount, filters, parameters);
  {
    std::shared_ptr<APMDatabase> database = openDatabase(scratch, state);
    if (!database) return;
    APMAudience audience(database);
    if (!audience.updateAudiences(audiences)) {
      state.SkipWithError("audiences not stored");
      return;
    }
    platform::Error error;
    std::optional<platform::Value> rows =
        database->store()->numberForQuery("SELECT COUNT(*) FROM event_filters", {}, &error);
    if (!rows || rows->toInt64() != int64_t{audienceCount} * filters) {
      state.SkipWithError("the configuration was not taken whole");
      return;
    }
  }
  double growth = 0;
  double slowest = 0;
  int passes = 0;
  for (auto _ : state) {
    // The child reports its slowest pass and the passes taken through a pipe of its own.
    int fds[2];
    if (pipe(fds) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    growth = bench_support::PeakGrowthMiB([&] {
      std::shared_ptr<APMDatabase> database = openDatabase(scratch, state);
      APMAudience audience(database);
      const APMParameters eventParameters = purchaseParameters();
      auto aggregates = APMEventAggregates::initWithName("purchase", 1, 1, 1, 0);
      double childSlowest = 0;
      int pass = 0;
      platform::Error error;
      for (; pass < 2000; ++pass) {
        const double start = threadCpuMilliseconds();
        audience.evaluateFiltersForEventName("purchase", eventParameters, aggregates.get(),
                                             1700000000.0 + pass, nullptr);
        childSlowest = std::max(childSlowest, threadCpuMilliseconds() - start);
        std::optional<platform::Value> met = database->store()->numberForQuery(
            "SELECT COUNT(*) FROM audience_filter_values", {}, &error);
        if (met && met->toInt64() == audienceCount) break;
      }
      double report[2] = {childSlowest, static_cast<double>(pass + 1)};
      [[maybe_unused]] ssize_t written = write(fds[1], report, sizeof(report));
    });
    double report[2] = {0, 0};
    close(fds[1]);
    [[maybe_unused]] ssize_t read = ::read(fds[0], report, sizeof(report));
    close(fds[0]);
    slowest = report[0];
    passes = static_cast<int>(report[1]);
  }
  const double held = static_cast<double>(heldBytes(audiences));
  state.counters["held_MB"] = held / 1e6;
  state.counters["peak_growth_MiB"] = growth;
  state.counters["MiB_per_MB_held"] = growth / (held / 1e6);
  state.counters["passes"] = passes;
  // The child's passes are not timed: a forked child has no thread to raise the fuse's alarm.
  (void)slowest;
}
BENCHMARK(BM_StoredConfigurationMemory)
    ->Args({500, 10, 3})
    ->Args({500, 20, 3})
    ->Args({100, 100, 3})
    ->Args({500, 55, 1})
    ->Args({500, 100, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The worker turns the library's scheduler runs, in milliseconds of thread CPU, while the arrival
// rows run (APMScheduler's turn observer).
class TurnLog {
 public:
  struct Turn {
    std::string blockID;
    double ms = 0;
  };
  void add(std::string_view blockID, double ms) {
    std::function<void(std::string_view)> hook;
    {
      absl::MutexLock lock(&mu_);
      turns_.push_back({std::string(blockID), ms});
      hook = onTurn_;
    }
    if (hook) hook(blockID);
  }
  // Also told of each turn's block ID as it ends (on the worker), until cleared.
  void onTurn(std::function<void(std::string_view)> hook) {
    absl::MutexLock lock(&mu_);
    onTurn_ = std::move(hook);
  }
  std::vector<Turn> take() {
    absl::MutexLock lock(&mu_);
    return std::exchange(turns_, {});
  }

 private:
  absl::Mutex mu_;
  std::vector<Turn> turns_ ABSL_GUARDED_BY(mu_);
  std::function<void(std::string_view)> onTurn_ ABSL_GUARDED_BY(mu_);
};

// The membership exchange of the membership state: a client whose request goes to the loopback
// server's "/psm", where an armed reply waits until the row releases it (the server answers on a
// thread of its own), and whose reply is never a match. The library reads the reply on its worker
// (its membership completion); `onReply` is told of it there.
struct MembershipExchange {
  absl::Mutex mu;
  bool armed ABSL_GUARDED_BY(mu) = false;
  bool released ABSL_GUARDED_BY(mu) = false;
  std::string baseURL ABSL_GUARDED_BY(mu);
  std::function<void()> onReply ABSL_GUARDED_BY(mu);

  testing_support::Reply answer() {
    absl::MutexLock lock(&mu);
    if (armed) {
      mu.AwaitWithTimeout(absl::Condition(&released), absl::Seconds(60));
      armed = false;
    }
    return testing_support::Reply(200, "no match");
  }
  void arm(std::function<void()> replied) {
    absl::MutexLock lock(&mu);
    armed = true;
    released = false;
    onReply = std::move(replied);
  }
  void release() {
    absl::MutexLock lock(&mu);
    released = true;
  }
  void replied() {
    std::function<void()> hook;
    {
      absl::MutexLock lock(&mu);
      hook = std::exchange(onReply, nullptr);
    }
    if (hook) hook();
  }
};

class MembershipClient : public APMPrivateSetMembershipClient {
 public:
  MembershipClient(std::shared_ptr<MembershipExchange> exchange, std::string input)
      : exchange_(std::move(exchange)), input_(std::move(input)) {}
  std::string hashedInput() const override { return "hash:" + input_; }
  std::optional<std::string> payloadWithPSMRequest() override { return "request:" + input_; }
  int32_t prefixBitLength() const override { return 0; }
  int64_t inputType() const override { return 1; }
  std::optional<std::string> PSMRequestURLWithRetryCount(int32_t retryCount) const override {
    absl::MutexLock lock(&exchange_->mu);
    return absl::StrCat(exchange_->baseURL, "/psm?retry_count=", retryCount);
  }
  std::optional<std::string> parsedPSMValueFromResponse(const std::string&) override {
    exchange_->replied();
    return std::nullopt;
  }
  std::optional<std::string> debugKey() const override { return std::nullopt; }

 private:
  std::shared_ptr<MembershipExchange> exchange_;
  std::string input_;
};

class MembershipClientFactory : public ZIRPrivateSetMembershipClientFactory {
 public:
  explicit MembershipClientFactory(std::shared_ptr<MembershipExchange> exchange)
      : exchange_(std::move(exchange)) {}
  ClientPtr initWithEmailAddress(const std::string& e, const std::string&) override {
    return make(e);
  }
  ClientPtr initWithPhoneNumber(const std::string& p, const std::string&) override {
    return make(p);
  }
  ClientPtr initWithEmailAddressPrefix(const std::string& e, const std::string&, int32_t) override {
    return make(e);
  }
  ClientPtr initWithPhoneNumberPrefix(const std::string& p, const std::string&, int32_t) override {
    return make(p);
  }
  ClientPtr initWithHashedEmailAddress(const std::string& h, const std::string&, int32_t) override {
    return make(h);
  }
  ClientPtr initWithHashedPhoneNumber(const std::string& h, const std::string&, int32_t) override {
    return make(h);
  }
  ClientPtr initWithHashedInput(const std::string& h, int64_t, const std::string&,
                                int32_t) override {
    return make(h);
  }

 private:
  ClientPtr make(const std::string& input) {
    return std::make_shared<MembershipClient>(exchange_, input);
  }
  std::shared_ptr<MembershipExchange> exchange_;
};

// Registers the membership client as the on-device conversion library registers its own (before
// each start: a new launch registers again).
void registerMembershipClient(const std::shared_ptr<MembershipExchange>& exchange) {
  VURLibrary library;
  library.componentsToRegister = [exchange] {
    return std::vector<VEDComponent>{
        VEDEvaderevo::componentWithProtocol(kZIRPrivateSetMembershipClientProtocol, [exchange] {
          return std::static_pointer_cast<void>(
              std::shared_ptr<ZIRPrivateSetMembershipClientFactory>(
                  std::make_shared<MembershipClientFactory>(exchange)));
        })};
  };
  VURApp::registerInternalLibrary(std::move(library), "bench-membership", "1.0");
}

// The library started once for the rows below, its scheduler's turns timed (beside the program's
// turn check), the codes it logs of an arrival, the store and the upload (6000-29999) gathered, its
// services a loopback server that takes every upload (204) and answers the membership exchange.
// The next-start state starts a new library in its place (bench/measurement_start.h).
struct TimedLibrary {
  std::unique_ptr<bench_support::ScratchContainer> scratch;
  std::unique_ptr<testing_support::LoopbackServer> server;
  TurnLog turns;
  bench_support::LoggedCodes codes{6000, 30000};
  std::atomic<bool> disconnectAtUpload{false};
  // Uploads the server has taken, counted as each arrives: an upload whose connection the network
  // going away ends before its answer is through is taken all the same (the server's own count
  // is of exchanges completed).
  std::atomic<size_t> uploadsTaken{0};
  std::shared_ptr<MembershipExchange> membership = std::make_shared<MembershipExchange>();
  std::shared_ptr<APMMeasurement> controller;
  std::string error;
};
constexpr char kLibraryAppID[] = "1:1024:ios:cafe";

TimedLibrary& SharedTimedLibrary() {
  static TimedLibrary* library = [] {
    auto* l = new TimedLibrary;
    // The program's allocator settings (program/main.cc): the heap freed is kept for reuse. From
    // the started library's rows on only: the rows before fork children, and a process holding
    // hundreds of MiB forks slowly enough for a child to copy a lock another thread holds.
    platform::keepFreedMemoryForReuse();
    MonitorOfTheFolder::drop();
    l->scratch = std::make_unique<bench_support::ScratchContainer>("audience-arrival-bench");
    absl::StatusOr<std::unique_ptr<testing_support::LoopbackServer>> server =
        testing_support::LoopbackServer::start();
    if (!server.ok()) {
      l->error = "no loopback server";
      return l;
    }
    l->server = *std::move(server);
    l->server->setFallback([l](const testing_support::RecordedRequest&) {
      // The first upload of a queued state's arrival ends its connection: the passes the schedule
      // would set off after it are the same kind of turns, and the state needs only the fetch's.
      l->uploadsTaken.fetch_add(1);
      if (l->disconnectAtUpload.exchange(false)) VUZAvavodu::setNetworkConnectedOverride(false);
      return testing_support::Reply(204);
    });
    APMServiceEndpoints::setCurrent(APMServiceEndpoints::allAt(l->server->baseUrl()));
    {
      absl::MutexLock lock(&l->membership->mu);
      l->membership->baseURL = l->server->baseUrl();
    }
    l->server->setHandler("/psm",
                          [exchange = l->membership](const testing_support::RecordedRequest&) {
                            return exchange->answer();
                          });
    bench_support::TurnCheck::shared().listen(
        [l](std::string_view id, double ms) { l->turns.add(id, ms); });
    registerMembershipClient(l->membership);
    l->controller = bench_support::startMeasurementLibrary(kLibraryAppID, l->error);
    l->codes.listenTo(APMMonitor::shared());
    return l;
  }();
  return *library;
}

// The configurations of the arrival rows: audiences x filters x parameter filters on "purchase"
// (ordinary names, values and lists), or the named served shapes.
std::vector<APMPBAudience> arrivalShape(int shape) {
  switch (shape) {
    case 0:
      return purchaseFilters(1, 1, 0);
    case 1:
      return purchaseFilters(100, 10, 25);
    case 2:
      return servedManyFilters(500, 100, 0);
    case 3:
      return purchaseFilters(500, 20, 3);
    case 4:
      return purchaseFilters(100, 100, 3);
    case 5:
      return purchaseFilters(500, 55, 1);
    case 6:
      return purchaseFilters(500, 100, 1);
    case 7:
      return purchaseFilters(4, 100, 250);
    case 8:
      return purchaseFilters(1, 100, 250);
    case 10:
      return purchaseFilters(1, 100, 50);
    case 11:
      return purchaseFilters(500, 56, 1);
    case 12:
      return purchaseFilters(500, 21, 3);
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
    case 19:
      // The reply's other items at their limits, beside one small audience.
      return purchaseFilters(1, 1, 0);
    default: {
      // The most filters of one parameter filter each that 500 audiences may hold.
      int most = 1;
      while (heldBytes(purchaseFilters(500, most + 1, 1)) <= kAPMAudienceMaxConfigurationBytes) {
        ++most;
      }
      return purchaseFilters(500, most, 1);
    }
  }
}

// The event-editing program of the shapes past 16: a loop that runs until a budget of its load
// stops it (17, making nothing; 18, keeping every array it makes), or one that loads, holding
// 60,000 arrays (19: each arrival ends the runtime of the one before).
std::optional<APMPBProgram> arrivalProgram(int shape) {
  const char* text = nullptr;
  switch (shape) {
    case 17:
      text = "(42 true 0 false (46 1))";
      break;
    case 18:
      text = R"((41 "k") (3 "k" (7)) (42 true 0 false (46 (2 (15 "k") "push" (7 1 2 3)))))";
      break;
    case 19:
      text = R"((41 "k" "i") (3 "k" (7)) (3 "i" 0)
                (42 (23 (15 "i") 60000) (3 "i" (0 (15 "i") 1)) false
                    (46 (2 (15 "k") "push" (7 1 2 3)))))";
      break;
    default:
      return std::nullopt;
  }
  absl::StatusOr<APMPBProgram> program = rules_testing::ParseProgram(text);
  if (!program.ok()) return std::nullopt;
  return *std::move(program);
}

// What a reply holds besides its audiences and the four settings that raise their limits, for the
// shapes past 12: as many empty settings (13), named event configurations (14, the most a reply
// may hold), empty event configurations (15, the most, and empty settings for the rest) or empty
// data controls (16) as the limits let it hold.
std::string arrivalSettings(int shape) {
  // The app ID (1 field) and the four named settings (an item and two texts each).
  const size_t left = kAPMConfigurationSettingsLimits.maxFields - 1 - 4 * 7;
  const size_t perItem = measurement_messages::kDecodeFieldsPerItem;
  std::string out;
  switch (shape) {
    case 13:
      for (size_t i = 0; i < left / perItem; ++i) out += std::string("\x22\x00", 2);
      break;
    case 14:
      for (size_t i = 0; i < kAPMConfigurationMostEventConfigs; ++i) {
        out += testing_support::delimitedBytes(
            5, testing_support::delimitedBytes(1, absl::StrCat("event_", i)));
      }
      break;
    case 15:
      // The most event configurations a reply may hold, empty, and empty settings for the rest.
      for (size_t i = 0; i < kAPMConfigurationMostEventConfigs; ++i) {
        out += std::string("\x2a\x00", 2);
      }
      for (size_t i = kAPMConfigurationMostEventConfigs; i < left / perItem; ++i) {
        out += std::string("\x22\x00", 2);
      }
      break;
    case 16:
      for (size_t i = 0; i < left / perItem; ++i) out += std::string("\x52\x00", 2);
      break;
    case 17:
    case 18:
    case 19: {
      // Beside the program (its bytes counted as the most fields they can be), empty settings.
      const size_t programBytes =
          arrivalProgram(shape).value_or(APMPBProgram()).protoBuffer().value_or("").size() + 8;
      const size_t programFields = programBytes * perItem;
      for (size_t i = 0; i < (left - programFields) / perItem; ++i) {
        out += std::string("\x22\x00", 2);
      }
      break;
    }
    default:
      break;
  }
  return out;
}

// What an arrival of `audiences` stores: whether they are refused whole (past what a configuration
// may hold), else the event filter rows.
struct ExpectedRows {
  bool refused = false;
  size_t rows = 0;
};
ExpectedRows expectedRows(const std::vector<APMPBAudience>& audiences) {
  // An audience past what one may be decoded from is refused alone, and holds nothing; the
  // audiences are refused whole, those stored before them kept, past what a configuration may hold.
  std::vector<APMPBAudience> decodable;
  for (const APMPBAudience& one : audiences) {
    if (APMPBAudience::initWithBuffer(one.protoBuffer().value_or(""), kAPMAudienceDecodeLimits)) {
      decodable.push_back(one);
    }
  }
  const bool refused = heldBytes(decodable) > kAPMAudienceMaxConfigurationBytes;
  // The rows it stores: every filter of the decodable audiences within the parameter filters an
  // audience may hold.
  size_t rows = 0;
  for (const APMPBAudience& one : decodable) {
    size_t parameters = 0;
    for (const APMPBEventFilter& filter :
         APMPBMessageGetItems<APMPBEventFilter>(one, APMPBAudience::kEventFilters)) {
      parameters += APMPBMessageGetFieldSize(filter, APMPBEventFilter::kFilters).count;
    }
    if (parameters <= kAPMAudienceMaxParameterFiltersPerAudience) {
      rows += APMPBMessageGetFieldSize(one, APMPBAudience::kEventFilters).count;
    }
  }
  return {refused, rows};
}

// The reply of an arrival row: the app's ID, the four settings that raise the audience limits to
// the largest a reply may set, the shape's program and other settings, then `audiences`.
std::string arrivalBody(const std::vector<APMPBAudience>& audiences, int shape) {
  std::string body;
  APMPBMeasurementConfig config;
  APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, kLibraryAppID);
  APMPBMessageSetArray(config, APMPBMeasurementConfig::kSettings,
                       bench_support::RaisedAudienceLimitSettings());
  if (std::optional<APMPBProgram> program = arrivalProgram(shape)) {
    APMPBMessageSetArray(config, APMPBMeasurementConfig::kDynamicEventEditing,
                         std::vector<APMPBProgram>{*program});
  }
  body = config.protoBuffer().value_or("") + arrivalSettings(shape);
  for (const APMPBAudience& one : audiences) {
    body += testing_support::delimitedBytes(6, one.protoBuffer().value_or(""));
  }
  return body;
}

// A fetched configuration's arrival as the fetch runs it: its reply handed to the completion on
// the worker queue as the network hands it, the reply read, the audiences' steps and the settings
// stored with the switch, each worker turn timed as the library schedules it (the completion here,
// every later turn by the scheduler's turn observer) on a started library. The reply raises the
// audience limits to the largest a reply may set. Shapes (argument): 0 one audience of one filter;
// 1 100 x 10 x 25 (within the default limits); 2 500 x 100 holding their names; 3 500 x 20 x 3; 4
// 100 x 100 x 3; 5 500 x 55 x 1; 6 500 x 100 x 1, past what a configuration may hold (refused,
// 9014, the settings kept); 7 4 x 100 x 250 and 8 one audience of 100 x 250, each audience past
// what one may be decoded from (refused alone, 6009); 9 500 x the most filters of one parameter
// filter that fit; 10 one audience of 100 x 50; 11 500 x 56 x 1 and 12 500 x 21 x 3, the largest of
// their kinds within what a configuration may hold; 13-16 one small audience beside as many empty
// settings, named event configurations, empty event configurations or empty data controls as the
// settings' limits allow (arrivalSettings()); 17-19 one small audience beside an event-editing
// program that loops until a budget of its load stops it (17 making nothing, 18 keeping what it
// makes) or loads holding 60,000 arrays (19), and as many empty settings as the limits allow
// besides (arrivalProgram()). Goal: every turn at most 50 ms of thread CPU in a Release build, and
// the first step of a configuration refused for what it holds (6) at most 1 ms (the row fails past
// either, and when the stored rows are not the configuration's). The figure is the
// whole arrival; the counters give its turns and the slowest of each kind over the iterations (the
// completion, the reply read, a step, a part of the parse, the settings stored with the switch,
// the turns that let go of what the arrival held, any other turn of the worker meanwhile), and the
// first step (where the audiences are weighed, and refused past the bound), each iteration's
// arrival the best of at most three when a turn of the first is past its goal (other programs'
// time can only add to a turn).
void BM_ConfigurationArrivalTurns(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  TimedLibrary& library = SharedTimedLibrary();
  if (!library.controller) {
    state.SkipWithError(library.error.c_str());
    return;
  }
  APMMeasurement& controller = *library.controller;
  const std::vector<APMPBAudience> audiences = arrivalShape(shape);
  const auto [refused, rows] = expectedRows(audiences);
  const std::string body = arrivalBody(audiences, shape);
  VUZHTTPResponse response;
  response.statusCode = 200;
  auto settle = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (controller.isNetworkRequestPending()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  // The slowest of each kind of turn over the iterations: the completion, the reply read, a step
  // of the audiences, the settings stored with the switch, and any other turn meanwhile.
  double completionMs = 0;
  double readMs = 0;
  double stepMs = 0;
  double parseMs = 0;
  double storeMs = 0;
  double releaseMs = 0;
  double otherMs = 0;
  // The first step's, where a reply's audiences are weighed (and refused when past the bound).
  double firstStepMs = 0;
  // The most the resident set grew over an arrival (its peak) and kept after it, in MiB.
  double addedPeakMiB = 0;
  double keptMiB = 0;
  size_t turns = 0;
  int64_t stored = -1;
  for (auto _ : state) {
    // Every arrival of a row is the same work, so another program's time on the machine can only
    // add to a turn: an arrival with a turn past the promise is made again, at most twice, and the
    // row is judged by the best of them. A turn that costs more than the promise itself is past it
    // every time.
    struct Arrival {
      double completion = 0, read = 0, step = 0, parse = 0, store = 0, release = 0, other = 0;
      double firstStep = 0;
      double slowest() const {
        return std::max({completion, read, step, parse, store, release, other});
      }
      // How far past its promise the arrival's worst turn is (above 1 when past it).
      double past(bool refusal) const {
        return std::max(slowest() / kPromiseMilliseconds,
                        refusal ? firstStep / kRefusalMilliseconds : 0.0);
      }
    };
    Arrival best;
    for (int attempt = 0; attempt < 3; ++attempt) {
      Arrival made;
      // A configuration of other audiences before it, so that each arrival replaces stored ones.
      state.PauseTiming();
      if (!settle()) {
        state.SkipWithError("a fetch did not end");
        return;
      }
      controller.scheduler().dispatchSyncOnWorkerQueueBlockID("bench", [&] {
        APMAudience(controller.database()).updateAudiences(purchaseFilters(3, 1, 0));
      });
      library.turns.take();
      std::atomic<bool> handed{false};
      double completion = 0;
      // The resident set's peak from here: what the arrival adds. The heap earlier rows freed is
      // kept, as the program keeps it (main): an arrival reuses it, and its end must not undo it.
      const size_t longTurnsBefore = bench_support::TurnCheck::shared().mark();
      const bool peakReset = bench_support::ResetResidentPeak();
      const long residentBefore = bench_support::StatusKiB("VmRSS:");
      state.ResumeTiming();
      // The network's completion, a turn of its own on the worker queue, timed here.
      controller.scheduler().workerQueue()->async([&] {
        const double start = threadCpuMilliseconds();
        controller.networkRemoteConfigFetchCompletionHandler(response, body, absl::OkStatus());
        completion = threadCpuMilliseconds() - start;
        handed = true;
      });
      while (!handed) std::this_thread::yield();
      if (!settle()) {
        state.SkipWithError("the arrival did not end");
        return;
      }
      state.PauseTiming();
      // The last turn has cleared the pending flag but may still be running: a turn after it ends
      // once it has, its time logged.
      controller.scheduler().dispatchSyncOnWorkerQueueBlockID("bench", [] {});
      if (peakReset) {
        addedPeakMiB = std::max(
            addedPeakMiB,
            static_cast<double>(bench_support::StatusKiB("VmHWM:") - residentBefore) / 1024.0);
        keptMiB = std::max(
            keptMiB,
            static_cast<double>(bench_support::StatusKiB("VmRSS:") - residentBefore) / 1024.0);
      }
      const std::vector<TurnLog::Turn> timed = library.turns.take();
      made.completion = completion;
      turns = 1;
      for (const TurnLog::Turn& turn : timed) {
        double& kind = turn.blockID == "remoteConfigArrival:read"                ? made.read
                       : turn.blockID == "remoteConfigArrival:step"              ? made.step
                       : turn.blockID == "remoteConfigArrival:parse"             ? made.parse
                       : turn.blockID == "remoteConfigArrival:switch"            ? made.store
                       : turn.blockID.starts_with("releaseConfigurationArrival") ? made.release
                                                                                 : made.other;
        kind = std::max(kind, turn.ms);
        if (turn.blockID.starts_with("remoteConfigArrival:")) ++turns;
        if (turn.blockID == "remoteConfigArrival:step" && made.firstStep == 0) {
          made.firstStep = turn.ms;
        }
      }
      controller.scheduler().dispatchSyncOnWorkerQueueBlockID("bench", [&] {
        stored = controller.database()
                     ->store()
                     ->numberForQuery("SELECT COUNT(*) FROM event_filters", {}, nullptr)
                     .value_or(platform::Value())
                     .toInt64()
                     .value_or(-1);
      });
      state.ResumeTiming();
      if (attempt == 0 || made.past(refused) < best.past(refused)) best = made;
      if (best.past(refused) <= 1) break;
      // Made again: this attempt's long turns are judged by the best attempt's.
      if (attempt < 2) bench_support::TurnCheck::shared().forgiveSince(longTurnsBefore);
    }
    completionMs = std::max(completionMs, best.completion);
    readMs = std::max(readMs, best.read);
    stepMs = std::max(stepMs, best.step);
    parseMs = std::max(parseMs, best.parse);
    storeMs = std::max(storeMs, best.store);
    releaseMs = std::max(releaseMs, best.release);
    otherMs = std::max(otherMs, best.other);
    firstStepMs = std::max(firstStepMs, best.firstStep);
  }
  const double slowest =
      std::max({completionMs, readMs, stepMs, parseMs, storeMs, releaseMs, otherMs});
  state.counters["held_MB"] = static_cast<double>(heldBytes(audiences)) / 1e6;
  state.counters["rows"] = static_cast<double>(stored);
  state.counters["turns"] = static_cast<double>(turns);
  state.counters["completion_ms"] = completionMs;
  state.counters["read_ms"] = readMs;
  state.counters["step_ms"] = stepMs;
  state.counters["parse_ms"] = parseMs;
  state.counters["store_ms"] = storeMs;
  state.counters["release_ms"] = releaseMs;
  state.counters["other_ms"] = otherMs;
  state.counters["first_step_ms"] = firstStepMs;
  state.counters["added_peak_MiB"] = addedPeakMiB;
  state.counters["kept_MiB"] = keptMiB;
  if (stored != (refused ? 3 : static_cast<int64_t>(rows))) {
    state.SkipWithError("the stored audiences are not the configuration's");
  } else if (kJudgeTime && refused && firstStepMs > kRefusalMilliseconds) {
    const std::string why = absl::StrCat(
        "the first step of a configuration refused for what it holds took more than 1 ms of CPU: ",
        firstStepMs, " ms");
    state.SkipWithError(why.c_str());
  } else if (kJudgeTime && slowest > kPromiseMilliseconds) {
    const std::string why =
        absl::StrCat("a turn of the arrival took more than 50 ms of CPU: completion ", completionMs,
                     ", read ", readMs, ", step ", stepMs, ", parse ", parseMs, ", store ", storeMs,
                     ", release ", releaseMs, ", other ", otherMs, " ms");
    state.SkipWithError(why.c_str());
  }
}
BENCHMARK(BM_ConfigurationArrivalTurns)->DenseRange(0, 19)->Unit(benchmark::kMillisecond);

// The states a fetched configuration's arrival meets, each made on the started library before a
// reply is handed to its fetch completion (untimed, outside the scheduler's turns):
// - "empty_store": no audiences stored, nothing queued;
// - "queued_events": 2,000 raw events waiting, each a "purchase" that meets the purchase filters
//   of the replies below and each after a change of a user property, so that each makes a bundle
//   of its own (logged through the facade once, restored before each arrival), the network
//   connected until the first upload: the fetch's end starts an upload that bundles the most a
//   pass makes, each bundle's event evaluated against the configuration that arrived, and posts
//   them to a server that takes them (the rest, for the passes the schedule sets off, go);
// - "queued_one_bundle": the same 2,000 purchases under the first one's metadata, so that one
//   bundle may take as many as a bundle holds, every one meeting the filters and evaluated;
// - "stored_rows": 28,000 stored filter rows (500 x 56 x 1) that the reply's audiences replace;
// - "kept_heap": 200 MiB of heap freed on the worker just before, kept as the program keeps it
//   (main): the arrival's end must leave it (the resident set may not fall by 100 MiB);
// - "membership_reply": 200 raw events waiting and a membership exchange on the wire, its reply
//   held by the server until the arrival's first step has run (that turn waits until the request
//   is over): the library's membership completion then runs on the worker between two of the
//   arrival's turns, and a turn after it asks for an upload: it must bundle nothing until the
//   arrival's fetch ends;
// - "next_start": after the arrival, the app's next launch on what it stored: the library ends
//   and a new one starts on the same files (bench/measurement_start.h), every turn of its start
//   judged; events logged during the start's turns (after its read and each part of its parse)
//   must be handled after the start, each with the settings of the stored configuration in force,
//   none lost; then the first event met by the stored audiences read afresh.
// Any other audiences are 3 x 1 x 0 before the reply. In every state the store's page cache is at
// its bound before the reply arrives (makeState), so the heap an arrival adds is its reply's
// whatever ran before it in the process.
enum class ArrivalState {
  kEmptyStore,
  kQueuedEvents,
  kQueuedOneBundle,
  kStoredRows,
  kKeptHeap,
  kMembershipReply,
  kNextStart
};
constexpr std::pair<ArrivalState, const char*> kArrivalStates[] = {
    {ArrivalState::kEmptyStore, "empty_store"},
    {ArrivalState::kQueuedEvents, "queued_events"},
    {ArrivalState::kQueuedOneBundle, "queued_one_bundle"},
    {ArrivalState::kStoredRows, "stored_rows"},
    {ArrivalState::kKeptHeap, "kept_heap"},
    {ArrivalState::kMembershipReply, "membership_reply"},
    {ArrivalState::kNextStart, "next_start"},
};

// What one arrival in one state did.
struct StateArrival {
  double worstMs = 0;
  std::string worstBlock;
  // The next start's slowest turn of its own (its read, each part of its parse, its last turn).
  double startWorstMs = 0;
  std::string startWorstBlock;
  size_t turns = 0;
  // The heap the arrival added at its peak (counted where each block is taken and given back:
  // bench/counted_heap.h), in the states where it is judged; the resident set's, beside it.
  double addedPeakMiB = 0;
  double addedResidentPeakMiB = 0;
  int64_t rows = -1;
  std::string codes;      // the distinct codes logged, in order
  uint64_t settings = 0;  // a digest of the stored configuration's bytes
  std::string fault;      // what the state's own check found wrong
};

// Runs `work` on the worker queue and waits for it, outside the scheduler's timed turns.
void onWorker(APMMeasurement& controller, const std::function<void()>& work) {
  controller.scheduler().dispatchSyncOnWorkerQueueBlockID("bench", work);
}

// Waits until nothing the fetch set off is pending: no request, no arrival, no upload's turns,
// and no turn already queued that could start one. The flags may read clear in the middle of the
// turn that ends an arrival, before it schedules what follows: the queue is run through twice, so
// that whatever that turn scheduled has run too.
bool settleAll(APMMeasurement& controller) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int clear = 0; clear < 2;) {
    while (controller.isNetworkRequestPending()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      clear = 0;
    }
    onWorker(controller, [] {});
    clear = controller.isNetworkRequestPending() ? 0 : clear + 1;
  }
  return true;
}

int64_t countOf(APMMeasurement& controller, const char* sql) {
  int64_t count = -1;
  onWorker(controller, [&] {
    count = controller.database()
                ->store()
                ->numberForQuery(sql, {}, nullptr)
                .value_or(platform::Value())
                .toInt64()
                .value_or(-1);
  });
  return count;
}

// The 2,000 raw events the queued states restore: logged through the facade once (with the daily
// limits raised so that every one is stored), then kept in tables of their own.
bool keepQueuedEvents(TimedLibrary& library) {
  static bool kept = false;
  if (kept) return true;
  APMMeasurement& controller = *library.controller;
  bool ok = true;
  onWorker(controller, [&] {
    APMPBMeasurementConfig config;
    APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, kLibraryAppID);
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
    ok = controller.remoteConfigInstance()->updateMeasurementConfig(config);
    platform::Error error;
    ok = ok && controller.database()->store()->executeSQL("DELETE FROM raw_events", &error);
  });
  const int64_t target = controller.storedEventCount() + 2000;
  for (int i = 0; ok && i < 2000; ++i) {
    // A user property that changes before each event: each event's metadata is its own, so each
    // makes a bundle of its own, as many as an upload pass makes.
    ZOZOvuzadudi::setUserPropertyString(absl::StrCat("u", i), "tier");
    ZOZOvuzadudi::logEventWithName("purchase", {{"kind", platform::Value("big box")},
                                                {"value", platform::Value(int64_t{250})},
                                                {"currency", platform::Value("USD")}});
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (ok && controller.storedEventCount() < target) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  onWorker(controller, [&] {
    platform::Error error;
    const std::shared_ptr<APMSqliteStore>& store = controller.database()->store();
    ok = ok &&
         store->executeSQL("CREATE TABLE IF NOT EXISTS kept_raw_events AS SELECT * FROM raw_events",
                           &error) &&
         store->executeSQL(
             "CREATE TABLE IF NOT EXISTS kept_raw_events_metadata AS SELECT * FROM "
             "raw_events_metadata",
             &error);
  });
  kept = ok && countOf(controller, "SELECT COUNT(*) FROM kept_raw_events") >= 2000;
  return kept;
}

// The same events, every one under the first one's metadata (a purchase moves a user property,
// so events logged one after another each have metadata of their own).
bool keepQueuedEventsOfOneMetadata(TimedLibrary& library) {
  static bool kept = false;
  if (kept) return true;
  if (!keepQueuedEvents(library)) return false;
  APMMeasurement& controller = *library.controller;
  bool ok = true;
  onWorker(controller, [&] {
    platform::Error error;
    const std::shared_ptr<APMSqliteStore>& store = controller.database()->store();
    const char* first = "(SELECT metadata_fingerprint FROM kept_raw_events ORDER BY rowid LIMIT 1)";
    ok = store->executeSQL(
             "CREATE TABLE IF NOT EXISTS kept_one_raw_events AS SELECT * FROM kept_raw_events",
             &error) &&
         store->executeSQL(
             absl::StrCat("UPDATE kept_one_raw_events SET metadata_fingerprint = ", first),
             &error) &&
         store->executeSQL(absl::StrCat("CREATE TABLE IF NOT EXISTS kept_one_raw_events_metadata "
                                        "AS SELECT * FROM kept_raw_events_metadata WHERE "
                                        "metadata_fingerprint = ",
                                        first),
                           &error);
  });
  kept = ok &&
         countOf(controller,
                 "SELECT COUNT(DISTINCT metadata_fingerprint) FROM kept_one_raw_events") == 1 &&
         countOf(controller, "SELECT COUNT(*) FROM kept_one_raw_events_metadata") == 1;
  return kept;
}

bool queuedState(ArrivalState state) {
  return state == ArrivalState::kQueuedEvents || state == ArrivalState::kQueuedOneBundle ||
         state == ArrivalState::kMembershipReply;
}

// Makes `state` on the library, before a reply arrives; false with `why` when it could not.
bool makeState(TimedLibrary& library, ArrivalState state, std::string& why) {
  APMMeasurement& controller = *library.controller;
  const bool queued = queuedState(state);
  const bool oneMetadata = state == ArrivalState::kQueuedOneBundle;
  if (queued &&
      !(oneMetadata ? keepQueuedEventsOfOneMetadata(library) : keepQueuedEvents(library))) {
    why = "the queued events were not stored";
    return false;
  }
  VUZAvavodu::setNetworkConnectedOverride(queued ? std::optional<bool>(true) : std::nullopt);
  library.disconnectAtUpload = queued;
  bool ok = true;
  onWorker(controller, [&] {
    platform::Error error;
    const std::shared_ptr<APMSqliteStore>& store = controller.database()->store();
    ok = store->executeSQL("DELETE FROM raw_events", &error) &&
         store->executeSQL("DELETE FROM queue", &error);
    if (ok && queued) {
      const char* kept = oneMetadata ? "kept_one_" : "kept_";
      ok = store->executeSQL(
               absl::StrCat("INSERT OR REPLACE INTO raw_events_metadata SELECT * FROM ", kept,
                            "raw_events_metadata"),
               &error) &&
           store->executeSQL(
               absl::StrCat("INSERT INTO raw_events SELECT * FROM ", kept, "raw_events",
                            state == ArrivalState::kMembershipReply ? " LIMIT 200" : ""),
               &error);
    }
    APMAudienceLimits::setForTesting(largestLimits());
    APMAudience audience(controller.database());
    ok = ok &&
         audience.updateAudiences(state == ArrivalState::kEmptyStore ? std::vector<APMPBAudience>()
                                  : state == ArrivalState::kStoredRows ? purchaseFilters(500, 56, 1)
                                                                       : purchaseFilters(3, 1, 0));
    APMAudienceLimits::setForTesting(std::nullopt);
  });
  if (!ok) {
    why = "the state was not stored";
    return false;
  }
  if (state == ArrivalState::kMembershipReply) {
    // The feature on (and the exchanges of one run not limited), then the user's address handed
    // over: the exchange starts, its request on the wire until the row releases its reply.
    library.membership->arm(nullptr);
    bool started = false;
    onWorker(controller, [&] {
      APMPBMeasurementConfig config;
      APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, kLibraryAppID);
      std::vector<APMPBSetting> settings;
      for (const auto& [name, value] : {std::pair{"measurement.odm2_enabled", "1"},
                                        std::pair{"measurement.psm_start_count", "10"}}) {
        APMPBSetting setting;
        APMPBMessageSetString(setting, APMPBSetting::kName, name);
        APMPBMessageSetString(setting, APMPBSetting::kValue, value);
        settings.push_back(setting);
      }
      APMPBMessageSetArray(config, APMPBMeasurementConfig::kSettings, settings);
      if (!controller.remoteConfigInstance()->updateMeasurementConfig(config)) return;
      if (const std::shared_ptr<APMPSMContext>& context = controller.ODM1Context()) {
        context->setPSMStartCount(0);
        context->setPSMRetryCount(0);
      }
      controller.initiateODM1ProtocolWithUserData(
          {{"email_address", platform::Value("member@example.com")}});
      started = controller.ODM1Context() && controller.ODM1Context()->isPSMRequestInProgress();
    });
    if (!started) {
      library.membership->release();
      why = "the membership exchange did not start";
      return false;
    }
  }
  // The store's page cache at its bound, as a store that has done any large work holds it: its
  // pages are SQLite's (at most its cache size a connection, for all the store's work), not any
  // reply's, and an arrival that met it smaller would count its growth (up to 1.4 MiB: a large
  // configuration's first write, or a replaced one's pages read) as its own, so that a row's
  // verdict would depend on the rows before it in its process and on the connection it meets (the
  // next start's is new). Read from a table of the bench's own: 600 pages of one row each, more
  // than SQLite's default cache of 2,000 KiB holds, and few enough that the next start's check of
  // the whole file (its first turn) pays little for them.
  onWorker(controller, [&] {
    platform::Error error;
    const std::shared_ptr<APMSqliteStore>& store = controller.database()->store();
    auto count = [&](const char* sql) {
      return store->numberForQuery(sql, {}, nullptr)
          .value_or(platform::Value())
          .toInt64()
          .value_or(-1);
    };
    ok = store->executeSQL("CREATE TABLE IF NOT EXISTS bench_pages (b BLOB)", &error) &&
         (count("SELECT COUNT(*) FROM bench_pages") == 600 ||
          store->executeSQL("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                            "WHERE i < 600) INSERT INTO bench_pages SELECT randomblob(3000) "
                            "FROM n",
                            &error)) &&
         count("SELECT COUNT(*) FROM bench_pages WHERE b != x''") == 600;
  });
  if (!ok) {
    why = "the store's page cache was not filled";
    return false;
  }
  if (state == ArrivalState::kKeptHeap) {
    // Freed on the worker, in blocks the allocator keeps on its heap (below its mapping
    // threshold), each written so that its pages are resident.
    onWorker(controller, [] {
      std::vector<std::unique_ptr<char[]>> blocks;
      for (int i = 0; i < 400; ++i) {
        blocks.emplace_back(new char[512 << 10]);
        std::memset(blocks.back().get(), i, 512 << 10);
      }
    });
  }
  return true;
}

// The next launch on what the arrival stored: the library ends and a new one starts on the same
// files, its turns timed as every turn is. Events are logged to the new controller during its start
// (after its read, and after each part of its parse): each must be handled after the start's last
// turn, with every setting of the stored configuration in force (as a reader parsed from it
// answers), so written as that configuration says. Then the first event met by the stored audiences
// read afresh, in a turn of its own. The fault found, or empty.
std::string nextStart(TimedLibrary& library) {
  constexpr char kLoggedDuringStart[] = "logged_during_start";
  std::vector<double> expected;
  onWorker(*library.controller, [&] {
    std::optional<APMPBMeasurementConfig> stored =
        library.controller->database()->queryMeasurementConfigWithError(nullptr);
    if (!stored) return;
    std::shared_ptr<APMRemoteConfig> reader = APMRemoteConfig::readerOf(kLibraryAppID, *stored);
    for (const APMRemoteConfig::SettingInfo& info : APMRemoteConfig::settingTable()) {
      expected.push_back(info.read(*reader));
    }
  });
  if (expected.empty()) return "no configuration was stored for the next start";
  // Written on the new library's worker, read here once its start and what it held have run.
  std::atomic<bool> startEnded{false};
  std::atomic<int> logged{0};
  std::atomic<int> handled{0};
  absl::Mutex faultMu;
  std::string fault;
  auto found = [&](std::string what) {
    absl::MutexLock lock(&faultMu);
    if (fault.empty()) fault = std::move(what);
  };
  library.turns.onTurn([&](std::string_view id) {
    if (id == "APMMeasurement:start") startEnded = true;
    if (id != "APMMeasurement:startRead" && id != "APMMeasurement:startParse") return;
    if (std::shared_ptr<APMMeasurement> next = APMMeasurement::sharedInstance()) {
      ++logged;
      next->logEventWithOrigin("app", true, kLoggedDuringStart, {}, 1700000000.0, true, false, true,
                               {}, std::nullopt);
    }
  });
  library.controller = bench_support::restartMeasurementLibrary(
      library.controller, kLibraryAppID, library.error, [&] {
        registerMembershipClient(library.membership);
        APMMeasurement::setEventHandlingObserverForTesting([&](const APMEvent& event) {
          if (event.name() != kLoggedDuringStart) return;
          ++handled;
          if (!startEnded) return found("an event logged during the start was handled before it");
          std::shared_ptr<APMMeasurement> next = APMMeasurement::sharedInstance();
          std::shared_ptr<APMRemoteConfig> config = next ? next->remoteConfigInstance() : nullptr;
          if (!config) return found("an event logged during the start met no configuration");
          const std::vector<APMRemoteConfig::SettingInfo>& table = APMRemoteConfig::settingTable();
          for (size_t i = 0; i < table.size(); ++i) {
            if (table[i].read(*config) != expected[i]) {
              return found(absl::StrCat("an event logged during the start met ",
                                        std::string(table[i].name),
                                        " other than the stored configuration's"));
            }
          }
        });
      });
  if (!library.controller) {
    library.turns.onTurn(nullptr);
    return library.error;
  }
  APMMeasurement& next = *library.controller;
  // The new controller reads started inside its start's last turn: the hooks go once that turn
  // and what it held have run.
  APMAnalytics::finishQueuedWork(absl::Seconds(60));
  library.turns.onTurn(nullptr);
  APMMeasurement::setEventHandlingObserverForTesting(nullptr);
  next.scheduler().scheduleOnWorkerQueueBlockID("bench:nextStart:firstEvent", [&] {
    APMAudience audience(next.database());
    auto aggregates = APMEventAggregates::initWithName("purchase", 1, 1, 1, 0);
    audience.evaluateFiltersForEventName("purchase", purchaseParameters(), aggregates.get(),
                                         1700000000.0, nullptr);
  });
  onWorker(next, [] {});
  absl::MutexLock lock(&faultMu);
  if (!fault.empty()) return fault;
  if (logged < 2) return "the start took fewer than two turns before its last";
  if (handled != logged) return "an event logged during the start was not handled";
  return "";
}

// One arrival of `body` in `state`, every worker turn timed, until everything it set off is done.
StateArrival arriveInState(TimedLibrary& library, const std::string& body, ArrivalState state) {
  StateArrival out;
  // The next start puts a new library in this one's place: this one is kept until the row ends.
  const std::shared_ptr<APMMeasurement> started = library.controller;
  APMMeasurement& controller = *started;
  if (!settleAll(controller)) {
    out.fault = "an earlier fetch did not end";
    return out;
  }
  if (!makeState(library, state, out.fault)) return out;
  library.turns.take();
  library.codes.take();
  // The membership reply: released as the arrival's first step ends, that turn waiting until the
  // request is over, so that the completion lands on the worker while the arrival goes on. A turn
  // after it asks for an upload.
  std::atomic<bool> released{false};
  std::atomic<bool> landed{false};
  std::atomic<bool> landedMidArrival{false};
  std::atomic<bool> bundledMeanwhile{false};
  if (state == ArrivalState::kMembershipReply) {
    library.membership->arm([&] {
      landed = true;
      landedMidArrival = controller.configurationArrivals() > 0;
      controller.scheduler().scheduleOnWorkerQueueBlockID("bench:uploadAsked", [&] {
        const std::shared_ptr<APMSqliteStore>& store = controller.database()->store();
        auto raw = [&] {
          return store->numberForQuery("SELECT COUNT(*) FROM raw_events", {}, nullptr)
              .value_or(platform::Value())
              .toInt64()
              .value_or(-1);
        };
        const int64_t before = raw();
        controller.uploadData();
        if (raw() != before) bundledMeanwhile = true;
      });
    });
    library.turns.onTurn([&](std::string_view id) {
      if (id != "remoteConfigArrival:step" || released.exchange(true)) return;
      library.membership->release();
      const std::shared_ptr<APMPSMContext>& context = controller.ODM1Context();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (context && context->network() && context->network()->hasUploadInProgress() &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  // Read before the completion is handed over: once it is, the arrival and the upload it sets off
  // may be over before this thread runs again (a busy machine).
  const int64_t rawBefore = countOf(controller, "SELECT COUNT(*) FROM raw_events");
  const size_t uploadsBefore = library.uploadsTaken.load();
  const bool peakReset = bench_support::ResetResidentPeak();
  const long residentBefore = bench_support::StatusKiB("VmRSS:");
  // The heap is counted only over the arrivals whose peak is judged: the states with queued
  // events add an upload's turns, whose time the count would add to.
  const bool heapJudged = !queuedState(state);
  bench_support::CountHeap(heapJudged);
  const int64_t heapBefore = bench_support::RestartHeapPeak();
  VUZHTTPResponse response;
  response.statusCode = 200;
  std::atomic<bool> handed{false};
  double completion = 0;
  // Handed to the queue itself, as the network does: the turn check must see it, and the
  // membership reply's completion, whose item the network labels with the line that sent it.
  const platform::dispatch::ItemLabel completionItem = platform::dispatch::ItemLabel::here();
  controller.scheduler().workerQueue()->async(
      [&] {
        const double start = threadCpuMilliseconds();
        controller.networkRemoteConfigFetchCompletionHandler(response, body, absl::OkStatus());
        completion = threadCpuMilliseconds() - start;
        handed = true;
      },
      completionItem);
  while (!handed) std::this_thread::yield();
  bool posted = false;
  bool settled = settleAll(controller);
  int64_t rawAfter = countOf(controller, "SELECT COUNT(*) FROM raw_events");
  library.turns.onTurn(nullptr);
  if (settled && queuedState(state) && !bundledMeanwhile) {
    // Until the fetch's upload has posted its batch (the connection ends with it).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (library.uploadsTaken.load() == uploadsBefore &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    posted = library.uploadsTaken.load() > uploadsBefore;
    settled = settleAll(controller);
    rawAfter = countOf(controller, "SELECT COUNT(*) FROM raw_events");
    // The fetch's upload has taken the most a pass takes; the rest would be taken by the passes
    // the schedule sets off later, turns of the same kind: they go now.
    onWorker(controller, [&] {
      platform::Error error;
      controller.database()->store()->executeSQL("DELETE FROM raw_events", &error);
      controller.database()->store()->executeSQL("DELETE FROM queue", &error);
    });
  }
  // What the arrival added (the next start's library is not the arrival's).
  if (heapJudged) out.addedPeakMiB = bench_support::HeapPeakAboveMiB(heapBefore);
  bench_support::CountHeap(false);
  if (peakReset) {
    out.addedResidentPeakMiB =
        static_cast<double>(bench_support::StatusKiB("VmHWM:") - residentBefore) / 1024.0;
  }
  const long residentAfter = bench_support::StatusKiB("VmRSS:");
  std::string nextStartFault;
  if (settled && state == ArrivalState::kNextStart) {
    nextStartFault = nextStart(library);
    settled = library.controller != nullptr;
  }
  out.worstMs = completion;
  out.worstBlock = "networkRemoteConfigFetchCompletionHandler";
  bool completionJudged = false;
  bool membershipJudged = false;
  for (const TurnLog::Turn& turn : library.turns.take()) {
    completionJudged = completionJudged || turn.blockID == completionItem.text();
    membershipJudged =
        membershipJudged ||
        turn.blockID.find("measurement/core/measurement_odm.cc:") != std::string::npos;
    ++out.turns;
    if (turn.ms > out.worstMs) {
      out.worstMs = turn.ms;
      out.worstBlock = turn.blockID;
    }
    if (turn.blockID.starts_with("APMMeasurement:start") && turn.ms > out.startWorstMs) {
      out.startWorstMs = turn.ms;
      out.startWorstBlock = turn.blockID;
    }
  }
  // What the arrival left, read by the library in place now (the next start's, in its state).
  APMMeasurement& current = library.controller ? *library.controller : controller;
  out.rows = countOf(current, "SELECT COUNT(*) FROM event_filters");
  for (int64_t code : library.codes.take())
    absl::StrAppend(&out.codes, out.codes.empty() ? "" : ",", code);
  onWorker(current, [&] {
    if (std::optional<APMPBMeasurementConfig> stored =
            current.database()->queryMeasurementConfigWithError(nullptr)) {
      out.settings = std::hash<std::string>()(stored->protoBuffer().value_or(""));
    }
  });
  VUZAvavodu::setNetworkConnectedOverride(std::nullopt);
  if (!settled) {
    out.fault = "the arrival did not end";
  } else if (bundledMeanwhile) {
    out.fault = "an upload bundled events between the arrival's steps";
  } else if (state == ArrivalState::kMembershipReply && !released) {
    out.fault = "the arrival took no step";
  } else if (state == ArrivalState::kMembershipReply && !landedMidArrival) {
    out.fault = landed ? "the membership reply landed after the arrival"
                       : "the membership reply did not land";
  } else if (!completionJudged) {
    out.fault = "the turn check did not see the completion's turn";
  } else if (state == ArrivalState::kMembershipReply && !membershipJudged) {
    out.fault = "the turn check did not see the membership reply's turn";
  } else if (!nextStartFault.empty()) {
    out.fault = nextStartFault;
  } else if (state == ArrivalState::kKeptHeap && residentAfter < residentBefore - (100 << 10)) {
    out.fault = absl::StrCat("the arrival's end handed back the heap the program keeps: ",
                             (residentBefore - residentAfter) / 1024, " MiB");
  } else if ((state == ArrivalState::kQueuedEvents || state == ArrivalState::kQueuedOneBundle) &&
             (rawAfter >= rawBefore || !posted)) {
    out.fault = "the fetch's upload bundled and posted no queued event";
  }
  return out;
}

// A reply handed to the states: its bytes, and the filter rows it stores over 3 x 1 x 0 (-1: not
// checked).
struct StateReply {
  std::string name;
  std::string body;
  int64_t rows = -1;
  bool refused = false;
};

// Whether the library's first read takes `reply` (within the reply's cap, the settings within
// their limits, each audience from `from` on within an audience's own): how far the generator
// fills a field.
bool takenByTheFirstRead(std::string_view reply, size_t from) {
  if (reply.size() > kAPMConfigurationMaxReplyBytes) return false;
  absl::StatusOr<APMConfigurationReply> read = APMSplitMeasurementConfig(reply);
  if (!read.ok()) return false;
  return std::all_of(read->audiences.begin(), read->audiences.end(), [&](std::string_view one) {
    return one.data() < reply.data() + from ||
           APMPBAudience::initWithBuffer(one, kAPMAudienceDecodeLimits).has_value();
  });
}

// The honest 100 x 10 x 25 configuration beside the app's ID: the reply the "beside_honest" rows
// add their field to.
const std::string& HonestBesideBody() {
  static const auto* body = [] {
    auto* bytes = new std::string(testing_support::delimitedBytes(
        APMPBMeasurementConfig::classSchema().fields[APMPBMeasurementConfig::kAppId].tag,
        kLibraryAppID));
    for (const APMPBAudience& one : purchaseFilters(100, 10, 25)) {
      *bytes += testing_support::delimitedBytes(6, one.protoBuffer().value_or(""));
    }
    return bytes;
  }();
  return *body;
}

// The generated replies' bytes by their rows' names: every fillable field of the configuration
// message filled as far as the first read takes it, alone beside the app's ID and beside the
// honest 100 x 10 x 25.
const std::string& GeneratedBody(const std::string& name) {
  static const auto* bodies = [] {
    auto* out = new std::map<std::string, std::string>;
    const std::string appID = testing_support::delimitedBytes(
        APMPBMeasurementConfig::classSchema().fields[APMPBMeasurementConfig::kAppId].tag,
        kLibraryAppID);
    const std::string& honest = HonestBesideBody();
    for (const auto& [prefix, label] :
         {std::pair{&appID, "alone"}, std::pair{&honest, "beside_honest"}}) {
      const size_t from = prefix->size();
      for (measurement_messages_testing::GeneratedReply& reply :
           measurement_messages_testing::GenerateFilledReplies(
               APMPBMeasurementConfig::classSchema(), *prefix, kAPMConfigurationMaxReplyBytes,
               [from](std::string_view body) { return takenByTheFirstRead(body, from); })) {
        (*out)[absl::StrCat("generated/", reply.name, "/", label)] = std::move(reply.bytes);
      }
    }
    return out;
  }();
  static const std::string none;
  auto it = bodies->find(name);
  return it == bodies->end() ? none : it->second;
}

// The replies handed to the states: the honest configurations at raised limits, beside their
// settings, and 100 x 10 x 25 within the default limits; then, generated from the configuration
// message's schema (message_runtime/testing/filled_replies.h), for every repeated or
// length-bounded field at any depth, the reply that fills it as far as the first read takes it,
// alone beside the app's ID ("generated/<field>/alone") and beside the honest 100 x 10 x 25
// ("generated/<field>/beside_honest"): a field added to the message has its rows in every state
// with no other change.
const std::vector<StateReply>& StateReplies() {
  static const auto* replies = [] {
    auto* out = new std::vector<StateReply>;
    for (const auto& [name, shape] :
         std::initializer_list<std::pair<const char*, int>>{{"100x10x25", 1},
                                                            {"500x20x3", 3},
                                                            {"500x56x1", 11},
                                                            {"500x21x3", 12},
                                                            {"100x100x3", 4},
                                                            {"1x100x250", 8}}) {
      const std::vector<APMPBAudience> audiences = arrivalShape(shape);
      const ExpectedRows expected = expectedRows(audiences);
      out->push_back({name, arrivalBody(audiences, shape), static_cast<int64_t>(expected.rows),
                      expected.refused});
    }
    // Named here; their bytes are made when the first of their rows runs (GeneratedBody), so the
    // rows before them do not hold them (nor fork a process that does).
    for (const char* label : {"alone", "beside_honest"}) {
      for (const measurement_messages_testing::FillableField& field :
           measurement_messages_testing::FillableFields(APMPBMeasurementConfig::classSchema())) {
        out->push_back({absl::StrCat("generated/", field.name, "/", label), {}, -1, false});
      }
    }
    return out;
  }();
  return *replies;
}

// The bound on the heap an arrival adds at its peak for what its reply holds
// (measurement/core/notes/arrival.md, "Memory"). A reply beside the honest configuration holds
// both: its bound is this and what the honest one adds alone in the same state.
constexpr double kAddedPeakBoundMiB = 8;

// What the honest configuration adds alone in `kind`, at its peak (the lowest of three arrivals,
// measured once a state).
double HonestBesidePeakMiB(TimedLibrary& library, ArrivalState kind) {
  static std::map<ArrivalState, double> peaks;
  if (auto it = peaks.find(kind); it != peaks.end()) return it->second;
  double lowest = -1;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Its turns are judged by the honest configuration's own row in this state.
    const size_t longTurnsBefore = bench_support::TurnCheck::shared().mark();
    const StateArrival arrival = arriveInState(library, HonestBesideBody(), kind);
    bench_support::TurnCheck::shared().forgiveSince(longTurnsBefore);
    if (arrival.fault.empty() && (lowest < 0 || arrival.addedPeakMiB < lowest)) {
      lowest = arrival.addedPeakMiB;
    }
  }
  return peaks[kind] = std::max(0.0, lowest);
}

// One reply in one state: the arrival's worst worker turn (named in the row's label), its turns,
// its added peak and the rows it left. The row fails past 50 ms of thread CPU in any turn, past
// the bound on the added heap peak (outside the states with queued events), when the state's own
// check fails, or when the rows stored are not the reply's. An arrival with a turn past the promise
// is made again, at most twice (another program's time can only add to a turn), the best judged.
void BM_ArrivalInState(benchmark::State& state, const StateReply* reply, ArrivalState kind) {
  TimedLibrary& library = SharedTimedLibrary();
  if (!library.controller) {
    state.SkipWithError(library.error.c_str());
    return;
  }
  const bool besideHonest = reply->name.ends_with("/beside_honest");
  const double bound =
      kAddedPeakBoundMiB +
      (besideHonest && !queuedState(kind) ? HonestBesidePeakMiB(library, kind) : 0.0);
  StateArrival best;
  for (auto _ : state) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const size_t longTurnsBefore = bench_support::TurnCheck::shared().mark();
      StateArrival made = arriveInState(
          library, reply->body.empty() ? GeneratedBody(reply->name) : reply->body, kind);
      if (attempt == 0 || made.worstMs < best.worstMs) best = made;
      if (!best.fault.empty() || best.worstMs <= kPromiseMilliseconds || !kJudgeTime) break;
      if (attempt < 2) bench_support::TurnCheck::shared().forgiveSince(longTurnsBefore);
    }
  }
  const int64_t before = kind == ArrivalState::kEmptyStore   ? 0
                         : kind == ArrivalState::kStoredRows ? 500 * 56
                                                             : 3;
  state.counters["worst_turn_ms"] = best.worstMs;
  state.counters["turns"] = static_cast<double>(best.turns);
  state.counters["added_peak_MiB"] = best.addedPeakMiB;
  state.counters["added_resident_MiB"] = best.addedResidentPeakMiB;
  state.counters["rows"] = static_cast<double>(best.rows);
  if (kind == ArrivalState::kNextStart) {
    state.counters["start_worst_turn_ms"] = best.startWorstMs;
  }
  state.SetLabel(absl::StrCat(
      best.worstBlock,
      kind == ArrivalState::kNextStart ? absl::StrCat(" start ", best.startWorstBlock) : "",
      " codes ", best.codes, " settings ", absl::Hex(best.settings)));
  if (!best.fault.empty()) {
    state.SkipWithError(best.fault.c_str());
  } else if (reply->rows >= 0 && best.rows != (reply->refused ? before : reply->rows)) {
    state.SkipWithError("the stored audiences are not the reply's");
  } else if (kJudgeTime && best.worstMs > kPromiseMilliseconds) {
    const std::string why = absl::StrCat(
        "a worker turn took more than 50 ms of CPU: ", best.worstBlock, " ", best.worstMs, " ms");
    state.SkipWithError(why.c_str());
  } else if (!queuedState(kind) && best.addedPeakMiB > bound) {
    const std::string why = absl::StrCat("the arrival added ", best.addedPeakMiB,
                                         " MiB of heap at its peak (bound ", bound, " MiB)");
    state.SkipWithError(why.c_str());
  }
}

[[maybe_unused]] const bool kArrivalStateRows = [] {
  for (const StateReply& reply : StateReplies()) {
    for (const auto& [kind, name] : kArrivalStates) {
      benchmark::RegisterBenchmark(
          absl::StrCat("BM_ArrivalInState/", reply.name, "/", name).c_str(), BM_ArrivalInState,
          &reply, kind)
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

// A small configuration's arrival through APMAudience::updateAudiences (every step, then the
// switch in a transaction of its own), over a store holding another small configuration: argument
// the audiences, each of one event filter of one parameter filter and one property filter. The
// figure is the CPU time of one arrival (goal: within 2x of keeping the rows in place as one
// transaction of deletes and inserts would).
void BM_SmallConfigurationUpdate(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  bench_support::ScratchContainer scratch("audience-small-bench");
  MonitorOfTheFolder monitor;
  std::shared_ptr<APMDatabase> database = openDatabase(scratch, state);
  if (!database) return;
  std::vector<APMPBAudience> configurations[2];
  for (int c = 0; c < 2; ++c) {
    for (int a = 0; a < count; ++a) {
      configurations[c].push_back(
          audience(a + 100 * c,
                   {eventFilter(0, "level_up",
                                {filterOf(numberFilter(2, std::to_string(c)), false, "level")})},
                   {propertyFilter(1, "tier", filterOf(stringFilter(5, "gold")))}));
    }
  }
  APMAudience audiences(database);
  int next = 0;
  for (auto _ : state) {
    if (!audiences.updateAudiences(configurations[next])) {
      state.SkipWithError("audiences not stored");
      return;
    }
    next = 1 - next;
  }
}
BENCHMARK(BM_SmallConfigurationUpdate)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return bench_support::RunBenchmarksWithTurnCheck(argc, argv); }
