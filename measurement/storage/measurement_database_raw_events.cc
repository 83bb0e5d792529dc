// The measurement database's raw events: logged events waiting to be bundled.

#include <algorithm>
#include <string>
#include <utility>

#include "measurement/storage/measurement_database.h"
#include "measurement/storage/storage_errors.h"

namespace {

using platform::Value;

constexpr int64_t kRawEventsPerFingerprint = 1000;

// The event message as stored: the name has a column of its own.
std::optional<std::string> encodedEventWithoutName(const APMEvent& event) {
  APMPBEvent proto = event.protoEvent();
  APMPBMessageClearField(proto, APMPBEvent::kName);
  return proto.protoBuffer();
}

const Value* column(const APMDatabase::Row& row, std::string_view name) {
  auto it = row.find(name);
  if (it == row.end() || it->second.isNull()) return nullptr;
  return &it->second;
}

// One item of an array parameter (or one field of an item): the map of its fields.
std::optional<Value::Dictionary> convertNestedParam(const APMPBEventParam& param) {
  std::string name = APMPBMessageGetString(param, APMPBEventParam::kName).value_or("");
  if (APMPBMessageHasField(param, APMPBEventParam::kStringValue)) {
    return Value::Dictionary{
        {name, Value(APMPBMessageGetString(param, APMPBEventParam::kStringValue).value_or(""))}};
  }
  if (APMPBMessageHasField(param, APMPBEventParam::kIntValue)) {
    return Value::Dictionary{
        {name, Value(APMPBMessageGetInt64(param, APMPBEventParam::kIntValue))}};
  }
  if (APMPBMessageHasField(param, APMPBEventParam::kDoubleValue)) {
    return Value::Dictionary{
        {name, Value(APMPBMessageGetDouble(param, APMPBEventParam::kDoubleValue))}};
  }
  std::vector<APMPBEventParam> children =
      APMPBMessageGetArray<APMPBEventParam>(param, APMPBEventParam::kParamValue)
          .value_or(std::vector<APMPBEventParam>());
  if (children.empty()) return std::nullopt;
  Value::Dictionary fields;
  for (const APMPBEventParam& child : children) {
    std::optional<Value::Dictionary> converted = convertNestedParam(child);
    std::optional<std::string> childName = APMPBMessageGetString(child, APMPBEventParam::kName);
    if (converted && !converted->empty() && childName && converted->begin()->first == *childName) {
      fields.insert_or_assign(*childName, converted->begin()->second);
    }
  }
  return fields;
}

// A top-level parameter: its name and value (an array of item maps for an array parameter).
std::optional<std::pair<std::string, APMValue>> convertParam(const APMPBEventParam& param,
                                                             platform::Error* error) {
  std::optional<std::string> name = APMPBMessageGetString(param, APMPBEventParam::kName);
  if (!name) {
    APMSetError(error, 1, "Event parameter name is empty");
    return std::nullopt;
  }
  if (APMPBMessageHasField(param, APMPBEventParam::kStringValue)) {
    return std::make_pair(
        *name, APMValue(APMPBMessageGetString(param, APMPBEventParam::kStringValue).value_or("")));
  }
  if (APMPBMessageHasField(param, APMPBEventParam::kIntValue)) {
    return std::make_pair(*name, APMValue(APMPBMessageGetInt64(param, APMPBEventParam::kIntValue)));
  }
  if (APMPBMessageHasField(param, APMPBEventParam::kDoubleValue)) {
    return std::make_pair(*name,
                          APMValue(APMPBMessageGetDouble(param, APMPBEventParam::kDoubleValue)));
  }
  std::vector<APMPBEventParam> items =
      APMPBMessageGetArray<APMPBEventParam>(param, APMPBEventParam::kParamValue)
          .value_or(std::vector<APMPBEventParam>());
  if (items.empty()) {
    APMSetError(error, 2, "Failed to parse invalid event params data");
    return std::nullopt;
  }
  Value::Array elements;
  for (const APMPBEventParam& item : items) {
    if (std::optional<Value::Dictionary> fields = convertNestedParam(item)) {
      elements.emplace_back(std::move(*fields));
    }
  }
  return std::make_pair(*name, APMValue(std::move(elements)));
}

}  // namespace

