// Invariants of the kept decodes of an audience's result (what a pass and bundling decode once
// and reuse must be what decoding the stored bytes would give):
// - A pass decodes an audience's stored result once, at its first read, and fills the audience's
//   timestamps from that decoding; the result as read is the stored one until the audience's
//   first change in the pass, which comes after.
// - Bundling keeps the data each changed result was encoded from (`encodedFrom`) and sends it as
//   the current data instead of decoding the bytes it just encoded.
//   AudienceTest.BundlingWithThePassStoresWhatSavingFirstStoredAndWritesEachResultOnce.
// - The data read at the pass's first read is sent as the previous data only when the result as
//   read had not changed since the bundle before (its previous bytes were its current ones,
//   `readDataIsPrevious`; the same row), and only while the row's previous bytes are still the
//   ones read (`previousAsRead`); otherwise the previous bytes are decoded.
//   AudienceTest.BundlingWithThePassMatchesSavingFirstOverGeneratedBundles.
// Both rows compare the leaves' bytes and the stored rows with saving first and then bundling,
// which decodes everything afresh.
#include "measurement/data/audience.h"

#include <algorithm>
#include <utility>

#include "measurement/data/audience_filters.h"
#include "measurement/foundation/error_helpers.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/names.h"
#include "measurement/storage/storage_errors.h"
#include "message_runtime/wire_reader.h"
#include "platform/dispatch/runtime.h"
#include "platform/text/regex.h"

namespace {

// The result data of stored bytes; nullopt when there are none or they do not decode.
std::optional<APMPBResultData> decodeResultData(const std::optional<std::string>& bytes) {
  if (!bytes || bytes->empty()) return std::nullopt;
  return APMPBResultData::initWithBuffer(*bytes, measurement_messages::kDecodeLimitsForOwnBytes);
}

std::vector<uint64_t> words(const APMPBResultData& data, int32_t field) {
  return APMPBMessageGetArray<uint64_t>(data, field).value_or(std::vector<uint64_t>{});
}

bool anyNonZero(const std::vector<uint64_t>& words) {
  return std::any_of(words.begin(), words.end(), [](uint64_t w) { return w != 0; });
}

// The filter's result in decoded words: its status bit and its result bit are set.
bool bitsTrue(const std::vector<uint64_t>& status, const std::vector<uint64_t>& results,
              int32_t filterID) {
  if (filterID < 0) return false;
  const size_t word = static_cast<size_t>(filterID) / 64;
  const uint64_t bit = uint64_t{1} << (filterID % 64);
  return word < status.size() && (status[word] & bit) && word < results.size() &&
         (results[word] & bit);
}

bool errorIsSet(const platform::Error& error) { return APMStorageErrorIsSet(error); }

std::optional<std::string> encode(const NANOMessageBase& message) { return message.protoBuffer(); }

}  // namespace

// --- APMAudienceFilter ---

APMAudienceFilter APMAudienceFilter::of(const APMEventFilter& filter) {
  return {filter.audienceID(), filter.filterID(),   filter.isSessionScoped(),
          filter.isDynamic(),  filter.isSequence(), true};
}

APMAudienceFilter APMAudienceFilter::of(const APMPropertyFilter& filter) {
  return {filter.audienceID(), filter.filterID(),   filter.isSessionScoped(),
          filter.isDynamic(),  filter.isSequence(), false};
}

// --- APMAudienceEvaluationPass ---

void APMAudienceEvaluationPass::noteUnsavedChange(int64_t saveFailedCode,
                                                  const char* saveFailedMessage,
                                                  std::string_view name) {
  saveFailedCode_ = saveFailedCode;
  saveFailedMessage_ = saveFailedMessage;
  lastChangedName_ = std::string(name);
}

void APMAudienceEvaluationPass::populateCachedTimestamps(
    const std::optional<APMFilterResult>& result, int32_t audienceID) {
  // Once per audience and cache: the stored result is decoded only when something is missing.
  if (cachedDynamicFilterEvaluationTimestamps_.count(audienceID) &&
      cachedSequenceEvaluationTimestamps_.count(audienceID)) {
    return;
  }
  populateCachedTimestamps(result ? decodeResultData(result->currentResults()) : std::nullopt,
                           audienceID);
}

void APMAudienceEvaluationPass::populateCachedTimestamps(const std::optional<APMPBResultData>& data,
                                                         int32_t audienceID) {
  if (!cachedDynamicFilterEvaluationTimestamps_.count(audienceID)) {
    std::map<int32_t, double>& dynamic = cachedDynamicFilterEvaluationTimestamps_[audienceID];
    if (data) {
      // Read in place: nothing of the result is copied.
      for (const APMPBDynamicFilterResultTimestamp& entry :
           APMPBMessageGetItems<APMPBDynamicFilterResultTimestamp>(
               *data, APMPBResultData::kDynamicFilterTimestamps)) {
        dynamic[APMPBMessageGetInt32(entry, APMPBDynamicFilterResultTimestamp::kFilterId)] =
            static_cast<double>(
                APMPBMessageGetInt64(entry, APMPBDynamicFilterResultTimestamp::kTimestamp));
      }
    }
  }
  if (!cachedSequenceEvaluationTimestamps_.count(audienceID)) {
    APMSequenceTimestampsCache& sequence =
        cachedSequenceEvaluationTimestamps_
            .emplace(audienceID, APMSequenceTimestampsCache(audienceID))
            .first->second;
    if (data) {
      for (const APMPBSequenceFilterResultTimestamp& entry :
           APMPBMessageGetItems<APMPBSequenceFilterResultTimestamp>(
               *data, APMPBResultData::kSequenceFilterTimestamps)) {
        std::vector<int64_t> times = APMPBMessageGetArray<int64_t>(
                                         entry, APMPBSequenceFilterResultTimestamp::kEvalTimestamps)
                                         .value_or(std::vector<int64_t>{});
        if (times.empty()) continue;
        sequence.addEventFilterTimestamp(
            static_cast<double>(times.back()),
            APMPBMessageGetInt32(entry, APMPBSequenceFilterResultTimestamp::kFilterId));
      }
    }
  }
}

void APMAudienceEvaluationPass::addEvaluationTimestamp(double timestamp,
                                                       const APMAudienceFilter& filter) {
  if (filter.sequence) {
    auto it = cachedSequenceEvaluationTimestamps_.find(filter.audienceID);
    if (it == cachedSequenceEvaluationTimestamps_.end()) {
      it = cachedSequenceEvaluationTimestamps_
               .emplace(filter.audienceID, APMSequenceTimestampsCache(filter.audienceID))
               .first;
    }
    if (filter.isEventFilter) {
      it->second.addEventFilterTimestamp(timestamp, filter.filterID);
    } else {
      it->second.setUserPropertyTimestamp(timestamp, filter.filterID);
    }
    return;
  }
  if (!filter.dynamic && !filter.sessionScoped) return;
  std::map<int32_t, double>& dynamic = cachedDynamicFilterEvaluationTimestamps_[filter.audienceID];
  auto it = dynamic.find(filter.filterID);
  const double cached = it == dynamic.end() ? 0 : it->second;
  if (cached < timestamp) {
    if (it == dynamic.end()) {
      dynamic.emplace_hint(it, filter.filterID, timestamp);
    } else {
      it->second = timestamp;
    }
  } else {
    APMLog(5, 6037, "Candidate evaluation timestamp is earlier than cached evaluation timestamp",
           timestamp, cached);
  }
}

