// The measurement database's raw events: logged events waiting to be bundled.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "measurement/foundation/event_wire.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/stored_event_parameters.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/storage_errors.h"
#include "message_runtime/message_runtime.h"
#include "message_runtime/message_schema.h"
#include "message_runtime/wire_reader.h"

namespace {

using platform::Value;

constexpr int64_t kRawEventsPerFingerprint = 1000;

// The event message as stored: the name has a column of its own. Written straight from the event
// where it has a shape the writer handles, else built as a message.
std::optional<std::string> encodedEventWithoutName(const APMEvent& event) {
  std::string bytes;
  APMEventWireWriter::Options options;
  options.withName = false;
  if (APMEventWireWriter().append(event, options, &bytes)) return bytes;
  APMPBEvent proto = event.protoEvent();
  APMPBMessageClearField(proto, APMPBEvent::kName);
  return proto.protoBuffer();
}

const Value* column(const APMDatabase::Row& row, std::string_view name) {
  auto it = row.find(name);
  if (it == row.end() || it->second.isNull()) return nullptr;
  return &it->second;
}

// A stored event message is read in place, straight from the row's bytes, into the event's
// parameters: the message runtime's records and copies are not needed for a message of this one
// shape, which the database wrote itself. The wire rules are nanopb's, as the runtime applies them
// (a zero key, a known field with another wire type or nesting deeper than the runtime's limit do
// not decode; unknown fields are skipped; a repeated text field keeps its first value, a repeated
// number its last), so a row decodes here exactly when it decodes through the runtime.

// Event and parameter field numbers (the .proto's).
constexpr uint32_t kEventParams = 1;
constexpr uint32_t kEventName = 2;
constexpr uint32_t kEventTimestampMillis = 3;
constexpr uint32_t kEventPreviousTimestampMillis = 4;
constexpr uint32_t kEventField5 = 5;
constexpr uint32_t kEventEltMillis = 6;
constexpr uint32_t kEventField7 = 7;
constexpr uint32_t kParamName = 1;
constexpr uint32_t kParamStringValue = 2;
constexpr uint32_t kParamIntValue = 3;
constexpr uint32_t kParamFloatValue = 4;
constexpr uint32_t kParamDoubleValue = 5;
constexpr uint32_t kParamParamValue = 6;

// One parameter message, its texts pointing into the row's bytes.
struct StoredParam {
  std::optional<std::string_view> name;
  std::optional<std::string_view> text;
  std::optional<int64_t> integer;
  std::optional<double> real;
  std::vector<StoredParam> children;
};

using measurement_messages::ReadWireField;
using measurement_messages::WireField;

// A text field: its first occurrence counts; later ones are skipped.
bool readText(const WireField& field, std::optional<std::string_view>* text) {
  if (field.wireType != PB_WT_STRING) return false;
  if (text->has_value()) return true;
  if (field.value.size() > kAPMPBMaxStringFieldSize) return false;
  *text = field.value;
  return true;
}

bool readInteger(const WireField& field, std::optional<int64_t>* value) {
  if (field.wireType != PB_WT_VARINT) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(field.value.data());
  uint64_t raw = 0;
  if (measurement_messages::ReadVarint64(p, p + field.value.size(), &raw) != nullptr) return false;
  *value = static_cast<int64_t>(raw);
  return true;
}

bool readParam(std::string_view bytes, int depth, StoredParam* param) {
  if (depth > measurement_messages::kMaxMessageNestingDepth) return false;
  WireField field;
  while (!bytes.empty()) {
    if (!ReadWireField(&bytes, &field) || field.tag == 0) return false;
    bool ok = true;
    switch (field.tag) {
      case kParamName:
        ok = readText(field, &param->name);
        break;
      case kParamStringValue:
        ok = readText(field, &param->text);
        break;
      case kParamIntValue:
        ok = readInteger(field, &param->integer);
        break;
      case kParamFloatValue:
        ok = field.wireType == PB_WT_32BIT;
        break;
      case kParamDoubleValue:
        ok = field.wireType == PB_WT_64BIT;
        if (ok) param->real = measurement_messages::WireDouble(field.value);
        break;
      case kParamParamValue:
        ok = field.wireType == PB_WT_STRING &&
             readParam(field.value, depth + 1, &param->children.emplace_back());
        break;
      default:
        break;  // read past already
    }
    if (!ok) return false;
  }
  return true;
}

bool readEvent(std::string_view bytes, std::vector<StoredParam>* params,
               int64_t* previousTimestampMillis) {
  std::optional<std::string_view> name;
  std::optional<int64_t> previous;
  WireField field;
  while (!bytes.empty()) {
    if (!ReadWireField(&bytes, &field) || field.tag == 0) return false;
    bool ok = true;
    std::optional<int64_t> ignored;
    switch (field.tag) {
      case kEventParams:
        ok = field.wireType == PB_WT_STRING && readParam(field.value, 1, &params->emplace_back());
        break;
      case kEventName:
        ok = readText(field, &name);
        break;
      case kEventPreviousTimestampMillis:
        ok = readInteger(field, &previous);
        break;
      case kEventTimestampMillis:
      case kEventField5:
      case kEventEltMillis:
      case kEventField7:
        ok = readInteger(field, &ignored);
        break;
      default:
        break;  // read past already
    }
    if (!ok) return false;
  }
  *previousTimestampMillis = previous.value_or(0);
  return true;
}

// One item of an array parameter (or one field of an item): the map of its fields.
std::optional<Value::Dictionary> convertNestedParam(const StoredParam& param) {
  const std::string name(param.name.value_or(""));
  if (param.text) return Value::Dictionary{{name, Value(std::string(*param.text))}};
  if (param.integer) return Value::Dictionary{{name, Value(*param.integer)}};
  if (param.real) return Value::Dictionary{{name, Value(*param.real)}};
  if (param.children.empty()) return std::nullopt;
  Value::Dictionary fields;
  for (const StoredParam& child : param.children) {
    std::optional<Value::Dictionary> converted = convertNestedParam(child);
    if (converted && !converted->empty() && child.name &&
        converted->begin()->first == *child.name) {
      fields.insert_or_assign(std::string(*child.name), converted->begin()->second);
    }
  }
  return fields;
}

// A top-level parameter: its value (an array of item maps for an array parameter); nullopt, with
// `error` set, when it has none.
std::optional<APMValue> convertParam(const StoredParam& param, platform::Error* error) {
  if (param.text) return APMValue(std::string(*param.text));
  if (param.integer) return APMValue(*param.integer);
  if (param.real) return APMValue(*param.real);
  if (param.children.empty()) {
    APMSetError(error, 2, "Failed to parse invalid event params data");
    return std::nullopt;
  }
  Value::Array elements;
  for (const StoredParam& item : param.children) {
    if (std::optional<Value::Dictionary> fields = convertNestedParam(item)) {
      elements.emplace_back(std::move(*fields));
    }
  }
  return APMValue(std::move(elements));
}

// A stored event message read the full way into an event: nullopt, with `error` set, when the
// message does not decode; nullptr when it makes no valid event.
std::optional<std::shared_ptr<APMEvent>> decodedStoredEvent(std::string_view data,
                                                            std::string_view name, double timestamp,
                                                            platform::Error* error) {
  // The row's parameters as read; the vector is kept between rows (of this thread), so that
  // reading a row allocates nothing for it.
  static thread_local std::vector<StoredParam> params;
  params.clear();
  int64_t previousTimestampMillis = 0;
  if (!readEvent(data, &params, &previousTimestampMillis)) {
    APMSetError(error, 3, "Failed to parse event from data");
    return std::nullopt;
  }
  std::string origin;
  APMParameters parameters;
  for (const StoredParam& param : params) {
    if (param.name == "_o") {
      if (!param.text) {
        APMSetError(error, 2,
                    "Cannot create an event from database. Origin parameter is not a string");
        return std::nullopt;
      }
      origin = *param.text;
      continue;
    }
    std::optional<APMValue> value;
    if (param.name) value = convertParam(param, nullptr);
    if (!value) {
      APMSetError(error, 2, "Failed to parse event params from data");
      return std::nullopt;
    }
    // Stored in name order, so each goes in at the end (the hint); a name out of order or
    // repeated is placed as without it.
    parameters.insert_or_assign(parameters.end(), std::string(*param.name), std::move(*value));
  }
  if (origin.empty()) {
    APMSetError(error, 2, "Cannot create an event from database. Missing origin parameter");
    return std::nullopt;
  }
  return APMEvent::initWithOrigin(origin, false, name, timestamp, previousTimestampMillis / 1000.0,
                                  std::move(parameters));
}

}  // namespace

