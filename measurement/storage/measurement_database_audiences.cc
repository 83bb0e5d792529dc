// The measurement database's audience filters and results, conditional user properties, the main
// events of complex events, and conversion values.

#include <atomic>
#include <set>
#include <string>

#include "absl/strings/str_join.h"
#include "measurement/storage/database_rows.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/storage_errors.h"

namespace {

using storage_rows::bytesColumn;
using storage_rows::bytesValue;
using storage_rows::doubleColumn;
using storage_rows::int32Column;
using storage_rows::textColumn;

using platform::Value;

// The flags of a stored event filter come from the filter message itself.
struct FilterFlags {
  // All three flags stay false unless the data decodes, so undecodable data yields a filter that
  // is not session scoped, not dynamic and not a sequence.
  bool sessionScoped = false;
  bool dynamic = false;
  bool sequence = false;
};

// Decodes event filter bytes with the decode limits for the library's own bytes and copies the
// three boolean fields. A failed decode keeps the defaults rather than failing the read.
FilterFlags eventFilterFlags(const std::string& data) {
  FilterFlags flags;
  if (std::optional<APMPBEventFilter> decoded =
          APMPBEventFilter::initWithBuffer(data, measurement_messages::kDecodeLimitsForOwnBytes)) {
    flags.sessionScoped = APMPBMessageGetBool(*decoded, APMPBEventFilter::kSessionScoped);
    flags.dynamic = APMPBMessageGetBool(*decoded, APMPBEventFilter::kDynamic);
    flags.sequence = APMPBMessageGetBool(*decoded, APMPBEventFilter::kSequence);
  }
  return flags;
}

// Same as eventFilterFlags, but for property filter messages and read with the property filter
// field numbers.
FilterFlags propertyFilterFlags(const std::string& data) {
  FilterFlags flags;
  if (std::optional<APMPBPropertyFilter> decoded = APMPBPropertyFilter::initWithBuffer(
          data, measurement_messages::kDecodeLimitsForOwnBytes)) {
    flags.sessionScoped = APMPBMessageGetBool(*decoded, APMPBPropertyFilter::kSessionScoped);
    flags.dynamic = APMPBMessageGetBool(*decoded, APMPBPropertyFilter::kDynamic);
    flags.sequence = APMPBMessageGetBool(*decoded, APMPBPropertyFilter::kSequence);
  }
  return flags;
}

// The filter rows of one name after a row, as the query (rowid, audience id, filter id, name,
// data) gives them, each converted as it comes; `more` is asked before each row. A row whose
// columns are not of their types fails the read (error 3, `conversionMessage`).
template <typename Filter>
std::optional<APMDatabase::FilterRows<Filter>> readFilterRows(
    APMSqliteStore* store, std::string_view query, std::string_view name, int64_t afterRowID,
    const std::function<bool()>& more, FilterFlags (*flagsOf)(const std::string&),
    const char* conversionMessage, platform::Error* error) {
  // With no store this sets error 2 and returns nullopt before any row is read.
  if (store == nullptr) {
    APMSetError(error, 2, "Query records failed. Database not open.");
    return std::nullopt;
  }
  APMDatabase::FilterRows<Filter> rows;
  // Starting lastRowID at afterRowID means a read that finds no rows hands back the same resume
  // point, marked complete.
  rows.lastRowID = afterRowID;
  rows.complete = true;
  bool converted = true;
  const bool read = store->visitRowsForQuery(
      query, {Value(name), Value(afterRowID)}, error, [&](sqlite3_stmt* statement) {
        // When more() says stop, the row in hand is not taken and lastRowID stays at the previous
        // row, so a next call with afterRowID = lastRowID resumes at this row. Example: after 0,
        // rows 4 and 7 are taken and the stop comes at row 9, giving lastRowID 7 and complete
        // false.
        if (!more()) {
          rows.complete = false;
          return false;
        }
        // Any column of the wrong storage class stops the whole read. The conversion error is set
        // only after the visit, so a store failure is reported instead when both happen.
        if (sqlite3_column_type(statement, 0) != SQLITE_INTEGER ||
            sqlite3_column_type(statement, 1) != SQLITE_INTEGER ||
            sqlite3_column_type(statement, 2) != SQLITE_INTEGER ||
            sqlite3_column_type(statement, 3) != SQLITE_TEXT ||
            sqlite3_column_type(statement, 4) != SQLITE_BLOB) {
          converted = false;
          return false;
        }
        const int64_t rowID = sqlite3_column_int64(statement, 0);
        const unsigned char* text = sqlite3_column_text(statement, 3);
        // Text and blob are copied with their byte counts, so embedded zero bytes survive; a null
        // pointer gives an empty string.
        std::string rowName = text == nullptr ? std::string()
                                              : std::string(reinterpret_cast<const char*>(text),
                                                            sqlite3_column_bytes(statement, 3));
        const void* blob = sqlite3_column_blob(statement, 4);
        std::string data = blob == nullptr ? std::string()
                                           : std::string(static_cast<const char*>(blob),
                                                         sqlite3_column_bytes(statement, 4));
        // The flags come from the filter itself; data that no longer decodes gives none.
        const FilterFlags flags = flagsOf(data);
        // Audience and filter ids are read as 64-bit values and narrowed to int32_t.
        rows.filters.emplace_back(static_cast<int32_t>(sqlite3_column_int64(statement, 1)),
                                  static_cast<int32_t>(sqlite3_column_int64(statement, 2)),
                                  std::move(rowName), std::move(data), flags.sessionScoped,
                                  flags.dynamic, flags.sequence);
        // Updated only after the filter is appended, so lastRowID always names the last row
        // actually returned.
        rows.lastRowID = rowID;
        return true;
      });
  // A failed visit has already set error from the store.
  if (!read) return std::nullopt;
  if (!converted) {
    APMSetError(error, 3, conversionMessage);
    return std::nullopt;
  }
  return rows;
}

// A stored event message back to the event. Absent (null) columns give no event and no error.
bool eventFromColumn(const APMDatabase::Row& row, std::string_view column,
                     std::shared_ptr<APMEvent>* event, platform::Error* error) {
  // An absent or null column counts as success and leaves *event untouched, so callers pass a null
  // pointer and check it afterwards.
  auto it = row.find(column);
  if (it == row.end() || it->second.isNull()) return true;
  // Error 2 covers three cases: a non-bytes column, bytes that do not parse as an event message,
  // and an event that cannot be built from the parsed message.
  if (!it->second.isData()) {
    APMSetError(error, 2, "Failed to convert data to an event. Data must be a NSData instance");
    return false;
  }
  const Value::Data& bytes = *it->second.asData();
  std::optional<APMPBEvent> proto = APMPBEvent::initWithBuffer(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
      measurement_messages::kDecodeLimitsForOwnBytes);
  if (!proto) {
    APMSetError(error, 2, "Failed to parse event from data");
    return false;
  }
  *event = APMEvent::initWithEventProto(*proto);
  if (!*event) {
    APMSetError(error, 2, "Failed to initialize event from proto data");
    return false;
  }
  return true;
}

// Gives nullopt for a null event or for one whose encoding fails or is empty, so callers write no
// column for it.
std::optional<Value> eventBlob(const std::shared_ptr<APMEvent>& event) {
  if (!event) return std::nullopt;
  std::optional<std::string> encoded = event->protoEvent().protoBuffer();
  if (!encoded || encoded->empty()) return std::nullopt;
  return bytesValue(*encoded);
}

std::optional<APMConditionalUserProperty> conditionalPropertyFromRow(const APMDatabase::Row& row,
                                                                     platform::Error* error) {
  // Name, origin and a convertible value are required; lacking any of them gives nullopt without
  // setting error.
  std::optional<std::string> name = textColumn(row, "name");
  std::optional<std::string> origin = textColumn(row, "origin");
  auto value = row.find("value");
  std::optional<APMValue> converted =
      value == row.end() ? std::nullopt : APMDatabase::valueFromColumn(value->second);
  if (!name || !origin || !converted) return std::nullopt;
  APMConditionalUserProperty property;
  property.setName(std::move(*name));
  property.setOrigin(std::move(*origin));
  property.setValue(std::move(*converted));
  // Missing or non-numeric timestamps, timeouts and time to live read as 0, and a missing trigger
  // event name reads as empty.
  property.setCreationTimestamp(doubleColumn(row, "creation_timestamp").value_or(0.0));
  auto active = row.find("active");
  // Active only when the column converts to a nonzero integer; an absent or unconvertible column
  // reads as inactive.
  property.setActive(active != row.end() && active->second.toInt64().value_or(0) != 0);
  property.setTriggerTimeout(doubleColumn(row, "trigger_timeout").value_or(0.0));
  property.setTriggeredTimestamp(doubleColumn(row, "triggered_timestamp").value_or(0.0));
  property.setTimeToLive(doubleColumn(row, "time_to_live").value_or(0.0));
  property.setTriggerEventName(textColumn(row, "trigger_event_name").value_or(""));
  std::shared_ptr<APMEvent> triggered, timedOut, expired;
  // The three events are decoded in order, and the first failure stops with its error already set.
  if (!eventFromColumn(row, "triggered_event", &triggered, error) ||
      !eventFromColumn(row, "timed_out_event", &timedOut, error) ||
      !eventFromColumn(row, "expired_event", &expired, error)) {
    return std::nullopt;
  }
  property.setTriggeredEvent(std::move(triggered));
  property.setTimedOutEvent(std::move(timedOut));
  property.setExpiredEvent(std::move(expired));
  return property;
}

// LIKE matches "%" and "_" as wildcards: taken literally here, with "!" as the escape character.
std::string likeLiteral(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  // Example: "50%_off!" becomes "50!%!_off!!". The escape character itself is doubled so it stays
  // literal too.
  for (char c : text) {
    if (c == '%' || c == '_' || c == '!') escaped += '!';
    escaped += c;
  }
  return escaped;
}

// "(audience_id=? AND filter_id=?) OR ..." with the pairs bound in order.
template <typename Filter>
std::string filterPairsCondition(const std::vector<Filter>& filters, Value::Array* parameters) {
  // Example: filters (1,10) and (2,20) give two parenthesized pairs joined by OR, bound to 1, 10,
  // 2, 20. An empty list would give an empty condition, which both callers avoid by refusing empty
  // lists first.
  std::vector<std::string> pairs;
  pairs.reserve(filters.size());
  for (const Filter& filter : filters) {
    pairs.emplace_back("(audience_id=? AND filter_id=?)");
    parameters->emplace_back(filter.audienceID());
    parameters->emplace_back(filter.filterID());
  }
  return absl::StrJoin(pairs, " OR ");
}

}  // namespace

