// APMDatabase: the measurement library's one database, the SQLite file "duruzi-measurement.sql".
//
// It holds the raw events waiting to be bundled and the metadata they share, the queue of finished
// upload bundles, per-event counters, user properties, audience filters and results, conditional
// user properties, the main events of complex events, conversion values, and a one-row table of
// bookkeeping (bundle indexes, daily counters, the last server configuration).
//
// Opening runs the schema steps every time: missing tables are created, columns added by later
// versions are added to existing tables, and a column whose declared type changed gets its table
// rebuilt with every row kept. A file that is damaged, or whose schema cannot be brought up to
// date, is deleted (with its journal files) and the open fails; the owner then creates the database
// once more on a fresh file. A passing failure (busy, locked, no space) never deletes anything.
//
// The table operations are grouped by subject in measurement_database_*.cc. Every operation
// reports failure through its result (false or nullopt) and the error out-parameter, with the codes
// 1 (missing or empty argument), 2 (failed operation, full table) and 3 (a value that cannot be
// converted to or from its row).
//
// Another connection's lock (a program reading or writing the file) is waited for, up to
// kBusyTimeout on the runtime's clock, before an operation gives up as busy: every statement, from
// the open's integrity check and schema steps on.
//
// Concurrency: none of its own. The measurement controller calls it from its serial worker queue
// only (audience evaluation and conditional properties included).
#ifndef MEASUREMENT_STORAGE_MEASUREMENT_DATABASE_H_
#define MEASUREMENT_STORAGE_MEASUREMENT_DATABASE_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "measurement/foundation/app_metadata.h"
#include "measurement/foundation/conditional_user_property.h"
#include "measurement/foundation/config_limits.h"
#include "measurement/foundation/event.h"
#include "measurement/foundation/event_aggregates.h"
#include "measurement/foundation/user_attribute.h"
#include "measurement/foundation/value.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/storage/accepted_items.h"
#include "measurement/storage/daily_counts.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/raw_event_data.h"
#include "measurement/storage/sqlite_store.h"
#include "platform/dispatch/clock.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

class APMDatabase {
 public:
  using Row = APMSqliteStore::Row;
  template <typename T>
  using RowBuilder = std::function<std::optional<T>(const Row& row)>;

  static constexpr std::string_view kDatabaseName = "duruzi-measurement.sql";

  // Table names.
  static constexpr std::string_view kAppMetadataTable = "app_metadata";
  static constexpr std::string_view kRawEventsMetadataTable = "raw_events_metadata";
  static constexpr std::string_view kRawEventsTable = "raw_events";
  static constexpr std::string_view kEventsTable = "events";
  static constexpr std::string_view kEventsSnapshotTable = "events_snapshot";
  static constexpr std::string_view kUserAttributesTable = "user_attributes";
  static constexpr std::string_view kQueueTable = "queue";
  static constexpr std::string_view kEventFiltersTable = "event_filters";
  static constexpr std::string_view kPropertyFiltersTable = "property_filters";
  static constexpr std::string_view kAudienceFilterValuesTable = "audience_filter_values";
  static constexpr std::string_view kPurchaseTransactionsTable = "purchase_transactions";
  static constexpr std::string_view kSubscriptionsTable = "subscriptions";
  static constexpr std::string_view kConditionalPropertiesTable = "conditional_properties";
  static constexpr std::string_view kMainEventParamsTable = "main_event_params";
  static constexpr std::string_view kODMValuesTable = "odm_values";

  // Row limits of the capped writes.
  static constexpr int64_t kRawEventsMetadataLimit = 100000;
  static constexpr int64_t kUserAttributesLimit = 1000;
  static constexpr int64_t kConditionalPropertiesLimit = 1000;
  static constexpr int64_t kODMValuesLimit = 10;
  static constexpr int64_t kAppMetadataLimit = 1;
  static constexpr int64_t kNoLimit = -1;

  // How long an operation, the open's included, waits for another connection's lock before it
  // fails as busy: the store's wait (sqlite_store.h).
  static constexpr platform::Duration kBusyTimeout = APMSqliteStore::kBusyTimeout;

  // Where the database and its collaborators come from. Empty members take the process's own: the
  // limits in force (APMConfigLimits::current(), read at every use) and the runtime's clock.
  struct Environment {
    std::shared_ptr<const APMConfigLimits> limits;
    std::shared_ptr<platform::Clock> clock;
  };

  // The database `name` in the library's folder of the container's Application Support folder,
  // opened and brought up to date. Null, with the error, when that fails.
  static std::shared_ptr<APMDatabase> initWithDatabaseName(
      std::string_view name, std::shared_ptr<APMPersistedConfig> persistedConfig,
      platform::Error* error, Environment environment = {});
  // The same at an explicit path.
  static std::shared_ptr<APMDatabase> initWithDatabasePath(
      std::string_view path, std::shared_ptr<APMPersistedConfig> persistedConfig,
      platform::Error* error, Environment environment = {});
  APMDatabase(const APMDatabase&) = delete;
  APMDatabase& operator=(const APMDatabase&) = delete;