bool APMDatabase::insertRawEvent(const APMEvent& event, int64_t metadataFingerprint,
                                 bool isRealtime, platform::Error* error) {
  std::optional<std::string> data = encodedEventWithoutName(event);
  if (!data) {
    APMSetError(error, 3, "Received empty raw event data for getting dictionary representation");
    return false;
  }
  // The summary the schedule reads is carried over the insert only when it was current before.
  RawEventsSummary* summary = currentRawEventsSummary();
  std::optional<RawEventsSummary> before;
  if (summary != nullptr) before = *summary;
  rawEventsSummary_.reset();
  if (!store_) return refuseWithoutStore(error, "Upsert record failed. Database not open.");
  // The library's most frequent write: one kept statement, the columns in the order the generic
  // upsert of the same row writes them.
  const bool inserted =
      store_
          ->runKeptWrite(
              "INSERT OR REPLACE INTO raw_events (data, is_realtime, "
              "metadata_fingerprint, name, timestamp) VALUES (?, ?, ?, ?, ?);",
              {Value(Value::Data(data->begin(), data->end())), Value(isRealtime ? 1 : 0),
               Value(metadataFingerprint), Value(event.name()), Value(event.timestamp())},
              error)
          .has_value();
  const std::optional<APMSqliteStore::TableStamp> read =
      store_ ? store_->stampOfTable(kRawEventsTable) : std::nullopt;
  if (!inserted || !before || !read) return inserted;
  // A plain value from here on: GCC's flow analysis cannot follow the optional's engaged flag
  // through the summary's move below and calls its stamp maybe uninitialised.
  const APMSqliteStore::TableStamp after = read.value_or(APMSqliteStore::TableStamp{});
  // Exactly this one row of the table changed since the summary was current.
  APMSqliteStore::TableStamp expected = before->stamp;
  ++expected.tableChanges;
  if (!(after == expected)) return inserted;
  before->stamp = after;
  before->empty = false;
  if (before->latestTimestamp) {
    const std::optional<double>& latest = *before->latestTimestamp;
    before->latestTimestamp =
        std::optional<double>(latest && *latest >= event.timestamp() ? *latest : event.timestamp());
  }
  if (isRealtime) before->hasRealtime = true;
  if (before->rowIDRange) {
    const int64_t rowID = sqlite3_last_insert_rowid(store_->sqliteHandle());
    const std::optional<std::pair<int64_t, int64_t>>& range = *before->rowIDRange;
    before->rowIDRange = std::optional<std::pair<int64_t, int64_t>>(
        range ? std::pair<int64_t, int64_t>(std::min(range->first, rowID),
                                            std::max(range->second, rowID))
              : std::pair<int64_t, int64_t>(rowID, rowID));
  }
  rawEventsSummary_ = std::move(before);
  return inserted;
}