namespace {

// A stored filter's row is refused without its name or its data, staged or not.
template <typename Filter>
bool checkFilterRow(const Filter& filter, std::string_view name, std::string_view kind,
                    platform::Error* error) {
  // The message names the kind twice, e.g. "Received event filter with empty event name for
  // getting dictionary representation"; both checks use error 3.
  if (name.empty()) {
    APMSetError(error, 3,
                std::string("Received ")
                    .append(kind)
                    .append(" filter with empty ")
                    .append(kind)
                    .append(" name for getting dictionary representation"));
    return false;
  }
  if (filter.data().empty()) {
    APMSetError(error, 3,
                std::string("Received ")
                    .append(kind)
                    .append(" filter with empty data for getting dictionary representation"));
    return false;
  }
  return true;
}

}  // namespace

// --- Property filters ---

bool APMDatabase::updatePropertyFilters(const std::vector<APMPropertyFilter>& filters,
                                        platform::Error* error) {
  // Filters are inserted one by one, and the first refused or failed one stops the loop. The
  // filters before it stay written unless a surrounding transaction is rolled back.
  if (filters.empty()) {
    APMSetError(error, 1, "Received empty property filters to update");
    return false;
  }
  for (const APMPropertyFilter& filter : filters) {
    if (!checkFilterRow(filter, filter.propertyName(), "property", error)) return false;
    if (!insertDataType({{"audience_id", Value(filter.audienceID())},
                         {"filter_id", Value(filter.filterID())},
                         {"property_name", Value(filter.propertyName())},
                         {"data", bytesValue(filter.data())},
                         {"session_scoped", Value(filter.isSessionScoped() ? 1 : 0)}},
                        kPropertyFiltersTable, error)) {
      return false;
    }
  }
  return true;
}