std::vector<APMPBDynamicFilterResultTimestamp>
APMAudienceEvaluationPass::dynamicTimestampsForAudienceID(int32_t audienceID) const {
  std::vector<APMPBDynamicFilterResultTimestamp> entries;
  auto it = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
  if (it == cachedDynamicFilterEvaluationTimestamps_.end()) return entries;
  for (const auto& [filterID, timestamp] : it->second) {
    APMPBDynamicFilterResultTimestamp entry;
    APMPBMessageSetInt32(entry, APMPBDynamicFilterResultTimestamp::kFilterId, filterID);
    APMPBMessageSetInt64(entry, APMPBDynamicFilterResultTimestamp::kTimestamp,
                         APMTruncatedTimestamp(timestamp));
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<std::vector<APMPBSequenceFilterResultTimestamp>>
APMAudienceEvaluationPass::sequenceTimestampsForAudienceID(int32_t audienceID) const {
  auto it = cachedSequenceEvaluationTimestamps_.find(audienceID);
  if (it == cachedSequenceEvaluationTimestamps_.end()) return std::nullopt;
  return it->second.sequenceFilterResultTimestamps();
}

// --- APMAudience ---

namespace {

// The processor-time fuse of one evaluation pass (or of validating a configuration), on the
// runtime's clock. It starts when the pass meets a name that has filters (or must read them
// first), so that a name without any reads no clock.
class PassFuse {
 public:
  void start(platform::Duration limit = kAPMAudiencePassCpuLimit) {
    if (fuse_) return;
    clock_ = platform::dispatch::Runtime::current()->clock();
    fuse_.emplace(*clock_, limit);
  }
  platform::CpuFuse* get() { return fuse_ ? &*fuse_ : nullptr; }

 private:
  std::shared_ptr<platform::Clock> clock_;
  std::optional<platform::CpuFuse> fuse_;
};

}  // namespace

APMAudience::APMAudience(std::shared_ptr<APMDatabase> database) : database_(std::move(database)) {}

namespace {

// The counter of this connection's changes to the filter tables, and the triggers that keep it:
// temporary (of the connection only, gone when it closes), and written in the transactions that
// change the tables, so that it rolls back with them.
constexpr std::string_view kReadFilterChangesSQL = "SELECT n FROM temp.apm_audience_filter_changes";
constexpr std::string_view kCountFilterChangesSQL[] = {
    "CREATE TEMP TABLE IF NOT EXISTS apm_audience_filter_changes (n INTEGER NOT NULL)",
    "INSERT INTO temp.apm_audience_filter_changes (n) SELECT 0 WHERE NOT EXISTS "
    "(SELECT 1 FROM temp.apm_audience_filter_changes)",
    "CREATE TEMP TRIGGER IF NOT EXISTS apm_event_filters_inserted AFTER INSERT ON "
    "main.event_filters BEGIN UPDATE apm_audience_filter_changes SET n = n + 1; END",
    "CREATE TEMP TRIGGER IF NOT EXISTS apm_event_filters_updated AFTER UPDATE ON "
    "main.event_filters BEGIN UPDATE apm_audience_filter_changes SET n = n + 1; END",
    "CREATE TEMP TRIGGER IF NOT EXISTS apm_event_filters_deleted AFTER DELETE ON "
    "main.event_filters BEGIN UPDATE apm_audience_filter_changes SET n = n + 1; END",
    "CREATE TEMP TRIGGER IF NOT EXISTS apm_property_filters_inserted AFTER INSERT ON "
    "main.property_filters BEGIN UPDATE apm_audience_filter_changes SET n = n + 1; END",
    "CREATE TEMP TRIGGER IF NOT EXISTS apm_property_filters_updated AFTER UPDATE ON "
    "main.property_filters BEGIN UPDATE apm_audience_filter_changes SET n = n + 1; END",
    "CREATE TEMP TRIGGER IF NOT EXISTS apm_property_filters_deleted AFTER DELETE ON "
    "main.property_filters BEGIN UPDATE apm_audience_filter_changes SET n = n + 1; END",
};
constexpr std::string_view kDropFilterChangeTriggersSQL[] = {
    "DROP TRIGGER IF EXISTS temp.apm_event_filters_inserted",
    "DROP TRIGGER IF EXISTS temp.apm_event_filters_updated",
    "DROP TRIGGER IF EXISTS temp.apm_event_filters_deleted",
    "DROP TRIGGER IF EXISTS temp.apm_property_filters_inserted",
    "DROP TRIGGER IF EXISTS temp.apm_property_filters_updated",
    "DROP TRIGGER IF EXISTS temp.apm_property_filters_deleted",
};
constexpr std::string_view kCountSwitchSQL =
    "UPDATE temp.apm_audience_filter_changes SET n = n + 1";

}  // namespace

std::optional<APMAudience::FilterTablesVersion> APMAudience::readFilterTablesVersion() {
  const std::shared_ptr<APMSqliteStore>& store = database_->store();
  if (!store) return std::nullopt;
  std::optional<APMSqliteStore::TableStamp> stamp =
      store->stampOfTable(APMDatabase::kEventFiltersTable);
  if (!stamp) return std::nullopt;
  platform::Error error;
  if (versionedStore_ != stamp->store) {
    for (std::string_view sql : kCountFilterChangesSQL) {
      if (!store->executeSQL(sql, &error)) return std::nullopt;
    }
    versionedStore_ = stamp->store;
  }
  std::optional<platform::Value> changes = store->numberForQuery(kReadFilterChangesSQL, {}, &error);
  std::optional<int64_t> count = changes ? changes->asInt() : std::nullopt;
  if (!count) {
    // Gone with a rolled-back transaction that made it, or a connection opened again: made
    // again at the next look.
    versionedStore_ = 0;
    return std::nullopt;
  }
  return FilterTablesVersion{stamp->store, stamp->otherCommits, *count};
}

namespace {

// What the stored filter rows weigh together, as the configuration's bound counts a filter: its
// encoded message and kAPMAudienceBytesPerFilter; and how many they are. The lengths come from the
// rows' headers.
constexpr std::string_view kStoredFiltersWeightSQL =
    "SELECT CAST((SELECT COUNT(*) * ?1 + TOTAL(LENGTH(data)) FROM main.event_filters) + "
    "(SELECT COUNT(*) * ?1 + TOTAL(LENGTH(data)) FROM main.property_filters) AS INTEGER), "
    "(SELECT COUNT(*) FROM main.event_filters) + (SELECT COUNT(*) FROM main.property_filters), "
    "(SELECT COUNT(*) FROM main.event_filters)";

}  // namespace

std::optional<bool> APMAudience::storedFiltersWithinBound(int64_t* eventFilterRows) {
  const std::shared_ptr<APMSqliteStore>& store = database_->store();
  if (!store) return std::nullopt;
  platform::Error error;
  std::optional<int64_t> held;
  std::optional<int64_t> rows;
  store->visitRowsForQuery(kStoredFiltersWeightSQL,
                           {platform::Value(static_cast<int64_t>(kAPMAudienceBytesPerFilter))},
                           &error, [&](sqlite3_stmt* statement) {
                             held = sqlite3_column_int64(statement, 0);
                             rows = sqlite3_column_int64(statement, 1);
                             *eventFilterRows = sqlite3_column_int64(statement, 2);
                             return false;
                           });
  if (!held || !rows) {
    APMLog(1, 9016,
           "Unable to weigh the stored Audience filters. Audiences will not be evaluated. Error",
           error);
    return std::nullopt;
  }
  if (*rows > kAPMAudienceMaxStoredFilters) {
    APMLog(2, 9016,
           "Stored Audience filters are more than a configuration may hold. Audiences will not be "
           "evaluated until the next configuration. Rows",
           *rows);
    return false;
  }
  if (*held <= static_cast<int64_t>(kAPMAudienceMaxConfigurationBytes)) return true;
  APMLog(2, 9016,
         "Stored Audience filters hold more than a configuration may. Audiences will not be "
         "evaluated until the next configuration. Bytes held",
         *held);
  return false;
}

void APMAudience::forgetDecodedFiltersUnlessCurrent(APMAudienceEvaluationPass& pass) {
  if (std::exchange(pass.filterTablesLooked_, true)) return;
  std::optional<FilterTablesVersion> now = readFilterTablesVersion();
  const bool moved = !now || !filterTablesVersion_ || !(*now == *filterTablesVersion_);
  filterTablesVersion_ = now;
  if (!moved) return;
  // The rows are read only when together they weigh what an accepted configuration may (rows
  // stored before the bound, or by another writer, may not); else no name has filters until the
  // tables change. Rows that could not be weighed are weighed again at the next pass.
  int64_t eventFilterRows = 0;
  std::optional<bool> within = storedFiltersWithinBound(&eventFilterRows);
  storedFiltersReadable_ = within.value_or(false);
  storedEventFilterRows_.reset();
  if (!within) {
    filterTablesVersion_.reset();
  } else {
    storedEventFilterRows_ = eventFilterRows;
  }
  // The stored configuration changed under the decoded one (a reset, another connection, a
  // rollback of a change to the filters): what was decoded and compiled for it, and what
  // compiling it spent, go with it.
  forgetDecodedFilters();
}

int32_t APMEncodedAudienceID(std::string_view encoded) {
  const uint32_t idTag = APMPBAudience::classSchema().fields[APMPBAudience::kAudienceId].tag;
  int32_t id = 0;
  measurement_messages::WireField field;
  while (!encoded.empty() && measurement_messages::ReadWireField(&encoded, &field)) {
    if (field.tag != idTag || field.wireType != PB_WT_VARINT) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(field.value.data());
    uint64_t value = 0;
    if (measurement_messages::ReadVarint64(p, p + field.value.size(), &value) == nullptr) {
      id = static_cast<int32_t>(value);
    }
  }
  return id;
}

bool APMAudience::inTransaction(const std::function<bool()>& block) {
  if (database_->isInTransaction()) return block();
  return database_->performTransaction(block);
}

void APMAudience::forgetDecodedFilters() {
  eventFilters_.clear();
  propertyFilters_.clear();
  compileCostSpent_ = 0;
  patternCompiler_.clear();
}

bool APMAudience::updateAudiences(std::span<const APMPBAudience> audiences) {
  // Every step and the switch, one after the other in one transaction (the caller's when it holds
  // one): nothing runs between them, so they commit once.
  APMAudienceArrival arrival(audiences);
  const bool switched = inTransaction([&] {
    ArrivalStep step = ArrivalStep::kMore;
    while (step == ArrivalStep::kMore) step = stageAudiences(arrival);
    return step == ArrivalStep::kStaged && switchInAudiences(arrival);
  });
  endArrival(arrival);
  return switched;
}

APMAudience::ArrivalStep APMAudience::stageAudiences(APMAudienceArrival& arrival) {
  // Everything the step does is under its fuse, from its first statement.
  PassFuse fuse;
  fuse.start(kAPMAudienceArrivalStepCpuLimit);
  ++arrival.steps_;
  std::optional<APMAudienceLimits::Scope> scope;
  if (arrival.limits_) scope.emplace(*arrival.limits_);
  platform::Error error;
  const APMNameMap& eventNames = APMPublicToInternalEventNameMap();
  const APMNameMap& parameterNames = APMEventParameterShortNames();
  const APMNameMap& propertyNames = APMReservedUserPropertyNameMap();
  // Validating compiles the configuration's expressions: that work is bounded as decoding's is,
  // and by the processor time of the step (read before each compile). An expression whose compile
  // is refused is not rejected: it is compiled again, under the same bounds, when decoded.
  platform::text::RegexWorkBudget compileBudget(
      platform::text::RegexWorkUnits{std::max<int64_t>(
          0, kAPMAudienceCompileUnitsPerConfiguration - arrival.compileUnitsUsed_)},
      fuse.get());
  // Rows past what the arrival keeps go to the staging tables, made at the first of them; the
  // rows kept so far go before it.
  auto toTables = [&]() -> bool {
    if (arrival.inTables_) return true;
    if (!database_->beginStagingFilters(*arrival.generation_, &error)) return false;
    arrival.inTables_ = true;
    for (const APMEventFilter& row : arrival.eventRows_) {
      if (!database_->stageEventFilter(row, &error)) return false;
    }
    for (const APMPropertyFilter& row : arrival.propertyRows_) {
      if (!database_->stagePropertyFilter(row, &error)) return false;
    }
    arrival.eventRows_.clear();
    arrival.propertyRows_.clear();
    return true;
  };
  auto tooMany = [&] {
    return arrival.eventRows_.size() + arrival.propertyRows_.size() >= arrival.rowsKept_;
  };
  auto keep = [&](auto&& row, auto& rows, auto stage) -> bool {
    if (!arrival.inTables_ && tooMany() && !toTables()) return false;
    if (arrival.inTables_) return ((*database_).*stage)(row, &error);
    rows.push_back(std::move(row));
    return true;
  };
  enum class Outcome { kDone, kTooMany, kRefused, kUndecodable, kFailed };
  Outcome outcome = Outcome::kDone;
  if (!arrival.generation_) {
    // At the first step the audiences are counted, and what they hold weighed from their bytes,
    // before any of them is decoded or staged and before anything is written: a configuration
    // past either bound is refused here, at the cost of a walk over its bytes (what this weighing
    // cannot see is measured exactly as each audience is met). A refused arrival takes its
    // generation at its switch, in the caller's transaction (switchInAudiences).
    const APMAudienceLimits limits = APMAudienceLimits::current();
    if (arrival.count_ > static_cast<size_t>(std::max(0, limits.maxAudienceCount))) {
      outcome = Outcome::kTooMany;
    } else {
      size_t atLeast = 0;
      for (std::string_view encoded : arrival.encoded_) {
        atLeast += APMAudienceEncodedHeldBytesAtLeast(encoded,
                                                      kAPMAudienceMaxConfigurationBytes - atLeast);
        if (atLeast > kAPMAudienceMaxConfigurationBytes) break;
      }
      // Audiences that arrive decoded (updateAudiences) are weighed as exactly, in place.
      for (const APMPBAudience& audience : arrival.audiences_) {
        if (atLeast > kAPMAudienceMaxConfigurationBytes) break;
        atLeast += APMAudienceHeldBytes(audience, kAPMAudienceMaxConfigurationBytes - atLeast);
      }
      if (atLeast > kAPMAudienceMaxConfigurationBytes) {
        arrival.held_ = atLeast;
        outcome = Outcome::kRefused;
      }
    }
  }
  // One write transaction for the step's staged rows (the caller's when it holds one), taken only
  // while the arrival is the one in progress.
  const bool staged =
      outcome != Outcome::kDone || inTransaction([&] {
        if (!arrival.generation_) {
          // Every arrival that goes on takes a generation: the staging a stopped one left goes, and
          // an arrival still in progress can no longer be switched in.
          arrival.generation_ = database_->beginFilterArrival(&error);
          if (!arrival.generation_) return false;
        } else if (!database_->checkFilterArrival(*arrival.generation_, &error)) {
          return false;
        }
        // The step's work goes in pieces, the fuse read before each but the step's first (so that
        // every arrival ends): decoding an audience, measuring and validating it, staging one of
        // its filters. A step whose fuse blows inside an audience keeps it, decoded and validated,
        // and the next step stages its filters from where this one stopped.
        bool worked = false;
        auto mayGoOn = [&] {
          if (worked && fuse.get()->blown()) return false;
          worked = true;
          return true;
        };
        while (arrival.current_ || arrival.next_ < arrival.count_) {
          if (!arrival.current_) {
            if (!mayGoOn()) break;
            APMAudienceArrival::Begun& begun = arrival.current_.emplace(arrival.next_++);
            if (arrival.audiences_.empty()) {
              bool pastLimits = false;
              begun.decoded = APMPBAudience::initWithBuffer(arrival.encoded_[begun.index],
                                                            kAPMAudienceDecodeLimits, &pastLimits);
              if (!begun.decoded && pastLimits) {
                // An audience that holds more than one may is refused alone, as an invalid one is:
                // the decoder stopped at its limit, and the rest of the configuration is read on.
                platform::Error tooLarge;
                APMSetError(&tooLarge, 9, "Audience holds more than an audience may");
                APMLog(
                    2, 6009,
                    "Audience definition is invalid. Audience will not be saved. Audience, error",
                    APMEncodedAudienceID(arrival.encoded_[begun.index]), tooLarge);
                arrival.current_.reset();
                continue;
              }
              if (!begun.decoded) {
                arrival.current_.reset();
                outcome = Outcome::kUndecodable;
                return true;
              }
            }
          }
          APMAudienceArrival::Begun& begun = *arrival.current_;
          const APMPBAudience& audience =
              begun.decoded ? *begun.decoded : arrival.audiences_[begun.index];
          if (!begun.validated) {
            const bool stepBegins = !worked;
            if (!mayGoOn()) break;
            // What the configuration holds is measured as each audience is met, before it is
            // validated or staged: past the bound nothing of it is.
            if (!begun.measured) {
              begun.measured = true;
              arrival.held_ +=
                  APMAudienceHeldBytes(audience, kAPMAudienceMaxConfigurationBytes - arrival.held_);
              if (arrival.held_ > kAPMAudienceMaxConfigurationBytes) {
                arrival.current_.reset();
                outcome = Outcome::kRefused;
                return true;
              }
            }
            platform::Error validationError;
            const bool valid = APMValidateAudienceDefinitions(audience, arrival.accepted_,
                                                              &validationError, &arrival.compiler_);
            // A compile the step's fuse stopped leaves an expression's syntax unknown, which
            // would take the audience or refuse it by the processor's speed: it is validated
            // again, whole, as the next step's first work. Only an expression whose compile does
            // not fit in a step of its own stays unknown (the configuration's compile budget
            // bounds it, and it is not evaluated).
            if (valid && fuse.get()->wasBlown() && !stepBegins) break;
            if (!valid) {
              APMLog(2, 6009,
                     "Audience definition is invalid. Audience will not be saved. Audience, error",
                     APMPBMessageGetInt32(audience, APMPBAudience::kAudienceId), validationError);
              arrival.current_.reset();
              continue;
            }
            begun.validated = true;
            begun.audienceID = APMPBMessageGetInt32(audience, APMPBAudience::kAudienceId);
            arrival.accepted_.insert(begun.audienceID);
          }
          // The filters are read in place, and each is copied only as it is staged.
          const APMPBMessageItems<APMPBEventFilter> eventFilters =
              APMPBMessageGetItems<APMPBEventFilter>(audience, APMPBAudience::kEventFilters);
          while (begun.eventFilters < eventFilters.size()) {
            if (!mayGoOn()) break;
            APMPBEventFilter filter = eventFilters[begun.eventFilters++];
            std::string name =
                APMPBMessageGetString(filter, APMPBEventFilter::kEventName).value_or("");
            if (auto it = eventNames.find(name); it != eventNames.end()) {
              name = it->second;
              APMPBMessageSetString(filter, APMPBEventFilter::kEventName, name);
            }
            std::vector<APMPBFilter> parameters =
                APMPBMessageGetArray<APMPBFilter>(filter, APMPBEventFilter::kFilters)
                    .value_or(std::vector<APMPBFilter>{});
            bool renamed = false;
            for (APMPBFilter& parameter : parameters) {
              std::optional<std::string> paramName =
                  APMPBMessageGetString(parameter, APMPBFilter::kParamName);
              if (!paramName) continue;
              if (auto it = parameterNames.find(*paramName); it != parameterNames.end()) {
                APMPBMessageSetString(parameter, APMPBFilter::kParamName, it->second);
                renamed = true;
              }
            }
            if (renamed) APMPBMessageSetArray(filter, APMPBEventFilter::kFilters, parameters);
            APMEventFilter row(begun.audienceID,
                               APMPBMessageGetInt32(filter, APMPBEventFilter::kFilterId), name,
                               encode(filter).value_or(""),
                               APMPBMessageGetBool(filter, APMPBEventFilter::kSessionScoped),
                               APMPBMessageGetBool(filter, APMPBEventFilter::kDynamic),
                               APMPBMessageGetBool(filter, APMPBEventFilter::kSequence));
            if (!keep(std::move(row), arrival.eventRows_, &APMDatabase::stageEventFilter)) {
              APMLog(1, 6012,
                     "Unable to save Audience event filters. Audiences will not be saved. Error",
                     error);
              outcome = Outcome::kFailed;
              return false;
            }
          }
          if (begun.eventFilters < eventFilters.size()) break;
          const APMPBMessageItems<APMPBPropertyFilter> propertyFilters =
              APMPBMessageGetItems<APMPBPropertyFilter>(audience, APMPBAudience::kPropertyFilters);
          while (begun.propertyFilters < propertyFilters.size()) {
            if (!mayGoOn()) break;
            APMPBPropertyFilter filter = propertyFilters[begun.propertyFilters++];
            std::string name =
                APMPBMessageGetString(filter, APMPBPropertyFilter::kPropertyName).value_or("");
            if (auto it = propertyNames.find(name); it != propertyNames.end()) {
              name = it->second;
              APMPBMessageSetString(filter, APMPBPropertyFilter::kPropertyName, name);
            }
            APMPropertyFilter row(begun.audienceID,
                                  APMPBMessageGetInt32(filter, APMPBPropertyFilter::kFilterId),
                                  name, encode(filter).value_or(""),
                                  APMPBMessageGetBool(filter, APMPBPropertyFilter::kSessionScoped),
                                  APMPBMessageGetBool(filter, APMPBPropertyFilter::kDynamic),
                                  APMPBMessageGetBool(filter, APMPBPropertyFilter::kSequence));
            if (!keep(std::move(row), arrival.propertyRows_, &APMDatabase::stagePropertyFilter)) {
              APMLog(1, 6013,
                     "Unable to save Audience user property filters. Audiences will not be saved. "
                     "Error",
                     error);
              outcome = Outcome::kFailed;
              return false;
            }
          }
          if (begun.propertyFilters < propertyFilters.size()) break;
          arrival.current_.reset();
        }
        return true;
      });
  arrival.compileUnitsUsed_ += compileBudget.unitsUsed();
  if (!staged && outcome == Outcome::kDone) {
    // The arrival is no longer the one in progress (or its generation could not be read).
    APMLog(1, 6012, "Unable to save Audience event filters. Audiences will not be saved. Error",
           error);
    outcome = Outcome::kFailed;
  }
  switch (outcome) {
    case Outcome::kDone:
      return arrival.current_ || arrival.next_ < arrival.count_ ? ArrivalStep::kMore
                                                                : ArrivalStep::kStaged;
    case Outcome::kTooMany:
      APMLog(2, 6008,
             "Configuration contains too many audiences. Audiences will not be saved. Audience "
             "count",
             static_cast<int64_t>(arrival.count_));
      arrival.refused_ = true;
      return ArrivalStep::kStaged;
    case Outcome::kRefused:
      APMLog(2, 9014,
             "Configuration's audiences hold too much. Audiences will not be saved. Bytes held at "
             "least",
             static_cast<int64_t>(arrival.held_));
      endArrival(arrival);
      arrival.refused_ = true;
      return ArrivalStep::kStaged;
    case Outcome::kUndecodable:
      // The caller logs the configuration as invalid.
      arrival.undecodable_ = true;
      endArrival(arrival);
      return ArrivalStep::kFailed;
    case Outcome::kFailed:
      break;
  }
  endArrival(arrival);
  return ArrivalStep::kFailed;
}

void APMAudience::endArrival(APMAudienceArrival& arrival) {
  arrival.current_.reset();
  arrival.eventRows_.clear();
  arrival.propertyRows_.clear();
  if (arrival.generation_ && arrival.inTables_) database_->endStagingFilters(*arrival.generation_);
  arrival.inTables_ = false;
}

bool APMAudience::switchInAudiences(APMAudienceArrival& arrival) {
  platform::Error error;
  if (arrival.refused_) {
    // The stored audiences stay. An arrival refused at its first step, before it wrote anything,
    // takes its generation here: no arrival begun before it is switched in after it, and what a
    // stopped one staged goes.
    if (!arrival.generation_ && !(arrival.generation_ = database_->beginFilterArrival(&error))) {
      APMLog(1, 6012, "Unable to save Audience event filters. Audiences will not be saved. Error",
             error);
      return false;
    }
    return true;
  }
  // Only the arrival in progress is switched in; the switch ends it, so nothing switches it in
  // again and no arrival begun before it can follow it.
  if (!arrival.generation_ || !database_->endFilterArrival(*arrival.generation_, &error)) {
    APMLog(1, 6012, "Unable to save Audience event filters. Audiences will not be saved. Error",
           error);
    return false;
  }
  if (!maybeDeleteStaleFilterResults(arrival.accepted_)) return false;

  // The filters read so far are read again after the replacement (and after a failed one, which
  // may have been rolled back with the caller's transaction).
  forgetDecodedFilters();
  struct ForgetFilters {
    APMAudience* audience;
    ~ForgetFilters() { audience->forgetDecodedFilters(); }
  } forget{this};

  const std::shared_ptr<APMSqliteStore>& store = database_->store();
  auto run = [&](std::span<const std::string_view> statements) {
    for (std::string_view sql : statements) {
      if (!store || !store->executeSQL(sql, &error)) return false;
    }
    return true;
  };
  if (!arrival.inTables_) {
    // A small arrival's rows replace the stored ones where they stand: no table is made or
    // dropped. The stored rows may be a large configuration's (28,000 of them): the counter's
    // triggers are dropped first, so that the delete empties the tables at once instead of row by
    // row, a trigger each, and the change is counted once; they are made again after the rows.
    if (!run(kCountFilterChangesSQL) || !run(kDropFilterChangeTriggersSQL)) {
      APMLog(1, 6010,
             "Unable to delete existing Audience event filters. Audiences will not be saved. Error",
             error);
      return false;
    }
    if (!database_->deleteAllEventFilters(&error) && errorIsSet(error)) {
      APMLog(1, 6010,
             "Unable to delete existing Audience event filters. Audiences will not be saved. Error",
             error);
      return false;
    }
    if (!database_->deleteAllPropertyFilters(&error) && errorIsSet(error)) {
      APMLog(1, 6011,
             "Unable to delete existing Audience user property filters. Audiences will not be "
             "saved. Error",
             error);
      return false;
    }
    for (const APMEventFilter& row : arrival.eventRows_) {
      if (!database_->storeEventFilterRow(row, &error)) {
        APMLog(1, 6012, "Unable to save Audience event filters. Audiences will not be saved. Error",
               error);
        return false;
      }
    }
    for (const APMPropertyFilter& row : arrival.propertyRows_) {
      if (!database_->storePropertyFilterRow(row, &error)) {
        APMLog(1, 6013,
               "Unable to save Audience user property filters. Audiences will not be saved. Error",
               error);
        return false;
      }
    }
    if (!run(std::span<const std::string_view>(&kCountSwitchSQL, 1)) ||
        !run(kCountFilterChangesSQL)) {
      APMLog(1, 6013,
             "Unable to save Audience user property filters. Audiences will not be saved. Error",
             error);
      return false;
    }
    return true;
  }

  // Dropping the old definitions and putting the staged ones in their places is one step of the
  // caller's transaction: a failed save rolls it back, so the device never runs without its
  // audiences. The counter's triggers are dropped before the tables, the switch counts once, and
  // the triggers are made again on the new tables.
  if (!run(kCountFilterChangesSQL) || !run(kDropFilterChangeTriggersSQL) ||
      !database_->replaceEventFiltersWithStaged(&error)) {
    APMLog(1, 6012, "Unable to save Audience event filters. Audiences will not be saved. Error",
           error);
    return false;
  }
  if (!database_->replacePropertyFiltersWithStaged(&error) ||
      !run(std::span<const std::string_view>(&kCountSwitchSQL, 1)) ||
      !run(kCountFilterChangesSQL)) {
    APMLog(1, 6013,
           "Unable to save Audience user property filters. Audiences will not be saved. Error",
           error);
    return false;
  }
  return true;
}

bool APMAudience::maybeDeleteStaleFilterResults(const std::set<int32_t>& audienceIDs) {
  platform::Error error;
  std::optional<std::map<int32_t, APMFilterResult>> results = database_->allFilterResults(&error);
  if (!results) {
    if (!errorIsSet(error)) return true;
    APMLog(1, 6015, "Unable to query Audience filter results. Audiences will not be saved. Error",
           error);
    return false;
  }
  const int32_t maxCount = APMAudienceLimits::current().maxFilterResultCount;
  if (results->size() <= static_cast<size_t>(std::max(0, maxCount))) return true;
  APMLog(3, 6016,
         "Too many Audience filter results. Deleting filter results for deleted Audiences. Filter "
         "result count, max filter result count",
         static_cast<int64_t>(results->size()), maxCount);
  std::optional<std::vector<int32_t>> stored = database_->allAudienceIDs(&error);
  if (!stored && errorIsSet(error)) {
    APMLog(1, 6017, "Unable to query current Audience IDs. Audiences will not be saved. Error",
           error);
    return false;
  }
  std::set<int32_t> keep(audienceIDs);
  if (stored) keep.insert(stored->begin(), stored->end());
  std::vector<APMFilterResult> stale;
  for (const auto& [audienceID, result] : *results) {
    if (!keep.count(audienceID)) stale.push_back(result);
  }
  if (!stale.empty() && !database_->deleteFilterResults(stale, &error) && errorIsSet(error)) {
    APMLog(1, 6018,
           "Unable to delete stale Audience filter results. Audiences will not be saved. Error",
           error);
    return false;
  }
  return true;
}

bool APMAudience::evaluateFiltersForEvent(const APMEvent& event,
                                          const APMEventAggregates* aggregates,
                                          APMAudienceEvaluationPass* cache) {
  // The parameters are read only for a filter to evaluate: an event kept as its stored bytes is
  // not decoded for a name without filters.
  return evaluateFiltersForEventName(
      event.name(), [&event]() -> const APMParameters& { return event.parameters(); }, aggregates,
      event.timestamp(), cache);
}

namespace {

// What differs between evaluating an event and a user property.
struct EvaluationCodes {
  int64_t resultQueryFailed;
  const char* resultQueryMessage;
  int64_t saveFailed;
  const char* saveMessage;
};

// The matches the spent budget of a pass refused, in one line per pass.
void logRefusedMatches(const platform::text::RegexWorkBudget& budget, std::string_view name) {
  if (budget.operationsRefused() == 0) return;
  APMLog(3, 9012,
         "Audience regular expression budget of the pass is spent. Audience filters will not be "
         "evaluated. Name, expressions not matched",
         name, budget.operationsRefused());
}

}  // namespace

// The rows a read of a name's filters takes between two readings of the pass's fuse (a row takes
// 2-4 us in a Release build, most of it decoding the row's flags and copying its columns).
constexpr size_t kFilterRowsPerFuseReading = 64;
// The rows one read of a name's filters takes before they are kept and the next are read: a
// configuration may store 50,000 rows of one name, which one pass reads about 10,000 of.
constexpr size_t kFilterRowsPerRead = 1024;

// Reads the rows of a name after those read so far, to be decoded by the passes that meet them,
// until all are read or the fuse blows (read every kFilterRowsPerFuseReading rows): a name with
// more rows than one pass can read is read over several. The rows are read kFilterRowsPerRead at a
// time and kept before the next are read, so that keeping them (fresh memory, which a loaded
// machine is slow to hand out) is under the fuse too. `read(afterRowID, more, error)` is the
// database's read. False when it failed with an error (in `error`).
template <typename Stored, typename Read>
static bool readMoreFilters(Stored& stored, bool readable, platform::CpuFuse* fuse,
                            const Read& read, platform::Error* error) {
  if (!readable) {
    stored.complete = true;
    return true;
  }
  do {
    size_t sinceReading = 0;
    size_t taken = 0;
    auto rows = read(
        stored.lastRowID,
        [&] {
          if (++taken > kFilterRowsPerRead) return false;
          if (++sinceReading < kFilterRowsPerFuseReading) return true;
          sinceReading = 0;
          return fuse == nullptr || !fuse->blown();
        },
        error);
    if (!rows) {
      if (errorIsSet(*error)) return false;
      stored.complete = true;
      return true;
    }
    for (auto& filter : rows->filters) {
      stored.filters.push_back({std::move(filter), std::nullopt, {}, false});
    }
    stored.lastRowID = rows->lastRowID;
    stored.complete = rows->complete;
  } while (!stored.complete && (fuse == nullptr || !fuse->blown()));
  return true;
}

template <typename Filter, typename Message>
void APMAudience::decodeFilters(
    std::deque<APMAudienceEvaluationPass::Decoded<Filter, Message>>& filters,
    platform::CpuFuse* fuse, size_t most) {
  size_t next = 0;
  while (next < filters.size() && filters[next].decoded) ++next;
  const size_t end = filters.size() - next > most ? next + most : filters.size();
  if (next == filters.size()) return;
  // Compiling is charged to what is left of this configuration's budget, not to a pass's; the
  // pass's fuse is read before each filter and each compile (a compile cannot be stopped). A
  // filter whose decoding the fuse cut short is decoded by a later pass, which finds what was
  // compiled for it kept.
  platform::text::RegexWorkBudget compileBudget(
      platform::text::RegexWorkUnits{kAPMAudienceCompileUnitsPerConfiguration - compileCostSpent_},
      fuse);
  for (; next < end; ++next) {
    if (fuse != nullptr && fuse->blown()) break;
    APMAudienceEvaluationPass::Decoded<Filter, Message>& entry = filters[next];
    entry.message = entry.filter.data().empty()
                        ? std::nullopt
                        : Message::initWithBuffer(entry.filter.data(),
                                                  measurement_messages::kDecodeLimitsForOwnBytes);
    if (entry.message) {
      entry.patterns = APMCompileFilterPatterns(*entry.message, patternCompiler_);
      if (fuse != nullptr && fuse->wasBlown()) {
        entry.message.reset();
        entry.patterns = {};
        break;
      }
      if (entry.patterns.overBudget) {
        APMLog(2, 9010,
               "Audience filter expressions are over the configuration's compile budget. Audience "
               "filter will not be evaluated. Audience ID, filter ID",
               entry.filter.audienceID(), entry.filter.filterID());
      }
    }
    entry.decoded = true;
  }
  compileCostSpent_ += compileBudget.unitsUsed();
}

// Encodes the latest result of each of `audienceIDs` and saves them in one call; false (nothing
// logged) when the save failed, and then those results are forgotten by the pass, so that what
// was not saved is not taken for stored.
static bool saveKnownResults(APMDatabase& database, const std::set<int32_t>& audienceIDs,
                             APMAudienceEvaluationPass& cache,
                             std::map<int32_t, APMAudienceEvaluationPass::KnownResult>& known,
                             platform::Error* error) {
  std::vector<APMFilterResult> results;
  results.reserve(audienceIDs.size());
  for (int32_t audienceID : audienceIDs) {
    APMAudienceEvaluationPass::KnownResult& entry = known[audienceID];
    entry.stored = APMAudience::filterResultWithBits(
        audienceID, entry.status, entry.results,
        entry.stored ? entry.stored->previousResults() : std::nullopt, cache);
    results.push_back(*entry.stored);
  }
  if (!database.updateFilterResults(results, error) && errorIsSet(*error)) {
    for (int32_t audienceID : audienceIDs) known.erase(audienceID);
    return false;
  }
  return true;
}

// Where the next pass over the filters of `name` begins.
static size_t& passStart(std::map<std::string, size_t, std::less<>>& starts,
                         std::string_view name) {
  auto it = starts.find(name);
  if (it == starts.end()) it = starts.emplace(std::string(name), 0).first;
  return it->second;
}

// The shared steps of event and user-property evaluation over the stored filters of one name.
// `known` holds the latest result of each audience seen in this pass (read or changed), with its
// words decoded once. A change is only noted in the pass (`deferSave`), or each changed audience
// is encoded and saved once at the end of the call.
template <typename Filter, typename Message, typename Evaluate, typename StoredResult>
static bool evaluateStoredFilters(
    APMDatabase& database,
    const std::deque<APMAudienceEvaluationPass::Decoded<Filter, Message>>& filters,
    std::string_view name, double timestamp, APMAudienceEvaluationPass& cache,
    std::map<int32_t, APMAudienceEvaluationPass::KnownResult>& known, const EvaluationCodes& codes,
    std::set<int32_t>* deferTo, bool& changed, platform::CpuFuse* fuse,
    const platform::text::RegexWorkBudget& regexBudget, size_t& start, const Evaluate& evaluate,
    const StoredResult& storedResult) {
  bool fuseLogged = false;
  // Whether the fuse has blown (without reading the clock), logged once per pass.
  auto fuseBlown = [&] {
    if (fuse == nullptr || !fuse->wasBlown()) return false;
    if (!fuseLogged) {
      APMLog(2, 9011,
             "Audience evaluation is over its processor time. Remaining audience filters will not "
             "be evaluated. Name",
             name);
      fuseLogged = true;
    }
    return true;
  };
  std::set<int32_t> ownUpdates;
  std::set<int32_t>& updated = deferTo != nullptr ? *deferTo : ownUpdates;
  // The audiences this call added to those the pass writes, and whether it logged stopping there.
  size_t changedHere = 0;
  bool writesLogged = false;
  changed = false;
  // The pass begins at the filter the last one of this name could not evaluate, cut short by the
  // fuse or refused by the regex budget, so that a fuse or a budget that keeps running out
  // spreads the evaluations over all the filters instead of the first few. A filter cut short
  // although the pass began its evaluations with it cannot fit in a pass: the next one begins
  // after it, so every filter has its turn within as many passes as there are filters.
  const size_t count = filters.size();
  const size_t first = count == 0 ? 0 : start % count;
  std::optional<size_t> cut;
  bool attempted = false;
  auto cutAt = [&](size_t index, bool wasAttempted) {
    if (!cut) cut = wasAttempted ? (index + 1) % count : index;
  };
  for (size_t k = 0; k < count; ++k) {
    const size_t index = (first + k) % count;
    const auto& stored = filters[index];
    if (fuseBlown()) {
      cutAt(index, false);
      break;
    }
    const APMAudienceFilter filter = APMAudienceFilter::of(stored.filter);
    // A stored filter id outside the validated range cannot address a bit.
    if (filter.filterID < 0) continue;
    auto knownIt = known.find(filter.audienceID);
    const bool readNow = knownIt == known.end();
    if (readNow) {
      platform::Error error;
      std::optional<APMFilterResult> read =
          database.filterResultForAudienceID(filter.audienceID, &error);
      if (!read && errorIsSet(error)) {
        APMLog(1, codes.resultQueryFailed, codes.resultQueryMessage, name, error);
        return false;
      }
      APMAudienceEvaluationPass::KnownResult entry;
      if (read && read->currentResults() && !read->currentResults()->empty()) {
        entry.readData = decodeResultData(read->currentResults());
        if (entry.readData) {
          entry.status = words(*entry.readData, APMPBResultData::kStatus);
          entry.results = words(*entry.readData, APMPBResultData::kResults);
          entry.readDataIsPrevious = read->previousResults() == read->currentResults();
        }
        if (entry.status.empty() || entry.results.empty()) {
          // As isFilterResultTrueForFilterID says of such a result; no bit of it counts as true.
          APMLog(2, 6023,
                 "Audience filter result is non-nil and is missing status or results array. "
                 "Audience result will not be bundled. Audience ID, result data",
                 filter.audienceID);
          entry.status.clear();
          entry.results.clear();
        }
      }
      entry.stored = std::move(read);
      knownIt = known.emplace(filter.audienceID, std::move(entry)).first;
    }
    APMAudienceEvaluationPass::KnownResult& current = knownIt->second;
    const bool currentTrue = bitsTrue(current.status, current.results, filter.filterID);
    if (currentTrue && !filter.dynamic && !filter.sequence && !filter.sessionScoped) {
      // A filter met for good is not evaluated again, but reading its audience's result was a
      // query: the fuse is read after it as after an evaluation.
      if (readNow && fuse != nullptr) fuse->blown();
      continue;
    }
    // What the pass writes at its end is bounded too: an audience whose result this call would
    // change first, past kAPMAudienceResultsChangedPerPass of them, waits for the next pass,
    // which begins here.
    if (changedHere == kAPMAudienceResultsChangedPerPass && !updated.count(filter.audienceID)) {
      if (!writesLogged) {
        APMLog(3, 9015,
               "Audience evaluation has changed as many results as a pass may write. Remaining "
               "audience filters will not be evaluated. Name",
               name);
        writesLogged = true;
      }
      cutAt(index, false);
      break;
    }
    // Past the pass's processor time (found here, by the regex layer during a match, or between
    // the parameter filters), the remaining filters cannot be evaluated. A check is one load.
    if (fuse != nullptr) fuse->blown();
    if (fuseBlown()) {
      cutAt(index, false);
      break;
    }
    const bool firstAttempt = !std::exchange(attempted, true);
    const int64_t refusedBefore = regexBudget.operationsRefused();
    std::optional<bool> outcome = evaluate(stored);
    if (!outcome) {
      // Stopped by the fuse (logged here, were it the pass's last filter), refused by the spent
      // regex budget, or not evaluable.
      if (fuseBlown()) {
        cutAt(index, firstAttempt);
        break;
      }
      if (regexBudget.operationsRefused() != refusedBefore) cutAt(index, firstAttempt);
      continue;
    }
    // The result as read is the one stored until the audience's first change in the pass, which
    // comes after this: its data decoded at the read are those of `current.stored`.
    if (!std::exchange(current.timestampsCached, true)) {
      cache.populateCachedTimestamps(current.readData, filter.audienceID);
      // Kept while bundling may send it as the previous data.
      if (!current.readDataIsPrevious) current.readData.reset();
    }
    if (*outcome) cache.addEvaluationTimestamp(timestamp, filter);
    APMAudience::updateFilterBits(filter.filterID, storedResult(filter, *outcome, currentTrue),
                                  current.status, current.results);
    if (updated.insert(filter.audienceID).second) ++changedHere;
    changed = true;
  }
  if (cut) start = *cut;
  if (!changed || deferTo != nullptr) return true;
  platform::Error error;
  if (!saveKnownResults(database, updated, cache, known, &error)) {
    APMLog(1, codes.saveFailed, codes.saveMessage, name, error);
    return false;
  }
  return true;
}

bool APMAudience::saveEvaluationResults(APMAudienceEvaluationPass* cache) {
  if (cache == nullptr || cache->unsaved_.empty()) return true;
  const std::set<int32_t> unsaved = std::exchange(cache->unsaved_, {});
  platform::Error error;
  if (!saveKnownResults(*database_, unsaved, *cache, cache->results_, &error)) {
    APMLog(1, cache->saveFailedCode_, cache->saveFailedMessage_, cache->lastChangedName_, error);
    return false;
  }
  return true;
}

bool APMAudience::mayHaveStoredEventFilters() {
  APMAudienceEvaluationPass look;
  forgetDecodedFiltersUnlessCurrent(look);
  return !filterTablesVersion_ || !storedEventFilterRows_ || *storedEventFilterRows_ > 0;
}

APMAudience::Preparation APMAudience::prepareFiltersForEventNames(
    const std::vector<std::string>& names, platform::Duration until) {
  APMAudienceEvaluationPass pass;
  forgetDecodedFiltersUnlessCurrent(pass);
  const std::shared_ptr<platform::Clock> clock = platform::dispatch::Runtime::current()->clock();
  // A fuse that has blown at its start still lets a first decode through: each call gets further.
  const platform::Duration left =
      std::max(until - clock->threadCpuTime(), platform::Duration(std::chrono::microseconds(1)));
  platform::CpuFuse fuse(*clock, left);
  // Filters read or decoded; any name read (of no rows, too).
  bool progressed = false;
  bool read = false;
  for (const std::string& name : names) {
    if (read && fuse.blown()) return Preparation::kMore;
    auto filtersIt = eventFilters_.find(name);
    if (filtersIt == eventFilters_.end()) {
      filtersIt = eventFilters_.emplace(name, decltype(filtersIt->second){}).first;
    }
    auto& stored = filtersIt->second;
    if (!stored.complete) {
      const int64_t lastRowID = stored.lastRowID;
      platform::Error error;
      if (!readMoreFilters(
              stored, storedFiltersReadable_, &fuse,
              [&](int64_t afterRowID, const std::function<bool()>& more,
                  platform::Error* readError) {
                return database_->eventFiltersForEventName(name, afterRowID, more, readError);
              },
              &error)) {
        // Left to the evaluation, which reads them again and reports what failed.
        continue;
      }
      read = true;
      progressed = progressed || stored.lastRowID != lastRowID;
      if (!stored.complete) return progressed ? Preparation::kMore : Preparation::kStuck;
    }
    auto& filters = stored.filters;
    if (filters.empty() || filters.back().decoded) continue;
    const auto undecoded = std::count_if(filters.begin(), filters.end(),
                                         [](const auto& entry) { return !entry.decoded; });
    // A call that has got nowhere yet decodes one filter whatever the fuse says.
    if (!progressed) decodeFilters(filters, nullptr, 1);
    decodeFilters(filters, &fuse);
    progressed = progressed || std::count_if(filters.begin(), filters.end(), [](const auto& entry) {
                                 return !entry.decoded;
                               }) != undecoded;
    if (!filters.back().decoded) return progressed ? Preparation::kMore : Preparation::kStuck;
  }
  return progressed ? Preparation::kPrepared : Preparation::kReady;
}

bool APMAudience::evaluateFiltersForEventName(std::string_view eventName,
                                              const APMParameters& parameters,
                                              const APMEventAggregates* aggregates,
                                              double eventTimestamp,
                                              APMAudienceEvaluationPass* cache) {
  return evaluateFiltersForEventName(
      eventName, [&parameters]() -> const APMParameters& { return parameters; }, aggregates,
      eventTimestamp, cache);
}

bool APMAudience::evaluateFiltersForEventName(std::string_view eventName,
                                              absl::FunctionRef<const APMParameters&()> parameters,
                                              const APMEventAggregates* aggregates,
                                              double eventTimestamp,
                                              APMAudienceEvaluationPass* cache) {
  APMAudienceEvaluationPass ownCache;
  APMAudienceEvaluationPass& pass = cache ? *cache : ownCache;
  using Decoded = APMAudienceEvaluationPass::Decoded<APMEventFilter, APMPBEventFilter>;
  PassFuse fuse;
  forgetDecodedFiltersUnlessCurrent(pass);
  auto filtersIt = eventFilters_.find(eventName);
  if (filtersIt == eventFilters_.end()) {
    filtersIt = eventFilters_.emplace(std::string(eventName), decltype(filtersIt->second){}).first;
  }
  if (!filtersIt->second.complete) {
    fuse.start();
    platform::Error error;
    if (!readMoreFilters(
            filtersIt->second, storedFiltersReadable_, fuse.get(),
            [&](int64_t afterRowID, const std::function<bool()>& more, platform::Error* readError) {
              return database_->eventFiltersForEventName(eventName, afterRowID, more, readError);
            },
            &error)) {
      APMLog(1, 6000,
             "Unable to query event filters for event. Event will not be evaluated. Event name, "
             "error",
             eventName, error);
      return false;
    }
  }
  std::deque<Decoded>& filters = filtersIt->second.filters;
  if (!filters.empty()) fuse.start();
  decodeFilters(filters, fuse.get());
  // A served pattern can cost this pass its regex budget, not the worker queue; the fuse stops a
  // match in progress too.
  platform::text::RegexWorkBudget regexBudget(
      platform::text::RegexWorkUnits{kAPMAudienceRegexUnitsPerPass}, fuse.get());
  static const EvaluationCodes kCodes = {
      6001,
      "Unable to query filter result for audience. Event will not be evaluated. Event name, error",
      6003,
      "Unable to save updated Audience filter results. Event will not be evaluated. Event name, "
      "error"};
  bool changed = false;
  const bool evaluated = evaluateStoredFilters(
      *database_, filters, eventName, eventTimestamp, pass, pass.results_, kCodes,
      cache != nullptr ? &pass.unsaved_ : nullptr, changed, fuse.get(), regexBudget,
      passStart(eventPassStart_, eventName),
      [&](const Decoded& stored) -> std::optional<bool> {
        if (!stored.decoded) return std::nullopt;
        if (!stored.message) {
          APMLog(
              1, 6035,
              "Event filter contains no data or corrupt data. Event will not be evaluated. Event "
              "name, filter ID, audience ID, dynamic",
              eventName, stored.filter.filterID(), stored.filter.audienceID(),
              stored.filter.isDynamic() ? 1 : 0);
          return std::nullopt;
        }
        return APMEvaluateEventFilter(&*stored.message, eventName, parameters(), aggregates,
                                      &stored.patterns);
      },
      // An event filter that has been met stays met (until a session-scope clear).
      [](const APMAudienceFilter&, bool outcome, bool currentTrue) {
        return outcome || currentTrue;
      });
  logRefusedMatches(regexBudget, eventName);
  if (changed) pass.noteUnsavedChange(kCodes.saveFailed, kCodes.saveMessage, eventName);
  return evaluated;
}

bool APMAudience::evaluateFiltersForUserProperty(const APMUserAttribute& attribute,
                                                 APMAudienceEvaluationPass* cache,
                                                 double evaluationTimestamp) {
  APMAudienceEvaluationPass ownCache;
  APMAudienceEvaluationPass& pass = cache ? *cache : ownCache;
  using Decoded = APMAudienceEvaluationPass::Decoded<APMPropertyFilter, APMPBPropertyFilter>;
  PassFuse fuse;
  forgetDecodedFiltersUnlessCurrent(pass);
  auto filtersIt = propertyFilters_.find(attribute.name());
  if (filtersIt == propertyFilters_.end()) {
    filtersIt = propertyFilters_.emplace(attribute.name(), decltype(filtersIt->second){}).first;
  }
  if (!filtersIt->second.complete) {
    fuse.start();
    platform::Error error;
    if (!readMoreFilters(
            filtersIt->second, storedFiltersReadable_, fuse.get(),
            [&](int64_t afterRowID, const std::function<bool()>& more, platform::Error* readError) {
              return database_->propertyFiltersForPropertyName(attribute.name(), afterRowID, more,
                                                               readError);
            },
            &error)) {
      APMLog(1, 6004,
             "Unable to query property filters for property. Property will not be evaluated. "
             "Property name, error",
             attribute.name(), error);
      return false;
    }
  }
  std::deque<Decoded>& filters = filtersIt->second.filters;
  if (!filters.empty()) fuse.start();
  decodeFilters(filters, fuse.get());
  // A served pattern can cost this pass its regex budget, not the worker queue; the fuse stops a
  // match in progress too.
  platform::text::RegexWorkBudget regexBudget(
      platform::text::RegexWorkUnits{kAPMAudienceRegexUnitsPerPass}, fuse.get());
  static const EvaluationCodes kCodes = {
      6005,
      "Unable to query filter result for audience. Property will not be evaluated. Property name, "
      "error",
      6007,
      "Unable to save updated Audience filter results. User property will not be evaluated. User "
      "property name, error"};
  bool changed = false;
  const bool evaluated = evaluateStoredFilters(
      *database_, filters, attribute.name(), evaluationTimestamp, pass, pass.results_, kCodes,
      cache != nullptr ? &pass.unsaved_ : nullptr, changed, fuse.get(), regexBudget,
      passStart(propertyPassStart_, attribute.name()),
      [&](const Decoded& stored) -> std::optional<bool> {
        if (!stored.decoded) return std::nullopt;
        if (!stored.message) {
          APMLog(1, 6036,
                 "User property filter contains no data or corrupt data. User property will not be "
                 "evaluated. User property name, filter ID, audience ID, dynamic",
                 attribute.name(), stored.filter.filterID(), stored.filter.audienceID(),
                 stored.filter.isDynamic() ? 1 : 0);
          return std::nullopt;
        }
        return APMEvaluatePropertyFilter(&*stored.message, &attribute, &stored.patterns);
      },
      // A dynamic property filter (outside a session scope) can fall back to false; otherwise a
      // true one stays true and a false plain one stays false.
      [](const APMAudienceFilter& filter, bool outcome, bool currentTrue) {
        if (outcome || (filter.dynamic && !filter.sessionScoped)) return outcome;
        return currentTrue;
      });
  logRefusedMatches(regexBudget, attribute.name());
  if (changed) pass.noteUnsavedChange(kCodes.saveFailed, kCodes.saveMessage, attribute.name());
  return evaluated;
}

bool APMAudience::evaluateFiltersForNanoUserProperty(const APMPBUserAttribute& attribute,
                                                     APMAudienceEvaluationPass* cache,
                                                     std::optional<double> evaluationTime) {
  const std::string name = APMPBMessageGetString(attribute, APMPBUserAttribute::kName).value_or("");
  const double lastSet = static_cast<double>(APMPBMessageGetInt64(
                             attribute, APMPBUserAttribute::kSetTimestampMillis)) /
                         1000.0;
  std::optional<APMValue> value;
  if (std::optional<std::string> text =
          APMPBMessageGetString(attribute, APMPBUserAttribute::kStringValue)) {
    value = APMValue(*text);
  } else if (APMPBMessageHasField(attribute, APMPBUserAttribute::kDoubleValue)) {
    value = APMValue(APMPBMessageGetDouble(attribute, APMPBUserAttribute::kDoubleValue));
  } else if (APMPBMessageHasField(attribute, APMPBUserAttribute::kIntValue)) {
    value = APMValue(APMPBMessageGetInt64(attribute, APMPBUserAttribute::kIntValue));
  }
  std::optional<APMUserAttribute> converted =
      value ? APMUserAttribute::initWithOrigin("", name, *value, lastSet) : std::nullopt;
  if (!converted) {
    APMLog(2, 6039, "Could not convert user property from nano format.");
    return false;
  }
  return evaluateFiltersForUserProperty(*converted, cache, evaluationTime.value_or(lastSet));
}

bool APMAudience::isFilterResultTrueForFilterID(const std::optional<APMFilterResult>& result,
                                                int32_t filterID) {
  if (!result || !result->currentResults() || result->currentResults()->empty()) return false;
  if (filterID < 0) return false;
  std::optional<APMPBResultData> data = decodeResultData(result->currentResults());
  const std::vector<uint64_t> status =
      data ? words(*data, APMPBResultData::kStatus) : std::vector<uint64_t>{};
  const std::vector<uint64_t> results =
      data ? words(*data, APMPBResultData::kResults) : std::vector<uint64_t>{};
  if (status.empty() || results.empty()) {
    APMLog(2, 6023,
           "Audience filter result is non-nil and is missing status or results array. Audience "
           "result will not be bundled. Audience ID, result data",
           result->audienceID());
    return false;
  }
  const size_t word = static_cast<size_t>(filterID) / 64;
  const uint64_t bit = uint64_t{1} << (filterID % 64);
  if (word >= status.size() || !(status[word] & bit)) return false;
  return word < results.size() && (results[word] & bit) != 0;
}

APMFilterResult APMAudience::updatedFilterResultWithFilterID(
    int32_t filterID, int32_t audienceID, const std::optional<APMFilterResult>& currentResult,
    std::optional<bool> newEvaluationResult, const APMAudienceEvaluationPass& cache) {
  std::vector<uint64_t> status;
  std::vector<uint64_t> results;
  if (currentResult) {
    if (std::optional<APMPBResultData> data = decodeResultData(currentResult->currentResults())) {
      status = words(*data, APMPBResultData::kStatus);
      results = words(*data, APMPBResultData::kResults);
    }
  }
  updateFilterBits(filterID, newEvaluationResult, status, results);
  return filterResultWithBits(audienceID, status, results,
                              currentResult ? currentResult->previousResults() : std::nullopt,
                              cache);
}

bool APMAudience::updateFilterBits(int32_t filterID, std::optional<bool> newEvaluationResult,
                                   std::vector<uint64_t>& status, std::vector<uint64_t>& results) {
  // An id below zero addresses no bit: refused, nothing changed.
  if (filterID < 0) return false;
  const size_t word = static_cast<size_t>(filterID) / 64;
  const uint64_t bit = uint64_t{1} << (filterID % 64);
  // Both arrays always have the same length.
  const size_t length = std::max({status.size(), results.size(), word + 1});
  status.resize(length, 0);
  results.resize(length, 0);
  if (newEvaluationResult) {
    status[word] |= bit;
    if (*newEvaluationResult) {
      results[word] |= bit;
    } else {
      results[word] &= ~bit;
    }
  } else {
    status[word] &= ~bit;
  }
  return true;
}

APMFilterResult APMAudience::filterResultWithBits(int32_t audienceID,
                                                  const std::vector<uint64_t>& status,
                                                  const std::vector<uint64_t>& results,
                                                  const std::optional<std::string>& previousResults,
                                                  const APMAudienceEvaluationPass& cache) {
  return APMFilterResult(audienceID, encode(resultDataWithBits(audienceID, status, results, cache)),
                         previousResults);
}

APMPBResultData APMAudience::resultDataWithBits(int32_t audienceID,
                                                const std::vector<uint64_t>& status,
                                                const std::vector<uint64_t>& results,
                                                const APMAudienceEvaluationPass& cache) {
  APMPBResultData data;
  APMPBMessageSetArray(data, APMPBResultData::kStatus, status);
  APMPBMessageSetArray(data, APMPBResultData::kResults, results);
  APMPBMessageSetArray(data, APMPBResultData::kDynamicFilterTimestamps,
                       cache.dynamicTimestampsForAudienceID(audienceID));
  if (std::optional<std::vector<APMPBSequenceFilterResultTimestamp>> sequence =
          cache.sequenceTimestampsForAudienceID(audienceID)) {
    APMPBMessageSetArray(data, APMPBResultData::kSequenceFilterTimestamps, *sequence);
  }
  return data;
}

bool APMAudience::resultsForBundling(std::optional<std::vector<APMPBAudienceLeafFilterResult>>* out,
                                     APMAudienceEvaluationPass* cache) {
  std::vector<APMPBAudienceLeafFilterResult> leaves;
  platform::Error error;
  std::optional<std::map<int32_t, APMFilterResult>> results = database_->allFilterResults(&error);
  if (!results && errorIsSet(error)) {
    APMLog(1, 6019,
           "Unable to query Audience filter results. Audience results will not be bundled. Error",
           error);
    if (out) *out = std::nullopt;
    return false;
  }
  if (!results) results.emplace();
  // The pass's unsaved results stand for the stored ones: each is encoded here and written below
  // once, with what bundling writes, instead of once before the read and again after it.
  std::set<int32_t> unsaved;
  if (cache != nullptr) unsaved = std::exchange(cache->unsaved_, {});
  const std::set<int32_t> changedByPass = unsaved;
  // The data each of those results was encoded from: what decoding its bytes would give.
  std::map<int32_t, APMPBResultData> encodedFrom;
  for (int32_t audienceID : unsaved) {
    APMAudienceEvaluationPass::KnownResult& entry = cache->results_[audienceID];
    APMPBResultData data = resultDataWithBits(audienceID, entry.status, entry.results, *cache);
    entry.stored = APMFilterResult(audienceID, encode(data),
                                   entry.stored ? entry.stored->previousResults() : std::nullopt);
    results->insert_or_assign(audienceID, *entry.stored);
    if (entry.stored->currentResults() && !entry.stored->currentResults()->empty()) {
      encodedFrom.emplace(audienceID, std::move(data));
    }
  }
  // The previous data of an audience as the pass read it decoded, when these are its bytes.
  auto previousAsRead = [&](int32_t audienceID,
                            const std::string& bytes) -> const APMPBResultData* {
    if (cache == nullptr) return nullptr;
    auto it = cache->results_.find(audienceID);
    if (it == cache->results_.end()) return nullptr;
    const APMAudienceEvaluationPass::KnownResult& entry = it->second;
    if (!entry.readDataIsPrevious || !entry.readData || !entry.stored ||
        entry.stored->previousResults() != bytes) {
      return nullptr;
    }
    return &*entry.readData;
  };
  std::vector<APMFilterResult> queued;
  for (const auto& [audienceID, result] : *results) {
    std::optional<APMPBResultData> current;
    if (auto built = encodedFrom.find(audienceID); built != encodedFrom.end()) {
      current = std::move(built->second);
    } else {
      current = decodeResultData(result.currentResults());
    }
    if (!current) {
      APMLog(2, 6020,
             "Current result data is nil. Audience result will not be bundled. Audience ID",
             audienceID);
      continue;
    }
    if (!anyNonZero(words(*current, APMPBResultData::kStatus))) {
      APMLog(2, 6021,
             "Current result status is 0. Audience result will not be bundled. Audience ID",
             audienceID);
      continue;
    }
    APMPBAudienceLeafFilterResult leaf;
    APMPBMessageSetInt32(leaf, APMPBAudienceLeafFilterResult::kAudienceId, audienceID);
    APMPBMessageSetMessage(leaf, APMPBAudienceLeafFilterResult::kCurrentData, *current);
    std::string currentBytes = *result.currentResults();
    const std::optional<std::string>& previousBytes = result.previousResults();
    if (previousBytes && !previousBytes->empty()) {
      APMPBMessageSetBool(leaf, APMPBAudienceLeafFilterResult::kNewAudience, false);
      if (*previousBytes == currentBytes) {
        // Nothing changed since the last bundle: send no previous data, and keep only the latest
        // step of the first sequence.
        std::vector<APMPBSequenceFilterResultTimestamp> sequence =
            APMPBMessageGetArray<APMPBSequenceFilterResultTimestamp>(
                *current, APMPBResultData::kSequenceFilterTimestamps)
                .value_or(std::vector<APMPBSequenceFilterResultTimestamp>{});
        if (!sequence.empty()) {
          std::vector<int64_t> times =
              APMPBMessageGetArray<int64_t>(sequence[0],
                                            APMPBSequenceFilterResultTimestamp::kEvalTimestamps)
                  .value_or(std::vector<int64_t>{});
          if (times.size() >= 2) {
            APMPBMessageSetArray(sequence[0], APMPBSequenceFilterResultTimestamp::kEvalTimestamps,
                                 std::vector<int64_t>{times.back()});
            APMPBMessageSetArray(*current, APMPBResultData::kSequenceFilterTimestamps, sequence);
            APMPBMessageSetMessage(leaf, APMPBAudienceLeafFilterResult::kCurrentData, *current);
            currentBytes = encode(*current).value_or(currentBytes);
          }
        }
      } else if (const APMPBResultData* asRead = previousAsRead(audienceID, *previousBytes)) {
        APMPBMessageSetMessage(leaf, APMPBAudienceLeafFilterResult::kPreviousData, *asRead);
      } else if (std::optional<APMPBResultData> previous = decodeResultData(previousBytes)) {
        APMPBMessageSetMessage(leaf, APMPBAudienceLeafFilterResult::kPreviousData, *previous);
      }
    } else {
      APMPBMessageSetBool(leaf, APMPBAudienceLeafFilterResult::kNewAudience, true);
      APMPBMessageClearField(leaf, APMPBAudienceLeafFilterResult::kPreviousData);
    }
    leaves.push_back(std::move(leaf));
    queued.emplace_back(audienceID, std::move(currentBytes), result.currentResults());
    unsaved.erase(audienceID);
  }
  // A changed result that is not bundled is stored as the pass left it.
  for (int32_t audienceID : unsaved) queued.push_back(results->at(audienceID));
  if (!queued.empty() && !database_->updateFilterResults(queued, &error) && errorIsSet(error)) {
    if (!changedByPass.empty()) {
      // What was not saved is not taken for stored.
      for (int32_t audienceID : changedByPass) cache->results_.erase(audienceID);
      APMLog(1, cache->saveFailedCode_, cache->saveFailedMessage_, cache->lastChangedName_, error);
    } else {
      APMLog(
          1, 6022,
          "Unable to save updated Audience filter results. Audience results will not be bundled. "
          "Error",
          error);
    }
    if (out) *out = std::nullopt;
    return false;
  }
  if (out) *out = std::move(leaves);
  return true;
}

bool APMAudience::clearEvaluationResultsForSessionScopedFilters() {
  // The ids of the session-scoped filters are read only from rows that weigh what an accepted
  // configuration may hold, as a pass reads them: rows stored before the bound, or by another
  // writer, that weigh more are not evaluated and are not read here either (9016 when weighed).
  APMAudienceEvaluationPass look;
  forgetDecodedFiltersUnlessCurrent(look);
  if (!storedFiltersReadable_) return true;
  platform::Error error;
  std::optional<std::map<int32_t, std::vector<int32_t>>> scoped =
      database_->allSessionScopedFilters(&error);
  if (!scoped && errorIsSet(error)) {
    APMLog(1, 6040,
           "Unable to query all session scoped filters. Session scoped results will not be "
           "cleared. Error",
           error);
    return false;
  }
  std::optional<std::map<int32_t, APMFilterResult>> results = database_->allFilterResults(&error);
  if (!results && errorIsSet(error)) {
    APMLog(1, 6041,
           "Unable to query all filter results. Session scoped results will not be cleared. Error",
           error);
    return false;
  }
  if (!scoped || !results) return true;
  for (const auto& [audienceID, filterIDs] : *scoped) {
    auto found = results->find(audienceID);
    if (found == results->end()) continue;
    const APMFilterResult& result = found->second;
    std::optional<APMPBResultData> data = decodeResultData(result.currentResults());
    std::vector<uint64_t> status =
        data ? words(*data, APMPBResultData::kStatus) : std::vector<uint64_t>{};
    std::vector<uint64_t> values =
        data ? words(*data, APMPBResultData::kResults) : std::vector<uint64_t>{};
    const std::set<int32_t> cleared(filterIDs.begin(), filterIDs.end());
    for (int32_t filterID : cleared) {
      if (filterID < 0) continue;
      const size_t word = static_cast<size_t>(filterID) / 64;
      const uint64_t bit = uint64_t{1} << (filterID % 64);
      if (word < status.size()) status[word] &= ~bit;
      if (word < values.size()) values[word] &= ~bit;
    }
    if (anyNonZero(status)) {
      APMPBResultData updated = data ? *data : APMPBResultData();
      APMPBMessageSetArray(updated, APMPBResultData::kStatus, status);
      APMPBMessageSetArray(updated, APMPBResultData::kResults, values);
      std::vector<APMPBDynamicFilterResultTimestamp> dynamic;
      for (const APMPBDynamicFilterResultTimestamp& entry :
           APMPBMessageGetArray<APMPBDynamicFilterResultTimestamp>(
               updated, APMPBResultData::kDynamicFilterTimestamps)
               .value_or(std::vector<APMPBDynamicFilterResultTimestamp>{})) {
        if (!cleared.count(
                APMPBMessageGetInt32(entry, APMPBDynamicFilterResultTimestamp::kFilterId)))
          dynamic.push_back(entry);
      }
      std::vector<APMPBSequenceFilterResultTimestamp> sequence;
      for (const APMPBSequenceFilterResultTimestamp& entry :
           APMPBMessageGetArray<APMPBSequenceFilterResultTimestamp>(
               updated, APMPBResultData::kSequenceFilterTimestamps)
               .value_or(std::vector<APMPBSequenceFilterResultTimestamp>{})) {
        if (!cleared.count(
                APMPBMessageGetInt32(entry, APMPBSequenceFilterResultTimestamp::kFilterId)))
          sequence.push_back(entry);
      }
      APMPBMessageSetArray(updated, APMPBResultData::kDynamicFilterTimestamps, dynamic);
      APMPBMessageSetArray(updated, APMPBResultData::kSequenceFilterTimestamps, sequence);
      if (!database_->updateFilterResults(
              {APMFilterResult(audienceID, encode(updated), result.currentResults())}, &error) &&
          errorIsSet(error)) {
        APMLog(2, 6043,
               "Unable to update filter results. Session scoped results will not be cleared. Error",
               error);
        return false;
      }
    } else if (!database_->deleteFilterResults({result}, &error) && errorIsSet(error)) {
      APMLog(1, 6042,
             "Unable to delete filter results. Session scoped results will not be cleared. Error",
             error);
      return false;
    }
  }
  return true;
}