  // --- Opening, schema and reset ---
  // Opens the store at `path` and runs the schema steps; `context` names the occasion in logs
  // ("Init", "Reset").
  bool initializeDatabaseResourcesWithContext(std::string_view context, std::string_view path,
                                              platform::Error* error);
  // Creates or upgrades every table.
  bool ensureAllTables(platform::Error* error = nullptr);
  // Makes sure the bookkeeping row exists (in a transaction).
  bool initializeAppMetadata(platform::Error* error = nullptr);
  // Deletes the database file and opens an empty database in its place. When the file cannot be
  // deleted, its data stays and is opened again, and the reset fails; `deleted` (may be null) tells
  // whether the old data is gone (it is when only the new database could not be opened).
  bool reset(platform::Error* error, bool* deleted = nullptr);
  // Runs `block` in one exclusive transaction: committed when it returns true, rolled back
  // otherwise (message 12056). Transactions do not nest.
  bool performTransaction(const std::function<bool()>& block);
  // The same, except that inside a transaction `block` runs in a savepoint of it (see
  // APMSqliteStore::performTransactionOrSavepointWithError): a failure undoes the block alone,
  // and is counted and logged as a failed transaction.
  bool performTransactionOrSavepoint(const std::function<bool()>& block);
  // A transaction is open on the connection (the caller's own, when it runs inside one); a
  // batch between its members is not one.
  bool isInTransaction() const;
  // Runs `block` as a member of the open batch, or of a new one (`opened` then set): see
  // APMSqliteStore::performBatchedTransactionWithError. `done` runs once the batch has ended,
  // with whether it committed. A failed member is logged as performTransaction logs it.
  bool performBatchedTransaction(const std::function<bool()>& block,
                                 std::function<void(bool committed)> done, bool* opened);
  // Commits the open batch, if any: false when it did not commit (its members are told).
  bool commitBatch();
  // Begins a batch with no member yet when batching (APMSqliteStore::beginBatchIfFree): true
  // when it began one, whose commit the caller queues.
  bool beginBatchIfFree();
  // The items lost by the writes of every measurement database of the process so far, by kind:
  // each item a write carried (see Carrying) when it did not commit what it was given (a
  // transaction, a batch member or its batch's commit, a statement that wrote on its own, a
  // write refused without an open store; see APMSqliteStore::setLostItemObserver). A failed write
  // that carried none counts nothing. Safe on any thread: what was lost between two readings is
  // the difference.
  static APMLostItems lostItems();
  // Counts an item its writer lost without a failed write to carry it (the read that decides its
  // value failed before its transaction could hold it).
  static void noteItemLost(APMAcceptedItem item);
  // The item the writes begun while it lives carry (an event, a user property, ...), said by the
  // writer of an item the library accepted before it writes; the item carried before is carried
  // again when it ends. Writes begun inside a transaction, savepoint or batch member that carries
  // an item carry none of their own unless they say so too.
  class Carrying {
   public:
    Carrying(APMDatabase& database, APMAcceptedItem item);
    ~Carrying();
    Carrying(const Carrying&) = delete;
    Carrying& operator=(const Carrying&) = delete;

   private:
    APMDatabase& database_;
    std::shared_ptr<APMSqliteStore> store_;
    APMAcceptedItem before_;
    bool active_;
  };
  // A pass over stored data that is redone when it fails (a bundling pass): while it lives, the
  // writes made are a part of it and carry no item of their own, whatever they say (a Carrying
  // inside it changes nothing), so that a pass that fails and succeeds later counts nothing.
  class Pass {
   public:
    explicit Pass(APMDatabase& database) : database_(database) { ++database_.passes_; }
    ~Pass() { --database_.passes_; }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    APMDatabase& database_;
  };
  bool isInPass() const { return passes_ > 0; }
  // With batching off, each batched transaction commits as soon as its block has run, as a
  // transaction of its own would (for comparing the two; on unless turned off).
  void setBatchingEnabled(bool enabled) { batching_ = enabled; }
  // The batching of the databases opened from now on (tests that compare the two ways from the
  // first write of a start-up on).
  static void setBatchingEnabledForNewDatabasesForTesting(bool enabled);
  // Runs `reads`, which only read, against one state of the file (see
  // APMSqliteStore::performReadsTogether); without a store they simply run.
  void performReadsTogether(const std::function<void()>& reads);

  // The schema, for the schema test and for tools: each table's elementary columns, add-on columns
  // and changed column types.
  struct TableSchema {
    std::string name;
    APMSqliteStore::ColumnInfo elementary;
    APMSqliteStore::ColumnInfo addOns;
    APMSqliteStore::ModifyColumnInfo modified;
  };
  static const std::vector<TableSchema>& schema();