std::optional<std::vector<APMPropertyFilter>> APMDatabase::propertyFiltersForPropertyName(
    std::string_view propertyName, platform::Error* error) {
  // Reads after rowid 0 with a more() that always says yes, so every matching row is read in one
  // go.
  std::optional<FilterRows<APMPropertyFilter>> rows = propertyFiltersForPropertyName(
      propertyName, 0, [] { return true; }, error);
  if (!rows) return std::nullopt;
  return std::move(rows->filters);
}

// The pageable form: it resumes after afterRowID and lets more() cut the read short, following the
// resume rule in readFilterRows.
std::optional<APMDatabase::FilterRows<APMPropertyFilter>>
APMDatabase::propertyFiltersForPropertyName(std::string_view propertyName, int64_t afterRowID,
                                            const std::function<bool()>& more,
                                            platform::Error* error) {
  // An empty name is refused with error 1.
  if (propertyName.empty()) {
    APMSetError(error, 1, "Received empty property name for getting property filters");
    return std::nullopt;
  }
  return readFilterRows<APMPropertyFilter>(
      store_.get(),
      "SELECT rowid, audience_id, filter_id, property_name, data FROM property_filters WHERE "
      "property_name = ? AND rowid > ? ORDER BY rowid ASC",
      propertyName, afterRowID, more, propertyFilterFlags,
      "Received empty dictionary for getting property filter", error);
}

bool APMDatabase::deletePropertyFilters(const std::vector<APMPropertyFilter>& filters,
                                        platform::Error* error) {
  // Deletes rows matching any of the given (audience, filter) pairs; filter names and data are not
  // compared.
  if (filters.empty()) {
    APMSetError(error, 1, "Received empty property filters to delete");
    return false;
  }
  Value::Array parameters;
  std::string condition = filterPairsCondition(filters, &parameters);
  // Without an open store this gives false and sets no error, as do the delete-all helpers below.
  return store_ && store_->deleteRecordsFromTableWithName(kPropertyFiltersTable, condition,
                                                          parameters, error);
}

bool APMDatabase::deleteAllEventFilters(platform::Error* error) {
  return store_ && store_->deleteAllRecordsFromTableWithName(kEventFiltersTable, error);
}

bool APMDatabase::deleteAllPropertyFilters(platform::Error* error) {
  return store_ && store_->deleteAllRecordsFromTableWithName(kPropertyFiltersTable, error);
}

namespace {

// Staged tables sit beside the stored ones and take their place by rename in the
// replace-with-staged methods.
constexpr std::string_view kStagedEventFiltersTable = "event_filters_staged";
constexpr std::string_view kStagedPropertyFiltersTable = "property_filters_staged";
// With INSERT OR REPLACE, a staged row that collides with a unique constraint of its table
// replaces the earlier row instead of failing.
constexpr std::string_view kStageEventFilterSQL =
    "INSERT OR REPLACE INTO main.event_filters_staged (audience_id, filter_id, event_name, data, "
    "session_scoped) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kStagePropertyFilterSQL =
    "INSERT OR REPLACE INTO main.property_filters_staged (audience_id, filter_id, property_name, "
    "data, session_scoped) VALUES (?1, ?2, ?3, ?4, ?5)";
// The same rows written straight into the stored tables, by an arrival small enough to keep them.
constexpr std::string_view kStoreEventFilterSQL =
    "INSERT OR REPLACE INTO main.event_filters (audience_id, filter_id, event_name, data, "
    "session_scoped) VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kStorePropertyFilterSQL =
    "INSERT OR REPLACE INTO main.property_filters (audience_id, filter_id, property_name, data, "
    "session_scoped) VALUES (?1, ?2, ?3, ?4, ?5)";

// A staged row's values, in the order of the staging statements.
template <typename Filter>
Value::Array stagedRow(const Filter& filter, std::string_view name) {
  // Bound positionally as ?1 to ?5: audience, filter, name, data, and the session flag as 1 or 0.
  return {Value(filter.audienceID()), Value(filter.filterID()), Value(name),
          bytesValue(filter.data()), Value(filter.isSessionScoped() ? 1 : 0)};
}

}  // namespace

namespace {

// The arrival in progress: one row, whose generation every arrival's beginning takes the next of
// and every switch moves past, so that an arrival's steps and its switch are taken only while no
// other has begun or been switched in since it began.
constexpr std::string_view kFilterArrivalSQL[] = {
    "CREATE TABLE IF NOT EXISTS main.filter_arrival (generation INTEGER NOT NULL)",
    "INSERT INTO main.filter_arrival (generation) SELECT 0 WHERE NOT EXISTS "
    "(SELECT 1 FROM main.filter_arrival)",
};
// The next generation is past the stored one and past every one this process has taken in any
// database file: a reset deletes the file (and its row), and an arrival begun before it must not
// find its generation again in the file made after it.
constexpr std::string_view kNextFilterArrivalSQL =
    "UPDATE main.filter_arrival SET generation = MAX(generation, ?) + 1";
constexpr std::string_view kFilterArrivalGenerationSQL =
    "SELECT MAX(generation) FROM main.filter_arrival";

// The highest generation this process has taken, shared by every database object and file in the
// process; it starts at 0.
std::atomic<int64_t>& highestFilterArrival() {
  static std::atomic<int64_t> highest{0};
  return highest;
}

// Takes the next generation in the store's row (in the caller's transaction or savepoint) and
// notes it as taken; nullopt on a failure (in `error`).
std::optional<int64_t> nextFilterArrival(APMSqliteStore& store, platform::Error* error) {
  // The stored generation is raised past both itself and this process's highest. Example: stored 4
  // with process highest 7 gives 8, and stored 9 with highest 7 gives 10.
  if (!store.runKeptWrite(kNextFilterArrivalSQL, {Value(highestFilterArrival().load())}, error)) {
    return std::nullopt;
  }
  // Read back in the same transaction or savepoint, so this is the value just written.
  std::optional<Value> read = store.numberForQuery(kFilterArrivalGenerationSQL, {}, error);
  std::optional<int64_t> generation = read ? read->asInt() : std::nullopt;
  if (!generation) return std::nullopt;
  int64_t highest = highestFilterArrival().load();
  // Raises the process counter to the new generation unless another thread already raised it as
  // high. A failed exchange reloads highest and the loop retries. A rolled-back transaction still
  // leaves the counter raised, which only makes later generations larger.
  while (highest < *generation &&
         !highestFilterArrival().compare_exchange_weak(highest, *generation)) {
  }
  return generation;
}

}  // namespace