APMDatabase::RawEventsSummary* APMDatabase::currentRawEventsSummary() {
  std::optional<APMSqliteStore::TableStamp> stamp =
      store_ ? store_->stampOfTable(kRawEventsTable) : std::nullopt;
  if (!stamp) {
    rawEventsSummary_.reset();
    return nullptr;
  }
  if (!rawEventsSummary_ || !(rawEventsSummary_->stamp == *stamp)) {
    rawEventsSummary_.emplace();
    rawEventsSummary_->stamp = *stamp;
  }
  return &*rawEventsSummary_;
}

bool APMDatabase::updateRawEvent(const APMRawEventData& rawEventData, platform::Error* error) {
  const APMEvent& event = *rawEventData.rawEvent();
  std::optional<std::string> data = encodedEventWithoutName(event);
  if (!data) {
    APMSetError(error, 3, "Received empty raw event data for getting dictionary representation");
    return false;
  }
  return updateDataType({{"name", Value(event.name())},
                         {"timestamp", Value(event.timestamp())},
                         {"metadata_fingerprint", Value(rawEventData.metadataFingerprint())},
                         {"data", Value(Value::Data(data->begin(), data->end()))},
                         {"is_realtime", Value(event.isRealtime() ? 1 : 0)}},
                        kRawEventsTable, "rowid", Value(rawEventData.rowID()), error);
}