bool APMDatabase::insertRawEvent(const APMEvent& event, int64_t metadataFingerprint,
                                 bool isRealtime, platform::Error* error) {
  std::optional<std::string> data = encodedEventWithoutName(event);
  if (!data) {
    APMSetError(error, 3, "Received empty raw event data for getting dictionary representation");
    return false;
  }
  return insertDataType({{"name", Value(event.name())},
                         {"timestamp", Value(event.timestamp())},
                         {"metadata_fingerprint", Value(metadataFingerprint)},
                         {"data", Value(Value::Data(data->begin(), data->end()))},
                         {"is_realtime", Value(isRealtime ? 1 : 0)}},
                        kRawEventsTable, error);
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
  const Value* rowID = column(row, "rowid");
  if (!rowID || !rowID->isInt()) {
    APMSetError(error, 1, "Unable to find row ID in the database dictionary");
    return std::nullopt;
  }
  const Value* data = column(row, "data");
  if (!data || !data->isData()) {
    APMSetError(error, 1, "Unable to find event data in the database dictionary");
    return std::nullopt;
  }
  const Value* fingerprint = column(row, "metadata_fingerprint");
  if (!fingerprint || !fingerprint->isInt()) {
    APMSetError(error, 1, "Unable to find event metadata in the database dictionary");
    return std::nullopt;
  }
  const Value::Data& bytes = *data->asData();
  std::optional<APMPBEvent> proto = APMPBEvent::initWithBuffer(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!proto) {
    APMSetError(error, 3, "Failed to parse event from data");
    return std::nullopt;
  }
  std::string origin;
  APMParameters parameters;
  for (const APMPBEventParam& param :
       APMPBMessageGetArray<APMPBEventParam>(*proto, APMPBEvent::kParams)
           .value_or(std::vector<APMPBEventParam>())) {
    if (APMPBMessageGetString(param, APMPBEventParam::kName) == "_o") {
      std::optional<std::string> value =
          APMPBMessageGetString(param, APMPBEventParam::kStringValue);
      if (!value) {
        APMSetError(error, 2,
                    "Cannot create an event from database. Origin parameter is not a string");
        return std::nullopt;
      }
      origin = *value;
      continue;
    }
    platform::Error paramError;
    std::optional<std::pair<std::string, APMValue>> converted = convertParam(param, &paramError);
    if (!converted) {
      APMSetError(error, 2, "Failed to parse event params from data");
      return std::nullopt;
    }
    parameters.insert_or_assign(std::move(converted->first), std::move(converted->second));
  }
  if (origin.empty()) {
    APMSetError(error, 2, "Cannot create an event from database. Missing origin parameter");
    return std::nullopt;
  }
  const Value* name = column(row, "name");
  const Value* timestamp = column(row, "timestamp");
  std::shared_ptr<APMEvent> event = APMEvent::initWithOrigin(
      origin, false, name && name->isString() ? *name->asString() : "",
      timestamp ? timestamp->toDouble().value_or(0.0) : 0.0,
      APMPBMessageGetInt64(*proto, APMPBEvent::kPreviousTimestampMillis) / 1000.0, parameters);
  std::optional<APMRawEventData> rawEventData =
      APMRawEventData::initWithRawEvent(std::move(event), *rowID->asInt(), *fingerprint->asInt());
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
    int64_t metadataFingerprint, platform::Error* error,
    const APMSqliteStore::RowFilter& eventFilter) {
  if (!store_) {
    APMSetError(error, 2, "Query records failed. Database not open.");
    return std::nullopt;
  }
  std::optional<std::vector<Row>> rows = store_->recordsForQuery(
      "SELECT rowid, * FROM raw_events WHERE metadata_fingerprint = ? ORDER BY rowid ASC LIMIT ?",
      {Value(metadataFingerprint), Value(kRawEventsPerFingerprint)}, error, eventFilter);
  if (!rows) return std::nullopt;
  std::vector<APMRawEventData> events;
  platform::Error conversionError;
  for (const Row& row : *rows) {
    if (std::optional<APMRawEventData> event = rawEventDataFromDictionary(row, &conversionError)) {
      events.push_back(std::move(*event));
    }
  }
  if (!rows->empty() && events.empty()) {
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

std::optional<bool> APMDatabase::containsRealtimeRawEventsWithError(platform::Error* error) {
  return booleanForQuery("SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 LIMIT 1)",
                         {}, error);
}

std::optional<bool> APMDatabase::isRawEventsTableEmpty(platform::Error* error) {
  return booleanForQuery("SELECT NOT EXISTS (SELECT 1 FROM raw_events LIMIT 1)", {}, error);
}

std::optional<double> APMDatabase::queryLatestRawEventTime(platform::Error* error) {
  return doubleForQuery("SELECT MAX(timestamp) FROM raw_events", error);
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

bool APMDatabase::deleteRawEventsWithMaxRowID(int64_t rowID, platform::Error* error) {
  return store_ &&
         store_
             ->deleteRecordsFromTableWithName(kRawEventsTable, "rowid <= ?", {Value(rowID)}, error)
             .has_value();
}

std::optional<int64_t> APMDatabase::deleteRawEventsOverAbsoluteLimit(platform::Error* error) {
  if (!store_) {
    APMSetError(error, 2, "Delete records with condition failed. Database not open.");
    return std::nullopt;
  }
  int64_t keep = std::max<int64_t>(limits()->maxEventsStored() - 1, 0);
  // The rows have distinct rowids between the smallest and the largest, so that span bounds their
  // count: while it is within what is kept there is nothing to delete, and the walk over the whole
  // table that the delete needs (once per stored event) is skipped.
  std::optional<int64_t> span =
      countForQuery("SELECT IFNULL(MAX(rowid) - MIN(rowid) + 1, 0) FROM raw_events", error);
  if (!span) return std::nullopt;
  if (*span <= keep) return 0;
  return store_->deleteRecordsFromTableWithName(
      kRawEventsTable,
      "rowid IN (SELECT rowid FROM raw_events ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
      {Value(keep)}, error);
}