// In one transaction or savepoint this ensures the arrival table and its seeded row exist, takes
// the next generation and drops leftover staging tables. Any failing step ends the block and gives
// nullopt.
std::optional<int64_t> APMDatabase::beginFilterArrival(platform::Error* error) {
  if (!store_) {
    refuseWithoutStore(error, "Staging filters failed. Database not open.");
    return std::nullopt;
  }
  std::optional<int64_t> generation;
  const bool begun = store_->performTransactionOrSavepointWithError(error, [&] {
    for (std::string_view sql : kFilterArrivalSQL) {
      if (!store_->executeSQL(sql, error)) return false;
    }
    generation = nextFilterArrival(*store_, error);
    if (!generation) return false;
    // What a stopped arrival staged is of no use to this one (nor to any other).
    return dropStagingTables(error);
  });
  if (!begun) return std::nullopt;
  return generation;
}

// True only while the stored generation still equals the caller's. Both beginFilterArrival and
// endFilterArrival move it on, after which this arrival gets kErrorWrongState.
bool APMDatabase::checkFilterArrival(int64_t generation, platform::Error* error) {
  if (!store_) return refuseWithoutStore(error, "Staging filters failed. Database not open.");
  std::optional<Value> read = store_->numberForQuery(kFilterArrivalGenerationSQL, {}, error);
  if (!read) return false;
  // A stored value that is not an integer converts to no value, which never equals a generation.
  if (read->asInt() == generation) return true;
  APMSetError(error, APMSqliteStore::kErrorWrongState,
              "Staged filters belong to another arrival: a later configuration began or was "
              "switched in since this one began.");
  return false;
}

bool APMDatabase::endFilterArrival(int64_t generation, platform::Error* error) {
  // The check comes first so that only the current arrival can end itself, and it also ensures
  // store_ is open before it is dereferenced. Taking the next generation then makes every later
  // check with the old one fail.
  return checkFilterArrival(generation, error) && nextFilterArrival(*store_, error).has_value();
}

// Requires the arrival to be current. For the two filter tables in schema() it creates staged
// tables with the same column definitions.
bool APMDatabase::beginStagingFilters(int64_t generation, platform::Error* error) {
  if (!checkFilterArrival(generation, error)) return false;
  for (const TableSchema& table : schema()) {
    std::string_view staged;
    if (table.name == kEventFiltersTable) staged = kStagedEventFiltersTable;
    if (table.name == kPropertyFiltersTable) staged = kStagedPropertyFiltersTable;
    // Tables other than the two filter tables leave staged empty and are skipped.
    if (staged.empty()) continue;
    if (!store_->ensureTableWithName(staged, table.elementary, table.addOns, table.modified,
                                     error)) {
      return false;
    }
  }
  return true;
}

// Checks the row and the store but not the arrival. The staged table must already exist from
// beginStagingFilters, or the insert fails.
bool APMDatabase::stageEventFilter(const APMEventFilter& filter, platform::Error* error) {
  if (!checkFilterRow(filter, filter.eventName(), "event", error)) return false;
  if (!store_) return refuseWithoutStore(error, "Staging filters failed. Database not open.");
  return store_->runKeptWrite(kStageEventFilterSQL, stagedRow(filter, filter.eventName()), error)
      .has_value();
}

bool APMDatabase::stagePropertyFilter(const APMPropertyFilter& filter, platform::Error* error) {
  if (!checkFilterRow(filter, filter.propertyName(), "property", error)) return false;
  if (!store_) return refuseWithoutStore(error, "Staging filters failed. Database not open.");
  return store_
      ->runKeptWrite(kStagePropertyFilterSQL, stagedRow(filter, filter.propertyName()), error)
      .has_value();
}

// Drops the stored table and renames the staged one to its name, so the staged rows become the
// stored filters; no arrival check is made here.
bool APMDatabase::replaceEventFiltersWithStaged(platform::Error* error) {
  if (!store_) return refuseWithoutStore(error, "Staging filters failed. Database not open.");
  return store_->dropTableWithName(kEventFiltersTable, error) &&
         store_->renameTable(kStagedEventFiltersTable, kEventFiltersTable, error);
}

bool APMDatabase::replacePropertyFiltersWithStaged(platform::Error* error) {
  if (!store_) return refuseWithoutStore(error, "Staging filters failed. Database not open.");
  return store_->dropTableWithName(kPropertyFiltersTable, error) &&
         store_->renameTable(kStagedPropertyFiltersTable, kPropertyFiltersTable, error);
}

// Writes the same row as stageEventFilter, but into the stored table itself, bypassing staging.
bool APMDatabase::storeEventFilterRow(const APMEventFilter& filter, platform::Error* error) {
  if (!checkFilterRow(filter, filter.eventName(), "event", error)) return false;
  if (!store_) return refuseWithoutStore(error, "Saving filters failed. Database not open.");
  return store_->runKeptWrite(kStoreEventFilterSQL, stagedRow(filter, filter.eventName()), error)
      .has_value();
}