std::optional<APMRawEventData> APMDatabase::rawEventDataFromDictionary(const Row& row,
                                                                       platform::Error* error) {
  if (row.empty()) {
    APMSetError(error, 1, "Received empty dictionary for getting raw event data");
    return std::nullopt;
  }
  RawEventColumns columns;
  if (const Value* rowID = column(row, "rowid"); rowID && rowID->isInt()) {
    columns.rowID = *rowID->asInt();
  }
  if (const Value* data = column(row, "data"); data && data->isData()) {
    columns.data = std::string_view(reinterpret_cast<const char*>(data->asData()->data()),
                                    data->asData()->size());
  }
  if (const Value* fingerprint = column(row, "metadata_fingerprint");
      fingerprint && fingerprint->isInt()) {
    columns.metadataFingerprint = *fingerprint->asInt();
  }
  if (const Value* name = column(row, "name"); name && name->isString()) {
    columns.name = *name->asString();
  }
  if (const Value* timestamp = column(row, "timestamp")) columns.timestamp = timestamp->toDouble();
  return rawEventDataFromColumns(columns, error);
}

std::optional<APMRawEventData> APMDatabase::rawEventDataFromColumns(const RawEventColumns& row,
                                                                    platform::Error* error) {
  if (!row.rowID) {
    APMSetError(error, 1, "Unable to find row ID in the database dictionary");
    return std::nullopt;
  }
  if (!row.data) {
    APMSetError(error, 1, "Unable to find event data in the database dictionary");
    return std::nullopt;
  }
  if (!row.metadataFingerprint) {
    APMSetError(error, 1, "Unable to find event metadata in the database dictionary");
    return std::nullopt;
  }
  const std::string_view name = row.name.value_or(std::string_view());
  const double timestamp = row.timestamp.value_or(0.0);
  std::shared_ptr<APMEvent> event;
  // A message in the form this library writes is kept as its bytes: the event decodes its
  // parameters only if something reads them all, and an untouched event goes into the bundle as
  // those bytes. Any other message is read the full way, which also reports what is wrong.
  if (APMStoredEventScan scan; APMScanStoredEventMessage(*row.data, name, &scan)) {
    event = APMEvent::initWithStoredParameters(scan.origin, name, timestamp,
                                               scan.previousTimestampMillis / 1000.0,
                                               std::string(scan.parameters));
  } else {
    std::optional<std::shared_ptr<APMEvent>> decoded =
        decodedStoredEvent(*row.data, name, timestamp, error);
    if (!decoded) return std::nullopt;
    event = std::move(*decoded);
  }
  std::optional<APMRawEventData> rawEventData =
      APMRawEventData::initWithRawEvent(std::move(event), *row.rowID, *row.metadataFingerprint);
  if (!rawEventData) {
    APMSetError(error, 2, "Failed to initialize raw event data from dictionary");
    return std::nullopt;
  }
  return rawEventData;
}

std::optional<std::vector<APMRawEventData>> APMDatabase::allRawEventsWithError(
    platform::Error* error) {
  return allDataTypesFromTableWithName<APMRawEventData>(
      kRawEventsTable, std::max<int64_t>(limits()->maxEventsStored(), 0), error,
      [this](const Row& row) { return rawEventDataFromDictionary(row, nullptr); });
}