  // --- Generic row operations ---
  // Every row of `table` in rowid order, at most `limit` (-1: all), through `builder`; rows the
  // builder refuses are left out.
  template <typename T>
  std::optional<std::vector<T>> allDataTypesFromTableWithName(std::string_view table, int64_t limit,
                                                              platform::Error* error,
                                                              const RowBuilder<T>& builder);
  // The rows whose `column` equals `value`, through `builder`. Rows found of which the builder
  // takes none fail with "Failed to initialize data types from dictionaries".
  template <typename T>
  std::optional<std::vector<T>> dataTypesFromTableWithName(std::string_view table,
                                                           std::string_view column,
                                                           const platform::Value& value,
                                                           platform::Error* error,
                                                           const RowBuilder<T>& builder);
  bool insertDataType(const Row& row, std::string_view table, platform::Error* error);
  // Insert or replace, keyed by `column` = `value`: a new key is refused with "Failed to insert
  // data type. Table is full" once the table holds `tableLimit` rows (-1: no limit).
  bool upsertDataType(const Row& row, std::string_view table, std::string_view column,
                      const platform::Value& value, int64_t tableLimit, platform::Error* error);
  // Rewrites the row keyed by `column` = `value`; "Failed to update record. Item doesn't exist"
  // when there is none.
  bool updateDataType(const Row& row, std::string_view table, std::string_view column,
                      const platform::Value& value, platform::Error* error);

  // --- Bookkeeping row ---
  std::shared_ptr<APMAppMetadata> queryAppMetadata(platform::Error* error);
  bool updateAppMetadata(const std::shared_ptr<APMAppMetadata>& appMetadata,
                         platform::Error* error);

  // --- User properties ---
  // Insert or replace by name; a new name is refused once 1000 are stored.
  bool updateUserAttribute(const APMUserAttribute& attribute, platform::Error* error);
  // Nullopt (without an error) when there is none, or when the stored row no longer converts.
  std::optional<APMUserAttribute> userAttributeWithName(std::string_view name,
                                                        platform::Error* error);
  std::optional<bool> containsUserAttributeWithName(std::string_view name, platform::Error* error);
  std::optional<int64_t> userAttributeCountForOrigin(std::string_view origin,
                                                     platform::Error* error);
  // The number of properties whose name does not start with "_".
  std::optional<int64_t> publicUserAttributeCount(platform::Error* error);
  // Every property in insertion order (at most 1000). Without `includingInternal`, names starting
  // with "_", with a reserved prefix, or reserved for the library's own properties are left out.
  std::optional<std::vector<APMUserAttribute>> userAttributesIncludingInternal(
      bool includingInternal, platform::Error* error);
  // The "_ltv_" properties, most recently set first; nullopt when one of them does not convert.
  std::optional<std::vector<APMUserAttribute>> allLifetimeValueUserAttributes(
      platform::Error* error);
  bool deleteUserAttributeWithName(std::string_view name, platform::Error* error);

  // A value as it is written to a "value" column (string, double or int64), and back.
  static platform::Value columnValue(const APMValue& value);
  static std::optional<APMValue> valueFromColumn(const platform::Value& column);

  // --- Daily counts and the stored server configuration ---
  // Today's counters (the stored day when the row holds one, else today).
  std::optional<APMDailyCounts> dailyCounts(platform::Error* error);
  bool updateDailyCounts(const APMDailyCounts& dailyCounts, platform::Error* error);
  // Today's day number: floor((now - midnight offset) / 86400).
  int32_t currentDay();
  // Stores the configuration with now as its time. Refused without an app ID.
  bool updateRemoteConfig(const APMPBMeasurementConfig& config, platform::Error* error);
  bool updateRemoteConfigSuccessfulTimestamp(double seconds, platform::Error* error);
  // Nullopt without an error when nothing is stored; "Remote config data is corrupted" when the
  // stored bytes do not decode.
  std::optional<APMPBMeasurementConfig> queryMeasurementConfigWithError(platform::Error* error);
  std::optional<double> lastRemoteConfigUpdateTimestamp(platform::Error* error);

  // --- Reported transactions and subscriptions ---
  // True when new and stored; false when empty or already present; nullopt when the database
  // failed. Keeps the newest 1000 fingerprints.
  std::optional<bool> insertIfNotDuplicatePurchaseFingerprint(std::string_view fingerprint,
                                                              platform::Error* error);
  std::optional<bool> insertIfNotDuplicateSubscriptionID(std::string_view subscriptionID,
                                                         platform::Error* error);
  // Deletes all but the newest 1000 subscriptions; the number deleted.
  std::optional<int64_t> deleteSubscriptionsOverLimit(platform::Error* error);