bool APMDatabase::storePropertyFilterRow(const APMPropertyFilter& filter, platform::Error* error) {
  if (!checkFilterRow(filter, filter.propertyName(), "property", error)) return false;
  if (!store_) return refuseWithoutStore(error, "Saving filters failed. Database not open.");
  return store_
      ->runKeptWrite(kStorePropertyFilterSQL, stagedRow(filter, filter.propertyName()), error)
      .has_value();
}

// Dereferences store_ without a check; both callers reach it only after confirming the store is
// open.
bool APMDatabase::dropStagingTables(platform::Error* error) {
  return store_->executeSQL("DROP TABLE IF EXISTS main.event_filters_staged", error) &&
         store_->executeSQL("DROP TABLE IF EXISTS main.property_filters_staged", error);
}

// Best effort: errors are swallowed, and nothing is dropped unless this arrival is still current.
void APMDatabase::endStagingFilters(int64_t generation) {
  if (!store_) return;
  platform::Error ignored;
  // Another arrival's staging is its own to drop.
  if (!checkFilterArrival(generation, &ignored)) return;
  dropStagingTables(&ignored);
}

std::optional<std::vector<int32_t>> APMDatabase::allAudienceIDs(platform::Error* error) {
  // With no store this sets error 2.
  if (!store_) {
    APMSetError(error, 2, "Query records failed. Database not open.");
    return std::nullopt;
  }
  // Each table's ids in the order of its primary key's index, read where SQLite holds them: a
  // configuration may store 50,000 rows.
  std::set<int32_t> ids;
  // Integer ids from both tables are merged and deduplicated by the set, so the result is
  // ascending. For example, 3 and 7 in one table and 7 and 5 in the other give 3, 5, 7.
  bool converted = true;
  for (std::string_view query : {"SELECT DISTINCT audience_id FROM event_filters",
                                 "SELECT DISTINCT audience_id FROM property_filters"}) {
    if (!store_->visitRowsForQuery(query, {}, error, [&](sqlite3_stmt* statement) {
          // The assignment yields false, which both records the failure and stops the visit; the
          // error itself is set after the visit.
          if (sqlite3_column_type(statement, 0) != SQLITE_INTEGER) return converted = false;
          ids.insert(static_cast<int32_t>(sqlite3_column_int64(statement, 0)));
          return true;
        })) {
      return std::nullopt;
    }
    if (!converted) {
      APMSetError(error, 1, "Received nil audience ID for querying all audience IDs");
      return std::nullopt;
    }
  }
  return std::vector<int32_t>(ids.begin(), ids.end());
}

std::optional<std::map<int32_t, std::vector<int32_t>>> APMDatabase::allSessionScopedFilters(
    platform::Error* error) {
  if (!store_) {
    APMSetError(error, 2, "Query records failed. Database not open.");
    return std::nullopt;
  }
  // Read where SQLite holds the columns, without a row map: a configuration may store 50,000 rows.
  // A filter id in both tables is given twice, which clearing it twice does not mind.
  std::map<int32_t, std::vector<int32_t>> filters;
  const bool read = store_->visitRowsForQuery(
      "SELECT audience_id, filter_id FROM event_filters WHERE session_scoped = 1 UNION ALL SELECT "
      "audience_id, filter_id FROM property_filters WHERE session_scoped = 1",
      {}, error, [&](sqlite3_stmt* statement) {
        // Rows with non-integer ids are skipped silently rather than failing the read.
        if (sqlite3_column_type(statement, 0) == SQLITE_INTEGER &&
            sqlite3_column_type(statement, 1) == SQLITE_INTEGER) {
          filters[static_cast<int32_t>(sqlite3_column_int64(statement, 0))].push_back(
              static_cast<int32_t>(sqlite3_column_int64(statement, 1)));
        }
        return true;
      });
  if (!read) return std::nullopt;
  return filters;
}

// --- Conversion values ---

bool APMDatabase::updateODMValue(std::string_view value, std::string_view name, double setTimestamp,
                                 platform::Error* error) {
  // An empty value, then an empty name, is each refused with error 1. The value is stored as text,
  // keyed by name, for up to kODMValuesLimit names.
  if (value.empty()) {
    APMSetError(error, 1, "Received empty ODM value for update");
    return false;
  }
  if (name.empty()) {
    APMSetError(error, 1, "Received ODM value with empty name for update");
    return false;
  }
  return upsertDataType(
      {{"name", Value(name)}, {"value", Value(value)}, {"set_timestamp", Value(setTimestamp)}},
      kODMValuesTable, "name", Value(name), kODMValuesLimit, error);
}

std::optional<APMDatabase::Row> APMDatabase::ODMValueWithName(std::string_view name,
                                                              platform::Error* error) {
  if (name.empty()) {
    APMSetError(error, 1, "Received ODM value with empty name for query");
    return std::nullopt;
  }
  // stampKeeping may drop the kept map; when no stamp is available, nothing is kept at all.
  std::optional<APMSqliteStore::TableStamp> stamp = stampKeeping(kODMValuesTable, odmValuesRead_);
  if (odmValuesRead_) {
    // The map remembers misses too, so while the stamp holds, a name found absent earlier returns
    // nullopt again without a query.
    auto kept = odmValuesRead_->value.find(name);
    if (kept != odmValuesRead_->value.end()) return kept->second;
  }
  // A separate error object lets a missing row, which sets no error, be told apart from a failed
  // read, which must not be kept.
  platform::Error readError;
  std::optional<Row> row = firstRow(kODMValuesTable, "name", Value(name), &readError);
  if (APMStorageErrorIsSet(readError)) {
    if (error != nullptr) *error = std::move(readError);
    return std::nullopt;
  }
  // The table holds a few names at most (kODMValuesLimit); the names asked for are the library's.
  if (stamp) {
    // A new kept map takes the current stamp, and later entries join it while that stamp stays
    // current.
    if (!odmValuesRead_) odmValuesRead_.emplace().stamp = *stamp;
    odmValuesRead_->value.emplace(std::string(name), row);
  }
  return row;
}

bool APMDatabase::deleteODMValueWithName(std::string_view name, platform::Error* error) {
  if (name.empty()) {
    APMSetError(error, 1, "Received ODM value with empty name for delete");
    return false;
  }
  // Without an open store this gives false and sets no error.
  return store_ &&
         store_->deleteRecordFromTableWithName(kODMValuesTable, "name", Value(name), error);
}