std::optional<std::vector<APMRawEventData>> APMDatabase::rawEventsWithMetadataFingerprint(
    int64_t metadataFingerprint, platform::Error* error, const RawEventFilter& eventFilter) {
  if (!store_) {
    APMSetError(error, 2, "Query records failed. Database not open.");
    return std::nullopt;
  }
  // The columns are read where SQLite holds them and each row is converted as it comes: no row
  // map and no copy of the stored bytes.
  std::vector<APMRawEventData> events;
  platform::Error conversionError;
  size_t accepted = 0;
  bool sawRow = false;
  const bool read = store_->visitRowsForQuery(
      "SELECT rowid, name, timestamp, metadata_fingerprint, data FROM raw_events WHERE "
      "metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
      {Value(metadataFingerprint), Value(kRawEventsPerFingerprint)}, error,
      [&](sqlite3_stmt* statement) {
        sawRow = true;
        RawEventColumns row;
        // The five columns are read under one hold of the connection's mutex: each
        // sqlite3_column_ call would take and release it again (twelve a row). The values are
        // the statement's own row, which no other thread can step or change during the hold;
        // the text and blob stay where SQLite holds them until the next step, as before.
        bool emptyData = false;
        sqlite3_mutex* const mutex = sqlite3_db_mutex(sqlite3_db_handle(statement));
        sqlite3_mutex_enter(mutex);
        sqlite3_value* const rowID = sqlite3_column_value(statement, 0);
        sqlite3_value* const name = sqlite3_column_value(statement, 1);
        sqlite3_value* const timestamp = sqlite3_column_value(statement, 2);
        sqlite3_value* const fingerprint = sqlite3_column_value(statement, 3);
        sqlite3_value* const data = sqlite3_column_value(statement, 4);
        if (sqlite3_value_type(rowID) == SQLITE_INTEGER) row.rowID = sqlite3_value_int64(rowID);
        if (sqlite3_value_type(name) == SQLITE_TEXT) {
          const unsigned char* text = sqlite3_value_text(name);
          if (text != nullptr) {
            row.name =
                std::string_view(reinterpret_cast<const char*>(text), sqlite3_value_bytes(name));
          }
        }
        const int timestampType = sqlite3_value_type(timestamp);
        if (timestampType == SQLITE_INTEGER) {
          row.timestamp = static_cast<double>(sqlite3_value_int64(timestamp));
        } else if (timestampType == SQLITE_FLOAT) {
          row.timestamp = sqlite3_value_double(timestamp);
        }
        if (sqlite3_value_type(fingerprint) == SQLITE_INTEGER) {
          row.metadataFingerprint = sqlite3_value_int64(fingerprint);
        }
        if (sqlite3_value_type(data) == SQLITE_BLOB) {
          const void* blob = sqlite3_value_blob(data);
          const int length = sqlite3_value_bytes(data);
          if (blob != nullptr && length > 0) {
            row.data = std::string_view(static_cast<const char*>(blob), length);
          } else {
            emptyData = true;
          }
        }
        sqlite3_mutex_leave(mutex);
        if (emptyData) APMLog(4, 34004, "Value is nil for column", "data");
        if (!eventFilter(accepted, row)) return false;
        ++accepted;
        if (std::optional<APMRawEventData> event = rawEventDataFromColumns(row, &conversionError)) {
          events.push_back(std::move(*event));
        }
        return true;
      });
  if (!read) return std::nullopt;
  if (sawRow && accepted == 0) {
    APMLog(4, 34005, "Database contains records that were all filtered out");
  }
  if (accepted > 0 && events.empty()) {
    APMStorageSetError(error, conversionError);
    return std::nullopt;
  }
  return events;
}

std::optional<bool> APMDatabase::containsRawEventWithMetadataFingerprint(
    int64_t metadataFingerprint, platform::Error* error) {
  return booleanForQuery(
      "SELECT EXISTS (SELECT 1 FROM raw_events WHERE metadata_fingerprint = ? LIMIT 1)",
      {Value(metadataFingerprint)}, error);
}

// The three answers below are kept in the raw-events summary between changes of the table, so
// that asking after every stored event does not scan the table each time.

std::optional<bool> APMDatabase::containsRealtimeRawEventsWithError(platform::Error* error) {
  RawEventsSummary* summary = currentRawEventsSummary();
  // The flag is bound, so that the statement is prepared once and kept.
  return keptBooleanForQuery(
      summary != nullptr ? &summary->hasRealtime : nullptr,
      "SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = ? LIMIT 1)", {Value(1)}, error);
}

std::optional<bool> APMDatabase::isRawEventsTableEmpty(platform::Error* error) {
  RawEventsSummary* summary = currentRawEventsSummary();
  return keptBooleanForQuery(summary != nullptr ? &summary->empty : nullptr,
                             "SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)", {}, error);
}

std::optional<double> APMDatabase::queryLatestRawEventTime(platform::Error* error) {
  RawEventsSummary* summary = currentRawEventsSummary();
  return keptDoubleForQuery(summary != nullptr ? &summary->latestTimestamp : nullptr,
                            "SELECT MAX(timestamp) FROM raw_events", error);
}