  // --- Raw event metadata ---
  // Stores the metadata under its fingerprint unless a row with that fingerprint exists.
  bool insertIfNotExistsRawEventMetadata(const APMPBMeasurementBundle& metadata,
                                         platform::Error* error);
  // The same with the metadata already encoded and its fingerprint (metadataFingerprint()) taken.
  bool insertIfNotExistsEncodedRawEventMetadata(std::string_view encoded, int64_t fingerprint,
                                                platform::Error* error);
  // Nullopt without an error when there is no such row.
  std::optional<APMPBMeasurementBundle> queryRawEventsMetadataWithFingerprint(
      int64_t fingerprint, platform::Error* error);
  bool deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint, platform::Error* error);
  // Deletes the metadata that no raw event refers to.
  bool deleteUnusedRawEventsMetadata(platform::Error* error);
  // The fingerprint of stored metadata: the last 8 bytes of the MD5 of its encoding.
  static int64_t metadataFingerprint(std::string_view encodedMetadata);

  // --- Raw events ---
  // Stores the event (its message without the name, which has a column of its own). No cap here:
  // the caller trims first with deleteRawEventsOverAbsoluteLimit.
  bool insertRawEvent(const APMEvent& event, int64_t metadataFingerprint, bool isRealtime,
                      platform::Error* error);
  // Rewrites the stored row of `rawEventData` from its event.
  bool updateRawEvent(const APMRawEventData& rawEventData, platform::Error* error);
  // Every raw event in insertion order, at most the stored-events limit; rows that no longer
  // convert are left out.
  std::optional<std::vector<APMRawEventData>> allRawEventsWithError(platform::Error* error);
  // The columns of a "raw_events" row as stored: a column of another SQLite type (or an empty
  // blob) reads as absent. The texts point into the row as read and are valid only while it is.
  struct RawEventColumns {
    std::optional<int64_t> rowID;
    std::optional<std::string_view> name;        // text
    std::optional<double> timestamp;             // integer or real
    std::optional<int64_t> metadataFingerprint;  // integer
    std::optional<std::string_view> data;        // non-empty blob
  };
  // Sees each row in rowid order with the count of rows accepted before it; false ends the read.
  using RawEventFilter = std::function<bool(size_t index, const RawEventColumns& row)>;
  // The oldest (at most 1000) raw events of one metadata fingerprint that `filter` accepts, each
  // converted as it is read. Nullopt when rows came back but none converted.
  std::optional<std::vector<APMRawEventData>> rawEventsWithMetadataFingerprint(
      int64_t metadataFingerprint, platform::Error* error, const RawEventFilter& eventFilter);
  // A "raw_events" row (with its rowid) back to the event.
  std::optional<APMRawEventData> rawEventDataFromDictionary(const Row& row, platform::Error* error);
  std::optional<APMRawEventData> rawEventDataFromColumns(const RawEventColumns& row,
                                                         platform::Error* error);
  std::optional<bool> containsRawEventWithMetadataFingerprint(int64_t metadataFingerprint,
                                                              platform::Error* error);
  std::optional<bool> containsRealtimeRawEventsWithError(platform::Error* error);
  std::optional<bool> isRawEventsTableEmpty(platform::Error* error);
  // The latest raw event time in seconds; nullopt without an error for an empty table.
  std::optional<double> queryLatestRawEventTime(platform::Error* error);
  // The fingerprint of the oldest raw event (the next to bundle); nullopt without an error when
  // there is none.
  std::optional<int64_t> nextMetadataFingerprintToProcess(platform::Error* error);
  // The distinct names of the events the next bundle is made from (the oldest raw events of the
  // oldest one's metadata fingerprint, as many as a bundle reads), at most `limit` of them.
  std::optional<std::vector<std::string>> nextRawEventNames(size_t limit, platform::Error* error);
  bool deleteRawEventsWithMaxRowID(int64_t rowID, platform::Error* error);
  // Keeps the newest (limit - 1) raw events, so that the next insert stays within the limit; the
  // number deleted.
  std::optional<int64_t> deleteRawEventsOverAbsoluteLimit(platform::Error* error);

  // --- Event counters ---
  bool updateEventAggregates(const APMEventAggregates& aggregates, platform::Error* error);
  std::shared_ptr<APMEventAggregates> eventAggregatesWithName(std::string_view name,
                                                              platform::Error* error);
  // Whether `name` has a counters row that eventAggregatesWithName() would return; nullopt, with
  // the error, when the database failed.
  std::optional<bool> hasEventAggregatesWithName(std::string_view name, platform::Error* error);
  // The same from the snapshot table; null (without an error) when there is no snapshot.
  std::shared_ptr<APMEventAggregates> eventAggregatesSnapshotWithName(std::string_view name,
                                                                      platform::Error* error);
  std::optional<std::vector<std::shared_ptr<APMEventAggregates>>> allEventAggregates(
      platform::Error* error);
  // The number of counters whose name does not start with "_".
  std::optional<int64_t> publicEventCount(platform::Error* error);
  bool clearCurrentSessionCounts(platform::Error* error);
  bool deleteAllEventAggregates(platform::Error* error);
  bool deleteAllEventAggregatesInSnapshot(platform::Error* error);
  // Copies every counter into a fresh "events_snapshot" table.
  bool createEventsSnapshotTable(platform::Error* error);
  // Puts the snapshot's counters back (keeping a first open counted since the snapshot) and empties
  // the snapshot. Nothing happens without a snapshot.
  bool restoreFromEventsSnapshotTable(platform::Error* error);

  // --- Bundle queue ---
  // A queued bundle and its row ID.
  using QueuedBundle = std::pair<APMPBMeasurementBundle, int64_t>;
  static constexpr int64_t kUndecodableBundlesDeletedCode = 12059;
  // What a write leaves until the caller's transaction commits: it is handed over as an action
  // to run after the commit (and to drop with a rollback). Without one it is done at once.
  using AfterCommit = std::function<void(std::function<void()>)>;
  // Stores the bundle gzip-compressed (after deleting stale data when that is due).
  bool insertBundle(const APMPBMeasurementBundle& bundle, bool isRealtime, platform::Error* error);
  // The same for a bundle whose event messages come already encoded: `encodedEvents` holds entries
  // of the bundle's repeated event field (tag and length included) and goes where the field's
  // entries go in the bundle's encoding (after its field 1), so the stored bytes are those of the
  // bundle with those events set. The bundle's own event field should be empty.
  // The rest of the bundle is written into `encodedEvents`' own buffer (room reserved there
  // saves copying the events again).
  // The stored time of the last stale-data deletion goes through `afterCommit` when given.
  bool insertBundle(const APMPBMeasurementBundle& bundle, std::string encodedEvents,
                    bool isRealtime, platform::Error* error,
                    const AfterCommit& afterCommit = nullptr);
  // The oldest bundles, at most `countLimit`, while their uncompressed sizes add up to at most
  // `sizeLimit` bytes (the first one is taken whatever its size). Rows among them that no longer
  // decode are deleted, with a data-loss line (kUndecodableBundlesDeletedCode).
  std::optional<std::vector<QueuedBundle>> queryBundlesWithCountLimit(int64_t countLimit,
                                                                      int64_t sizeLimit,
                                                                      platform::Error* error);
  std::optional<std::vector<QueuedBundle>> queryBundlesWithRowIDs(
      const std::vector<int64_t>& rowIDs, platform::Error* error);
  // A queued bundle as the upload sends it: its fields decoded, except the events, which stay the
  // entries of the bundle's repeated event field as stored (tag and length included, in their
  // order). The events of an upload are neither decoded nor encoded again on their way out.
  struct EncodedQueuedBundle {
    APMPBMeasurementBundle fields;  // the bundle without its events
    std::string events;
    int64_t rowID = 0;
  };
  // What queryBundlesWithCountLimit() takes, in this form; each event entry's own fields are
  // checked to be well formed (a row whose events are not is taken for undecodable).
  std::optional<std::vector<EncodedQueuedBundle>> queryEncodedBundlesWithCountLimit(
      int64_t countLimit, int64_t sizeLimit, platform::Error* error);
  // The encoding of `fields` with `events` (entries of the repeated event field) where the
  // field's entries go: after the leading field-1 entries. For fields without events of their own
  // this is the encoding of the bundle with those events set. Nullopt when encoding fails.
  static std::optional<std::string> encodeBundleWithEvents(const APMPBMeasurementBundle& fields,
                                                           std::string_view events);
  // Whether one of the event entries carries exactly `name` as its name.
  static bool encodedEventsHaveName(std::string_view events, std::string_view name);
  // Counts a failed upload; counts stop at 2147483647 (message 12054).
  bool incrementRetryCounterForBundlesWithIDs(const std::vector<int64_t>& rowIDs,
                                              platform::Error* error);
  bool deleteBundlesWithRowIDs(const std::vector<int64_t>& rowIDs, platform::Error* error);
  bool deleteStaleBundlesOlderThanMaxAge(double maxAgeSeconds, platform::Error* error);
  bool deleteStaleRawEventsDataOlderThanMaxAge(double maxAgeSeconds, platform::Error* error);
  // Deletes raw events and bundles older than the maximum queue time, at most once per deletion
  // interval: true when it ran, false when it was not due, nullopt when it failed. The time of
  // the deletion is stored through `afterCommit` when given (a deletion rolled back with the
  // caller's transaction is due again), else at once.
  std::optional<bool> maybeDeleteStaleData(platform::Error* error,
                                           const AfterCommit& afterCommit = nullptr);
  std::optional<bool> isQueuedBundleTableEmpty(platform::Error* error);
  std::optional<bool> containsRealtimeBundlesWithError(platform::Error* error);
  // The latest bundle end time in seconds; nullopt without an error for an empty queue.
  std::optional<double> queryLatestBundleTime(platform::Error* error);

  // --- Audience filters and results ---
  bool updateEventFilters(const std::vector<APMEventFilter>& filters, platform::Error* error);
  std::optional<std::vector<APMEventFilter>> eventFiltersForEventName(std::string_view eventName,
                                                                      platform::Error* error);
  // Some of the filters of one name: those stored after row `afterRowID`, in row order, read
  // where SQLite holds them (no row map); `more` is asked before each row, and false ends the read
  // there. What was read, the row id of the last row read, and whether every row of the name after
  // `afterRowID` was read.
  template <typename Filter>
  struct FilterRows {
    std::vector<Filter> filters;
    int64_t lastRowID = 0;
    bool complete = false;
  };
  std::optional<FilterRows<APMEventFilter>> eventFiltersForEventName(
      std::string_view eventName, int64_t afterRowID, const std::function<bool()>& more,
      platform::Error* error);
  std::optional<FilterRows<APMPropertyFilter>> propertyFiltersForPropertyName(
      std::string_view propertyName, int64_t afterRowID, const std::function<bool()>& more,
      platform::Error* error);
  bool deleteEventFilters(const std::vector<APMEventFilter>& filters, platform::Error* error);
  bool updateFilterResults(const std::vector<APMFilterResult>& results, platform::Error* error);
  // Nullopt without an error when the audience has no stored result.
  std::optional<APMFilterResult> filterResultForAudienceID(int32_t audienceID,
                                                           platform::Error* error);
  std::optional<std::map<int32_t, APMFilterResult>> allFilterResults(platform::Error* error);
  bool deleteFilterResults(const std::vector<APMFilterResult>& results, platform::Error* error);
  bool updatePropertyFilters(const std::vector<APMPropertyFilter>& filters, platform::Error* error);
  std::optional<std::vector<APMPropertyFilter>> propertyFiltersForPropertyName(
      std::string_view propertyName, platform::Error* error);
  bool deletePropertyFilters(const std::vector<APMPropertyFilter>& filters, platform::Error* error);
  bool deleteAllEventFilters(platform::Error* error);
  bool deleteAllPropertyFilters(platform::Error* error);
  std::optional<std::vector<int32_t>> allAudienceIDs(platform::Error* error);
  // Audience ID to the IDs of its session-scoped filters.
  std::optional<std::map<int32_t, std::vector<int32_t>>> allSessionScopedFilters(
      platform::Error* error);

  // Filters on their way in, while a configuration arrives in steps. Each arrival takes a
  // generation of its own when it begins (beginFilterArrival(), which also drops what a stopped
  // arrival staged); its steps and its switch check it (checkFilterArrival()) and fail once another
  // arrival has begun, or one has been switched in, since (endFilterArrival(), in the switch's
  // transaction). An arrival holding more rows than it keeps stages them in tables of their own
  // made as the stored ones are (each step commits what it staged), which then take the stored
  // tables' places, so that the switch costs what the tables' pages do, not their rows; a smaller
  // one writes its rows straight into the stored tables at the switch. A staged or stored filter is
  // refused as a stored one would be.
  std::optional<int64_t> beginFilterArrival(platform::Error* error);
  bool checkFilterArrival(int64_t generation, platform::Error* error);
  bool endFilterArrival(int64_t generation, platform::Error* error);
  bool beginStagingFilters(int64_t generation, platform::Error* error);
  bool stageEventFilter(const APMEventFilter& filter, platform::Error* error);
  bool stagePropertyFilter(const APMPropertyFilter& filter, platform::Error* error);
  bool storeEventFilterRow(const APMEventFilter& filter, platform::Error* error);
  bool storePropertyFilterRow(const APMPropertyFilter& filter, platform::Error* error);
  // The stored table dropped and the staged one renamed in its place (in the caller's
  // transaction).
  bool replaceEventFiltersWithStaged(platform::Error* error);
  bool replacePropertyFiltersWithStaged(platform::Error* error);
  // Drops the staging tables of the arrival `generation` when it is still the one in progress;
  // what they hold is of no use after a failure.
  void endStagingFilters(int64_t generation);

  // --- Conditional user properties ---
  // Insert or replace by name; a new name is refused once 1000 are stored.
  bool updateConditionalUserProperty(const APMConditionalUserProperty& property,
                                     platform::Error* error);
  std::optional<APMConditionalUserProperty> conditionalUserPropertyWithName(std::string_view name,
                                                                            platform::Error* error);
  bool deleteConditionalUserPropertyWithName(std::string_view name, platform::Error* error);
  // The properties matching `condition` (SQL of the library, values bound); nullopt when one of
  // them does not convert.
  std::optional<std::vector<APMConditionalUserProperty>> conditionalUserPropertiesWithCondition(
      std::string_view condition, const platform::Value::Array& parameterValues,
      platform::Error* error);
  // Waiting for their trigger for longer than their trigger timeout.
  std::optional<std::vector<APMConditionalUserProperty>> timedOutConditionalUserPropertiesWithError(
      platform::Error* error);
  // Active for longer than their time to live.
  std::optional<std::vector<APMConditionalUserProperty>> expiredConditionalUserPropertiesWithError(
      platform::Error* error);
  // Waiting for `eventName`, within their trigger timeout.
  std::optional<std::vector<APMConditionalUserProperty>>
  triggeredConditionalUserPropertiesWithEventName(std::string_view eventName,
                                                  platform::Error* error);
  // Whether any conditional user property is stored; nullopt, with the error, when the database
  // failed.
  std::optional<bool> hasConditionalUserProperties(platform::Error* error);
  // Names starting with `prefix` and origins equal to `origin` (each only when non-empty; letter
  // case ignored as LIKE does). "%", "_" in them are taken literally.
  std::optional<std::vector<APMConditionalUserProperty>> conditionalUserPropertiesWithPrefix(
      std::string_view prefix, std::string_view origin, platform::Error* error);

  // --- Complex events ---
  bool updateComplexEventForAudienceEvaluationWithEventID(
      int64_t eventID, int64_t childEventCount, const std::shared_ptr<APMEvent>& mainEvent,
      platform::Error* error);
  // The main event and the number of children still expected; nullopt without an error when there
  // is none.
  std::optional<std::pair<std::shared_ptr<APMEvent>, int64_t>>
  mainEventAndChildCountPairWithEventID(int64_t eventID, platform::Error* error);
  bool deleteComplexEventForAudienceEvaluationWithEventID(int64_t eventID, platform::Error* error);

  // --- Conversion values ---
  bool updateODMValue(std::string_view value, std::string_view name, double setTimestamp,
                      platform::Error* error);
  // The row (rowid, name, set_timestamp, value), or nullopt.
  std::optional<Row> ODMValueWithName(std::string_view name, platform::Error* error);
  bool deleteODMValueWithName(std::string_view name, platform::Error* error);

  const std::shared_ptr<APMSqliteStore>& store() const { return store_; }
  const std::shared_ptr<APMPersistedConfig>& persistedConfig() const { return persistedConfig_; }
  const std::string& databasePath() const { return databasePath_; }

 private:
  APMDatabase(std::string path, std::shared_ptr<APMPersistedConfig> persistedConfig,
              Environment environment);

  std::shared_ptr<const APMConfigLimits> limits() const;
  double nowSeconds() const;
  // The store's number result as a boolean (EXISTS queries).
  std::optional<bool> booleanForQuery(std::string_view query,
                                      const platform::Value::Array& parameters,
                                      platform::Error* error);
  std::optional<double> doubleForQuery(std::string_view query, platform::Error* error);
  // `doubleForQuery`, its answer kept in `*kept` (when given) once the question was answered: a
  // value, or none without an error; a kept answer is returned without asking.
  std::optional<double> keptDoubleForQuery(std::optional<std::optional<double>>* kept,
                                           std::string_view query, platform::Error* error);
  // The same for a yes-or-no answer kept in a summary.
  std::optional<bool> keptBooleanForQuery(std::optional<bool>* kept, std::string_view query,
                                          const platform::Value::Array& parameters,
                                          platform::Error* error);
  std::optional<int64_t> countForQuery(std::string_view query, platform::Error* error);
  // Runs `block` in a transaction of its own unless one is open already (then as part of it).
  // The block reports its own failure through the error it is given.
  bool runAtomically(const std::function<bool(platform::Error*)>& block, platform::Error* error);
  // A write refused for want of a store: counted as a failed transaction, `error` set; false.
  bool refuseWithoutStore(platform::Error* error, std::string_view description);
  bool dropStagingTables(platform::Error* error);
  // The first row with `column` = `value` of `table` (nullopt, without error, when none).
  std::optional<Row> firstRow(std::string_view table, std::string_view column,
                              const platform::Value& value, platform::Error* error);
  std::optional<std::vector<Row>> selectRows(std::string_view query,
                                             const platform::Value::Array& parameters,
                                             platform::Error* error);

  // What the upload schedule asks of the raw events after every stored event, kept instead of
  // scanning the table each time: valid while the table's stamp is the one taken with it, and
  // carried along by insertRawEvent(). A part not known yet is read when first asked.
  struct RawEventsSummary {
    APMSqliteStore::TableStamp stamp;
    std::optional<bool> empty;
    std::optional<std::optional<double>> latestTimestamp;  // nullopt inside: no raw event
    std::optional<bool> hasRealtime;
    // The smallest and largest row IDs (nullopt inside: no raw event). The span bounds the number
    // of rows, which is all the trim asks; an insert widens it to the new row's ID.
    std::optional<std::optional<std::pair<int64_t, int64_t>>> rowIDRange;
  };
  // The summary as of now (forgotten first when the table may have changed); null when the
  // table's stamp cannot be read.
  RawEventsSummary* currentRawEventsSummary();

  // Reads of tables that seldom change between events, kept while the table's stamp is the one
  // taken before the read: the user properties, the on-device measurement values by name, which
  // event names have a counters row, and whether any conditional user property is stored.
  template <typename T>
  struct StampedRead {
    APMSqliteStore::TableStamp stamp;
    T value;
  };
  struct UserAttributesRead {
    std::vector<APMUserAttribute> attributes;  // the rows that convert, in row order
    // Every row converted and fewer than the limit are stored: the list answers for the table.
    bool complete = false;
  };
  // The stamp of `table` now, with `read` forgotten unless it was taken at this stamp; nullopt
  // (and `read` forgotten) when the stamp cannot be read: nothing may be kept then.
  template <typename T>
  std::optional<APMSqliteStore::TableStamp> stampKeeping(std::string_view table,
                                                         std::optional<StampedRead<T>>& read);
  // The user properties as stored now (read when the kept ones may be out of date); null, with
  // the error, when the database failed.
  const UserAttributesRead* currentUserAttributes(platform::Error* error);
  // A kept list that answers for the table now, without reading it; else null.
  const UserAttributesRead* completeUserAttributesIfKept();

  std::optional<StampedRead<UserAttributesRead>> userAttributesRead_;
  UserAttributesRead transientUserAttributes_;  // a read that could not be stamped
  std::optional<StampedRead<std::map<std::string, std::optional<Row>, std::less<>>>> odmValuesRead_;
  std::optional<StampedRead<std::map<std::string, bool, std::less<>>>> eventAggregatesRead_;
  std::optional<StampedRead<bool>> conditionalPropertiesRead_;
  std::optional<StampedRead<int64_t>> storedMetadataFingerprint_;
  // The app row's daily counters as stored (day, conversions, events, public events, error events,
  // real-time conversions, real-time "_dcu" events; nullopt: not a number), read once and then
  // kept from the update that wrote them.
  using DailyCountColumns = std::array<std::optional<int32_t>, 7>;
  std::optional<StampedRead<DailyCountColumns>> dailyCountsRead_;
  // What the upload schedule asks of the queued bundles; a part not known yet is read when asked.
  struct QueueSummary {
    std::optional<bool> empty;
    std::optional<std::optional<double>> latestBundleTime;  // nullopt inside: no bundle
    std::optional<bool> hasRealtime;
  };
  std::optional<StampedRead<QueueSummary>> queueSummary_;
  // The bundle queued last, as stored (gzip'd) and as it was before compression. A queue row
  // whose stored bytes are exactly `compressed` inflates to `inflated`, so the upload that reads
  // the bundle just made back is spared inflating it. Given up when read, and replaced by the
  // next bundle: at most one bundle's bytes are held.
  struct LastQueuedBundle {
    std::string compressed;
    std::string inflated;
  };
  std::optional<LastQueuedBundle> lastQueuedBundle_;
  // The inflated bytes of a queue row's stored `data`; an error text when they do not inflate.
  absl::StatusOr<std::string> inflatedQueueData(std::string_view compressed);
  // The kept summary at the queue's stamp now (an empty one when it may have changed); null when
  // the stamp cannot be read.
  QueueSummary* currentQueueSummary();

  std::shared_ptr<APMSqliteStore> store_;
  // What the writes begun now carry (see Carrying): given to each store as it is opened.
  APMAcceptedItem carried_ = APMAcceptedItem::kNone;
  int passes_ = 0;  // open Pass scopes
  bool batching_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  const std::string databasePath_;
  const Environment environment_;
  std::optional<RawEventsSummary> rawEventsSummary_;
};