// --- Event filters ---

bool APMDatabase::updateEventFilters(const std::vector<APMEventFilter>& filters,
                                     platform::Error* error) {
  // Uses the same one-by-one insert and first-failure stop as updatePropertyFilters, into the
  // event filter table.
  if (filters.empty()) {
    APMSetError(error, 1, "Received empty event filters to update");
    return false;
  }
  for (const APMEventFilter& filter : filters) {
    if (!checkFilterRow(filter, filter.eventName(), "event", error)) return false;
    if (!insertDataType({{"audience_id", Value(filter.audienceID())},
                         {"filter_id", Value(filter.filterID())},
                         {"event_name", Value(filter.eventName())},
                         {"data", bytesValue(filter.data())},
                         {"session_scoped", Value(filter.isSessionScoped() ? 1 : 0)}},
                        kEventFiltersTable, error)) {
      return false;
    }
  }
  return true;
}

std::optional<std::vector<APMEventFilter>> APMDatabase::eventFiltersForEventName(
    std::string_view eventName, platform::Error* error) {
  // Reads every row for the name: it starts after rowid 0 and never stops early.
  std::optional<FilterRows<APMEventFilter>> rows = eventFiltersForEventName(
      eventName, 0, [] { return true; }, error);
  if (!rows) return std::nullopt;
  return std::move(rows->filters);
}

std::optional<APMDatabase::FilterRows<APMEventFilter>> APMDatabase::eventFiltersForEventName(
    std::string_view eventName, int64_t afterRowID, const std::function<bool()>& more,
    platform::Error* error) {
  // An empty name is refused with error 1.
  if (eventName.empty()) {
    APMSetError(error, 1, "Received empty event name for getting event filters");
    return std::nullopt;
  }
  return readFilterRows<APMEventFilter>(
      store_.get(),
      "SELECT rowid, audience_id, filter_id, event_name, data FROM event_filters WHERE "
      "event_name = ? AND rowid > ? ORDER BY rowid ASC",
      eventName, afterRowID, more, eventFilterFlags,
      "Received empty dictionary for getting event filter", error);
}

bool APMDatabase::deleteEventFilters(const std::vector<APMEventFilter>& filters,
                                     platform::Error* error) {
  if (filters.empty()) {
    APMSetError(error, 1, "Received empty event filters to delete");
    return false;
  }
  Value::Array parameters;
  std::string condition = filterPairsCondition(filters, &parameters);
  // Deletes rows matching any given (audience, filter) pair; without an open store it gives false
  // with no error.
  return store_ &&
         store_->deleteRecordsFromTableWithName(kEventFiltersTable, condition, parameters, error);
}

// --- Filter results ---

namespace {

// INSERT OR REPLACE on the table's audience id key: saving a result replaces the stored one for
// that audience.
constexpr std::string_view kSaveFilterResultSQL =
    "INSERT OR REPLACE INTO audience_filter_values (audience_id, current_results, "
    "previous_results) VALUES (?1, ?2, ?3)";

}  // namespace

bool APMDatabase::updateFilterResults(const std::vector<APMFilterResult>& results,
                                      platform::Error* error) {
  if (results.empty()) {
    APMSetError(error, 1, "Received empty filter results to update");
    return false;
  }
  // One kept statement for every result: a bundle writes the result of each audience it changed,
  // and bundling each one it sends.
  for (const APMFilterResult& result : results) {
    // Each result needs non-empty current data (error 3), and results before a failing one are
    // already written.
    if (!result.currentResults() || result.currentResults()->empty()) {
      APMSetError(error, 3,
                  "Received filter result with empty data for getting dictionary representation");
      return false;
    }
    // The store is checked inside the loop, after the first result's data check, so an empty first
    // result reports its data error even without a store.
    if (!store_) return refuseWithoutStore(error, "Upsert record failed. Database not open.");
    const std::optional<std::string>& previous = result.previousResults();
    // Missing or empty previous results are stored as NULL, which resultBytesAt reads back as no
    // previous results.
    if (!store_->runKeptWrite(
            kSaveFilterResultSQL,
            {Value(result.audienceID()), bytesValue(*result.currentResults()),
             previous && !previous->empty() ? bytesValue(*previous) : Value(nullptr)},
            error)) {
      return false;
    }
  }
  return true;
}

namespace {

// The result rows are read as the statement holds them, without a row of values between: a
// bundle's evaluation reads the result of every audience its events meet, and bundling reads them
// all. Only a non-empty blob is result data; the audience id is the table's key.
constexpr std::string_view kFilterResultSQL =
    "SELECT audience_id, current_results, previous_results FROM audience_filter_values WHERE "
    "audience_id = ?1";
constexpr std::string_view kAllFilterResultsSQL =
    "SELECT audience_id, current_results, previous_results FROM audience_filter_values ORDER BY "
    "rowid";

// Non-blob columns such as NULL give nullopt silently. A blob with no bytes is logged and also
// gives nullopt, so an empty blob never reads back as empty data.
std::optional<std::string> resultBytesAt(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) != SQLITE_BLOB) return std::nullopt;
  const void* blob = sqlite3_column_blob(statement, column);
  const int length = sqlite3_column_bytes(statement, column);
  if (blob == nullptr || length <= 0) {
    APMLog(4, 34004, "Value is nil for column", sqlite3_column_name(statement, column));
    return std::nullopt;
  }
  return std::string(static_cast<const char*>(blob), static_cast<size_t>(length));
}

// The audience id is narrowed from the 64-bit column to int32_t, and either result column may come
// back absent.
APMFilterResult filterResultAt(sqlite3_stmt* statement) {
  return APMFilterResult(static_cast<int32_t>(sqlite3_column_int64(statement, 0)),
                         resultBytesAt(statement, 1), resultBytesAt(statement, 2));
}

}  // namespace