std::optional<int64_t> APMDatabase::nextMetadataFingerprintToProcess(platform::Error* error) {
  std::optional<std::vector<Row>> rows =
      selectRows("SELECT metadata_fingerprint, MIN(rowid) FROM raw_events", {}, error);
  if (!rows) return std::nullopt;
  if (rows->size() != 1) {
    APMSetError(error, 2, "Only one event metadata should be processed");
    return std::nullopt;
  }
  const Value* fingerprint = column(rows->front(), "metadata_fingerprint");
  if (!fingerprint) return std::nullopt;
  return fingerprint->toInt64();
}

std::optional<std::vector<std::string>> APMDatabase::nextRawEventNames(size_t limit,
                                                                       platform::Error* error) {
  if (!store_) {
    APMSetError(error, 2, "Query records failed. Database not open.");
    return std::nullopt;
  }
  std::vector<std::string> names;
  const bool read = store_->visitRowsForQuery(
      "SELECT DISTINCT name FROM (SELECT name FROM raw_events WHERE metadata_fingerprint = "
      "(SELECT metadata_fingerprint FROM raw_events ORDER BY rowid ASC LIMIT 1) ORDER BY rowid "
      "ASC LIMIT ?) LIMIT ?",
      {Value(kRawEventsPerFingerprint), Value(static_cast<int64_t>(limit))}, error,
      [&](sqlite3_stmt* statement) {
        if (sqlite3_column_type(statement, 0) == SQLITE_TEXT) {
          const unsigned char* text = sqlite3_column_text(statement, 0);
          if (text != nullptr) {
            names.emplace_back(reinterpret_cast<const char*>(text),
                               sqlite3_column_bytes(statement, 0));
          }
        }
        return true;
      });
  if (!read) return std::nullopt;
  return names;
}

bool APMDatabase::deleteRawEventsWithMaxRowID(int64_t rowID, platform::Error* error) {
  return store_ &&
         store_
             ->deleteRecordsFromTableWithName(kRawEventsTable, "rowid <= ?", {Value(rowID)}, error)
             .has_value();
}

std::optional<int64_t> APMDatabase::deleteRawEventsOverAbsoluteLimit(platform::Error* error) {
  if (!store_) {
    refuseWithoutStore(error, "Delete records with condition failed. Database not open.");
    return std::nullopt;
  }
  int64_t keep = std::max<int64_t>(limits()->maxEventsStored() - 1, 0);
  // The rows have distinct rowids between the smallest and the largest, so that span bounds their
  // count: while it is within what is kept there is nothing to delete, and the walk over the whole
  // table that the delete needs (once per stored event) is skipped. Each end is its own query:
  // alone, MAX(rowid) and MIN(rowid) are read at the ends of the table's tree, while the two in
  // one expression would walk every row.
  // The ends are kept with the summary the schedule reads, and carried over each insert.
  RawEventsSummary* summary = currentRawEventsSummary();
  // max - min + 1 <= keep, taken without overflow (the largest ID is never below the smallest).
  auto withinKept = [keep](const std::optional<std::pair<int64_t, int64_t>>& range) {
    return !range || static_cast<uint64_t>(range->second) - static_cast<uint64_t>(range->first) <
                         static_cast<uint64_t>(keep);
  };
  if (summary == nullptr || !summary->rowIDRange) {
    std::optional<std::optional<std::pair<int64_t, int64_t>>> range;
    const bool read = store_->visitRowsForQuery(
        "SELECT (SELECT MIN(rowid) FROM raw_events), (SELECT MAX(rowid) FROM raw_events)", {},
        error, [&](sqlite3_stmt* statement) {
          if (sqlite3_column_type(statement, 0) == SQLITE_INTEGER &&
              sqlite3_column_type(statement, 1) == SQLITE_INTEGER) {
            range.emplace(std::pair<int64_t, int64_t>(sqlite3_column_int64(statement, 0),
                                                      sqlite3_column_int64(statement, 1)));
          } else {
            range.emplace(std::nullopt);
          }
          return false;
        });
    if (!read || !range) {
      if (read) APMSetError(error, 2, "Failed to read the row IDs of the raw events");
      return std::nullopt;
    }
    if (summary != nullptr) summary->rowIDRange = range;
    if (withinKept(*range)) return 0;
  } else if (withinKept(*summary->rowIDRange)) {
    return 0;
  }
  return store_->deleteRecordsFromTableWithName(
      kRawEventsTable,
      "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
      {Value(keep)}, error);
}