// --- Template definitions ---

void APMDatabaseSetError(platform::Error* error, int64_t code, std::string_view description);

template <typename T>
std::optional<std::vector<T>> APMDatabase::allDataTypesFromTableWithName(
    std::string_view table, int64_t limit, platform::Error* error, const RowBuilder<T>& builder) {
  if (!builder) {
    APMDatabaseSetError(error, 1, "Received nil block to get all data types");
    return std::nullopt;
  }
  std::optional<std::vector<Row>> rows = selectRows(
      std::string("SELECT rowid, * FROM ") + std::string(table) + " ORDER BY rowid LIMIT ?",
      {platform::Value(limit)}, error);
  if (!rows) return std::nullopt;
  std::vector<T> result;
  for (const Row& row : *rows) {
    if (std::optional<T> item = builder(row)) result.push_back(std::move(*item));
  }
  return result;
}

template <typename T>
std::optional<APMSqliteStore::TableStamp> APMDatabase::stampKeeping(
    std::string_view table, std::optional<StampedRead<T>>& read) {
  std::optional<APMSqliteStore::TableStamp> stamp =
      store_ ? store_->stampOfTable(table) : std::nullopt;
  if (!stamp || (read && !(read->stamp == *stamp))) read.reset();
  return stamp;
}

template <typename T>
std::optional<std::vector<T>> APMDatabase::dataTypesFromTableWithName(
    std::string_view table, std::string_view column, const platform::Value& value,
    platform::Error* error, const RowBuilder<T>& builder) {
  if (table.empty()) {
    APMDatabaseSetError(error, 1, "Received empty table name to create data type from table");
    return std::nullopt;
  }
  if (column.empty()) {
    APMDatabaseSetError(error, 1, "Received empty column name to create data type from table");
    return std::nullopt;
  }
  if (!builder) {
    APMDatabaseSetError(error, 2, "Received nil block to create data type from table");
    return std::nullopt;
  }
  std::optional<std::vector<Row>> rows =
      selectRows(std::string("SELECT rowid, * FROM ") + std::string(table) + " WHERE " +
                     std::string(column) + " = ?",
                 {value}, error);
  if (!rows) return std::nullopt;
  std::vector<T> result;
  for (const Row& row : *rows) {
    if (std::optional<T> item = builder(row)) result.push_back(std::move(*item));
  }
  if (!rows->empty() && result.empty()) {
    APMDatabaseSetError(error, 2, "Failed to initialize data types from dictionaries");
    return std::nullopt;
  }
  return result;
}

#endif  // MEASUREMENT_STORAGE_MEASUREMENT_DATABASE_H_