std::optional<APMFilterResult> APMDatabase::filterResultForAudienceID(int32_t audienceID,
                                                                      platform::Error* error) {
  if (!store_) {
    APMSetError(error, 2, "Query records failed. Database not open.");
    return std::nullopt;
  }
  std::optional<APMFilterResult> found;
  // Returning false after the first row stops the visit. No row leaves found empty, so a missing
  // audience gives nullopt with no error set.
  if (!store_->visitRowsForQuery(kFilterResultSQL, {Value(audienceID)}, error,
                                 [&](sqlite3_stmt* statement) {
                                   found = filterResultAt(statement);
                                   return false;
                                 })) {
    return std::nullopt;
  }
  return found;
}

std::optional<std::map<int32_t, APMFilterResult>> APMDatabase::allFilterResults(
    platform::Error* error) {
  if (!store_) {
    APMSetError(error, 2, "Query records failed. Database not open.");
    return std::nullopt;
  }
  std::map<int32_t, APMFilterResult> byAudience;
  // Rows come in rowid order, and insert_or_assign lets a later row win for a repeated id.
  if (!store_->visitRowsForQuery(kAllFilterResultsSQL, {}, error, [&](sqlite3_stmt* statement) {
        APMFilterResult result = filterResultAt(statement);
        const int32_t audienceID = result.audienceID();
        byAudience.insert_or_assign(audienceID, std::move(result));
        return true;
      })) {
    return std::nullopt;
  }
  return byAudience;
}

bool APMDatabase::deleteFilterResults(const std::vector<APMFilterResult>& results,
                                      platform::Error* error) {
  if (results.empty()) {
    APMSetError(error, 1, "Received empty filter results to delete");
    return false;
  }
  // The set removes repeated audiences and orders them, and only audience ids matter. Results for
  // audiences 9, 5 and 9 give "audience_id IN (?,?)" bound to 5 and 9.
  std::set<int32_t> audienceIDs;
  for (const APMFilterResult& result : results) audienceIDs.insert(result.audienceID());
  Value::Array parameters;
  std::vector<std::string> placeholders;
  for (int32_t id : audienceIDs) {
    parameters.emplace_back(id);
    placeholders.emplace_back("?");
  }
  return store_ &&
         store_->deleteRecordsFromTableWithName(
             kAudienceFilterValuesTable,
             "audience_id IN (" + absl::StrJoin(placeholders, ",") + ")", parameters, error);
}

// --- Conditional user properties ---

bool APMDatabase::updateConditionalUserProperty(const APMConditionalUserProperty& property,
                                                platform::Error* error) {
  // Name, origin and value are checked in that order, each refused with error 3.
  if (property.name().empty()) {
    APMSetError(error, 3,
                "Received conditional user property with empty name for getting dictionary "
                "representation");
    return false;
  }
  if (property.origin().empty()) {
    APMSetError(error, 3,
                "Received conditional user property with empty origin for getting dictionary "
                "representation");
    return false;
  }
  if (!property.value()) {
    APMSetError(error, 3,
                "Received conditional user property with nil value for getting dictionary "
                "representation");
    return false;
  }
  // The required columns are always written, with active stored as 0 or 1.
  Row row = {{"name", Value(property.name())},
             {"origin", Value(property.origin())},
             {"value", columnValue(*property.value())},
             {"creation_timestamp", Value(property.creationTimestamp())},
             {"active", Value(property.isActive() ? 1 : 0)},
             {"trigger_timeout", Value(property.triggerTimeout())},
             {"triggered_timestamp", Value(property.triggeredTimestamp())},
             {"time_to_live", Value(property.timeToLive())}};
  // Optional columns are added only when there is something to store. An empty trigger event name,
  // or an event with no encoding, leaves its column out of the row.
  if (!property.triggerEventName().empty()) {
    row.emplace("trigger_event_name", Value(property.triggerEventName()));
  }
  if (std::optional<Value> blob = eventBlob(property.triggeredEvent())) {
    row.emplace("triggered_event", std::move(*blob));
  }
  if (std::optional<Value> blob = eventBlob(property.timedOutEvent())) {
    row.emplace("timed_out_event", std::move(*blob));
  }
  if (std::optional<Value> blob = eventBlob(property.expiredEvent())) {
    row.emplace("expired_event", std::move(*blob));
  }
  // An upsert keyed on name, limited to kConditionalPropertiesLimit rows.
  return upsertDataType(row, kConditionalPropertiesTable, "name", Value(property.name()),
                        kConditionalPropertiesLimit, error);
}

std::optional<APMConditionalUserProperty> APMDatabase::conditionalUserPropertyWithName(
    std::string_view name, platform::Error* error) {
  // No row or a failed read gives nullopt. A row whose required columns do not convert gives
  // nullopt without an error, while an undecodable event sets one.
  std::optional<Row> row = firstRow(kConditionalPropertiesTable, "name", Value(name), error);
  if (!row) return std::nullopt;
  return conditionalPropertyFromRow(*row, error);
}

bool APMDatabase::deleteConditionalUserPropertyWithName(std::string_view name,
                                                        platform::Error* error) {
  if (!store_) return refuseWithoutStore(error, "Delete record failed. Database not open.");
  return store_->deleteRecordFromTableWithName(kConditionalPropertiesTable, "name", Value(name),
                                               error);
}

std::optional<std::vector<APMConditionalUserProperty>>
APMDatabase::conditionalUserPropertiesWithCondition(std::string_view condition,
                                                    const Value::Array& parameterValues,
                                                    platform::Error* error) {
  // The condition is spliced into the SQL text, and every value is bound through parameterValues;
  // the callers here pass fixed SQL with ? placeholders. An empty condition is refused with error
  // 1.
  if (condition.empty()) {
    APMSetError(error, 1, "Received empty condition for querying a conditional user property");
    return std::nullopt;
  }
  std::optional<std::vector<Row>> rows =
      selectRows("SELECT rowid, * FROM conditional_properties WHERE " + std::string(condition),
                 parameterValues, error);
  if (!rows) return std::nullopt;
  std::vector<APMConditionalUserProperty> properties;
  for (const Row& row : *rows) {
    std::optional<APMConditionalUserProperty> property = conditionalPropertyFromRow(row, error);
    // One row that fails conversion fails the whole list.
    if (!property) return std::nullopt;
    properties.push_back(std::move(*property));
  }
  return properties;
}

std::optional<bool> APMDatabase::hasConditionalUserProperties(platform::Error* error) {
  std::optional<APMSqliteStore::TableStamp> stamp =
      stampKeeping(kConditionalPropertiesTable, conditionalPropertiesRead_);
  // Answers from the kept bool while its stamp is current. A fresh answer is kept only when the
  // query succeeded and a stamp was available.
  if (conditionalPropertiesRead_) return conditionalPropertiesRead_->value;
  std::optional<bool> any =
      booleanForQuery("SELECT EXISTS (SELECT 1 FROM conditional_properties LIMIT 1)", {}, error);
  if (any && stamp) conditionalPropertiesRead_ = StampedRead<bool>{*stamp, *any};
  return any;
}

std::optional<std::vector<APMConditionalUserProperty>>
APMDatabase::timedOutConditionalUserPropertiesWithError(platform::Error* error) {
  // Selects properties not yet triggered and past their timeout. Example: created at 100 with
  // timeout 30, at time 140 the gap of 40 exceeds 30.
  return conditionalUserPropertiesWithCondition(
      "active=0 and abs(? - creation_timestamp) > trigger_timeout", {Value(nowSeconds())}, error);
}

std::optional<std::vector<APMConditionalUserProperty>>
APMDatabase::expiredConditionalUserPropertiesWithError(platform::Error* error) {
  // Selects triggered properties past their time to live, measured from the trigger time rather
  // than from creation.
  return conditionalUserPropertiesWithCondition(
      "active=1 and abs(? - triggered_timestamp) > time_to_live", {Value(nowSeconds())}, error);
}

std::optional<std::vector<APMConditionalUserProperty>>
APMDatabase::triggeredConditionalUserPropertiesWithEventName(std::string_view eventName,
                                                             platform::Error* error) {
  if (eventName.empty()) {
    APMSetError(error, 1,
                "Received nil/empty event name for querying triggered conditional user properties");
    return std::nullopt;
  }
  // Selects properties not yet triggered, waiting for this event, and still inside their timeout.
  // This is the inclusive counterpart of the timed-out test: at a gap of exactly 30 with timeout
  // 30 the property can still trigger.
  return conditionalUserPropertiesWithCondition(
      "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout",
      {Value(eventName), Value(nowSeconds())}, error);
}

std::optional<std::vector<APMConditionalUserProperty>>
APMDatabase::conditionalUserPropertiesWithPrefix(std::string_view prefix, std::string_view origin,
                                                 platform::Error* error) {
  std::vector<std::string> parts;
  Value::Array parameters;
  // The origin is matched whole through LIKE with its wildcards escaped, so it behaves as equality
  // apart from LIKE's case rules.
  if (!origin.empty()) {
    parts.emplace_back("origin LIKE ? ESCAPE '!'");
    parameters.emplace_back(likeLiteral(origin));
  }
  if (!prefix.empty()) {
    // Example: prefix "a_b" is bound as "a!_b", and the SQL appends '%', so it matches "a_bc" but
    // not "axbc".
    parts.emplace_back("name LIKE ? || '%' ESCAPE '!'");
    parameters.emplace_back(likeLiteral(prefix));
  }
  // With neither given, the condition is true for every row, since an empty condition would be
  // refused.
  std::string condition = parts.empty() ? "1 == 1" : absl::StrJoin(parts, " AND ");
  return conditionalUserPropertiesWithCondition(condition, parameters, error);
}

// --- Complex events ---

bool APMDatabase::updateComplexEventForAudienceEvaluationWithEventID(
    int64_t eventID, int64_t childEventCount, const std::shared_ptr<APMEvent>& mainEvent,
    platform::Error* error) {
  // A null main event, and an event whose encoding fails or is empty, are both refused with error
  // 1.
  if (!mainEvent) {
    APMSetError(error, 1, "Received nil main event");
    return false;
  }
  std::optional<Value> blob = eventBlob(mainEvent);
  if (!blob) {
    APMSetError(error, 1, "Cannot create the main event blob");
    return false;
  }
  // A plain insert, not an upsert keyed on event id.
  return insertDataType({{"main_event", std::move(*blob)},
                         {"event_id", Value(eventID)},
                         {"children_to_process", Value(childEventCount)}},
                        kMainEventParamsTable, error);
}

std::optional<std::pair<std::shared_ptr<APMEvent>, int64_t>>
APMDatabase::mainEventAndChildCountPairWithEventID(int64_t eventID, platform::Error* error) {
  // Only the first row for the event id is read; no row gives nullopt with no error set.
  std::optional<std::vector<Row>> rows = selectRows(
      "SELECT * FROM main_event_params WHERE event_id=? LIMIT 1", {Value(eventID)}, error);
  if (!rows || rows->empty()) return std::nullopt;
  const Row& row = rows->front();
  std::shared_ptr<APMEvent> mainEvent;
  // Decoding errors are discarded and replaced by one error 3, which also covers a missing or null
  // blob column.
  if (!eventFromColumn(row, "main_event", &mainEvent, nullptr) || !mainEvent) {
    APMSetError(error, 3, "Main event blob is nil in database");
    return std::nullopt;
  }
  auto count = row.find("children_to_process");
  // The child count must be numeric; it is returned as int64.
  if (count == row.end() || !count->second.isNumber()) {
    APMSetError(error, 3, "Complex event does not have children count in database");
    return std::nullopt;
  }
  return std::make_pair(std::move(mainEvent), *count->second.toInt64());
}

bool APMDatabase::deleteComplexEventForAudienceEvaluationWithEventID(int64_t eventID,
                                                                     platform::Error* error) {
  // Removes every row with this event id; without an open store it gives false and sets no error.
  return store_ && store_->deleteRecordsFromTableWithName(kMainEventParamsTable, "event_id=?",
                                                          {Value(eventID)}, error);
}
