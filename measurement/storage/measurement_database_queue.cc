// The measurement database's raw event metadata, bundle queue and stale-data deletion.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/strings/str_cat.h"
#include "measurement/foundation/data_categories.h"
#include "measurement/storage/database_rows.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/storage_errors.h"
#include "message_runtime/wire_reader.h"
#include "platform/utilities/gzip.h"

namespace queue_helpers {

using measurement_messages::ReadWireField;
using measurement_messages::WireField;

// Where the entries of a bundle's repeated event field (number 2) go in its encoding: the message
// runtime writes the fields in their declared order, field 1 and then the events, so they go after
// the leading field-1 entries. Nullopt when the bytes do not parse.
std::optional<size_t> eventFieldOffset(std::string_view encoded) {
  // Works on a copy of the view, so `encoded` stays whole and the byte count already read can be
  // taken from the difference in sizes.
  std::string_view rest = encoded;
  WireField field;
  while (!rest.empty()) {
    // Each field's start, counted from the front. For two leading field-1 entries of 5 bytes each
    // followed by a field-3 entry, the third pass sees offset 10, and 10 is returned.
    const size_t offset = encoded.size() - rest.size();
    // ReadWireField moves `rest` past the field only when it reads one. On failure the bytes are
    // looked at once more, only to decide between an offset and nullopt.
    if (!ReadWireField(&rest, &field)) {
      // A key of another field ends the search, whatever follows it.
      const auto* p = reinterpret_cast<const uint8_t*>(rest.data());
      uint32_t key = 0;
      if (measurement_messages::ReadVarint32(p, p + rest.size(), &key) == nullptr &&
          (key >> 3) != 1) {
        return offset;
      }
      return std::nullopt;
    }
    // The first field that is not field 1 marks the spot: events placed before it keep the fields
    // in declared order.
    if (field.tag != 1) return offset;
  }
  // Every field was field 1, or there were none, so the events go at the very end.
  return encoded.size();
}

// The bundle field that holds the events, and the event field that holds the name.
constexpr uint32_t kBundleEventsField = 2;
constexpr uint32_t kEventNameField = 2;

// Calls `visit(field)` for each field of a message's encoding, in order. False when the bytes are
// not well formed or `visit` says to stop.
template <typename Visit>
bool forEachField(std::string_view encoded, const Visit& visit) {
  // `encoded` is a copy of the caller's view, so consuming it here leaves the caller's bytes and
  // view untouched.
  WireField field;
  // An empty encoding visits nothing and counts as well formed.
  while (!encoded.empty()) {
    // Parsing stops at the first field that does not read; the fields before it have already been
    // visited.
    if (!ReadWireField(&encoded, &field) || !visit(field)) return false;
  }
  return true;
}

// Splits a bundle's encoding into the entries of its event field, in order, and the rest. False
// when the bundle's bytes, or an event's own fields, are not well formed.
bool splitEvents(std::string_view encoded, std::string* events, std::string* rest) {
  // Each field goes to exactly one of the two outputs, and each output keeps the order the fields
  // had.
  return forEachField(encoded, [&](const WireField& field) {
    // A field 2 that is not length-delimited is not an event entry, so it goes with the rest.
    if (field.tag == kBundleEventsField && field.wireType == PB_WT_STRING) {
      // The visitor accepts every field, so this pass only checks that the event's own bytes parse
      // as fields.
      if (!forEachField(field.value, [](const WireField&) { return true; })) return false;
      // `whole` holds the key and length as well as the payload, so the joined entries still read
      // as a run of field-2 entries.
      events->append(field.whole);
    } else {
      rest->append(field.whole);
    }
    return true;
  });
}

}  // namespace queue_helpers

namespace {

using storage_rows::bytesValue;

using platform::Value;

// Retry counts are kept at or under the largest int32, the range of the bundle's retry count
// field; queries and clamps compare against this bound.
constexpr int64_t kMaxRetryCount = std::numeric_limits<int32_t>::max();

std::string bytesOf(const Value& value) {
  const Value::Data* data = value.asData();
  // A value that holds no bytes gives an empty string.
  return data ? std::string(data->begin(), data->end()) : std::string();
}

// "rowid IN (?,?,...)" for the IDs, which are bound in order.
bool rowIDClause(const std::vector<int64_t>& rowIDs, std::string* clause, Value::Array* parameters,
                 platform::Error* error) {
  // An empty list would give `IN ()`, so it is refused with error code 3 before any SQL is built.
  if (rowIDs.empty()) {
    APMSetError(error, 3, "Received empty row IDs to process");
    return false;
  }
  std::string placeholders = "?";
  // One "?" per ID plus a comma between each pair: 3 IDs give "?,?,?", 5 characters, which is
  // 2*3-1.
  placeholders.reserve(2 * rowIDs.size() - 1);
  for (size_t i = 1; i < rowIDs.size(); ++i) placeholders += ",?";
  *clause = absl::StrCat("rowid IN (", placeholders, ")");
  // The IDs are appended after whatever `parameters` already holds, in the order of the
  // placeholders, so the caller may add more parameters after them.
  for (int64_t id : rowIDs) parameters->emplace_back(id);
  return true;
}

// A row's stored bytes, in place; empty when it has none.
std::string_view storedData(const APMDatabase::Row& row) {
  // The view points into the row's own bytes, so it is only valid while `row` lives.
  auto data = row.find("data");
  const Value::Data* bytes = data == row.end() ? nullptr : data->second.asData();
  if (bytes == nullptr || bytes->empty()) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// The inflater of a queue row's stored bytes.
using Inflate = std::function<absl::StatusOr<std::string>(std::string_view)>;

// A queue row back to its bundle and row ID.
std::optional<APMDatabase::QueuedBundle> decodeQueueRow(const APMDatabase::Row& row,
                                                        const Inflate& inflate,
                                                        platform::Error* error) {
  // Failures set code 3 for missing input and code 2 for bytes that do not inflate or parse.
  if (row.empty()) {
    APMSetError(error, 3, "Cannot process empty rowData");
    return std::nullopt;
  }
  const std::string_view compressed = storedData(row);
  if (compressed.empty()) {
    APMSetError(error, 3, "Cannot decompress an empty bundle data");
    return std::nullopt;
  }
  // An inflater error passes its status message through as the error text.
  absl::StatusOr<std::string> inflated = inflate(compressed);
  if (!inflated.ok() || inflated->empty()) {
    APMSetError(error, 2,
                inflated.ok() ? std::string("Inflated bundle data is empty")
                              : std::string(inflated.status().message()));
    return std::nullopt;
  }
  // The bundle is parsed from the inflated bytes, within the decode limits for bytes this database
  // wrote.
  std::optional<APMPBMeasurementBundle> bundle = APMPBMeasurementBundle::initWithBuffer(
      *inflated, measurement_messages::kDecodeLimitsForOwnBytes);
  if (!bundle) {
    APMSetError(error, 2, "Unable to parse bundle from decompressed data");
    return std::nullopt;
  }
  auto retry = row.find("retry_count");
  // Only a stored count of 1 or more is copied into the bundle; a null, non-numeric or zero count
  // leaves the field as it was parsed.
  if (retry != row.end() && !retry->second.isNull()) {
    int64_t count = retry->second.toInt64().value_or(0);
    if (count >= 1) {
      APMPBMessageSetInt32(*bundle, APMPBMeasurementBundle::kRetryCount,
                           static_cast<int32_t>(std::min(count, kMaxRetryCount)));
    }
  }
  auto rowID = row.find("rowid");
  // A row without an integer row ID gives nothing, and in that case no error is set.
  if (rowID == row.end() || !rowID->second.isInt()) return std::nullopt;
  return APMDatabase::QueuedBundle(std::move(*bundle), *rowID->second.asInt());
}

// A queue row back to its bundle fields, its event entries and its row ID.
std::optional<APMDatabase::EncodedQueuedBundle> encodedQueueRow(const APMDatabase::Row& row,
                                                                const Inflate& inflate) {
  // Same reading as decodeQueueRow, but the events stay as encoded bytes and no error is reported:
  // any failure gives nullopt.
  const std::string_view compressed = storedData(row);
  if (compressed.empty()) return std::nullopt;
  absl::StatusOr<std::string> inflated = inflate(compressed);
  if (!inflated.ok() || inflated->empty()) return std::nullopt;
  APMDatabase::EncodedQueuedBundle queued;
  std::string rest;
  // The capacity reserved up front is capped at 4096 bytes; a larger bundle grows the string as it
  // is filled.
  rest.reserve(std::min<size_t>(inflated->size(), 4096));
  // The events are split off before parsing, so only the bundle's other fields are decoded into a
  // message.
  if (!queue_helpers::splitEvents(*inflated, &queued.events, &rest)) return std::nullopt;
  std::optional<APMPBMeasurementBundle> fields =
      APMPBMeasurementBundle::initWithBuffer(rest, measurement_messages::kDecodeLimitsForOwnBytes);
  if (!fields) return std::nullopt;
  queued.fields = std::move(*fields);
  auto retry = row.find("retry_count");
  if (retry != row.end() && !retry->second.isNull()) {
    int64_t count = retry->second.toInt64().value_or(0);
    if (count >= 1) {
      APMPBMessageSetInt32(queued.fields, APMPBMeasurementBundle::kRetryCount,
                           static_cast<int32_t>(std::min(count, kMaxRetryCount)));
    }
  }
  auto rowID = row.find("rowid");
  if (rowID == row.end() || !rowID->second.isInt()) return std::nullopt;
  queued.rowID = *rowID->second.asInt();
  return queued;
}

}  // namespace

// Rebuilds a whole bundle encoding: the bytes of `fields` up to the event offset, then `events`,
// then the rest. With fields encoded as A (field 1) and B (field 3), the result is A, events, B.
std::optional<std::string> APMDatabase::encodeBundleWithEvents(const APMPBMeasurementBundle& fields,
                                                               std::string_view events) {
  std::optional<std::string> encoded = fields.protoBuffer();
  // Without events the fields' own encoding is the whole bundle; a failed encoding passes through
  // as nullopt.
  if (!encoded || events.empty()) return encoded;
  std::optional<size_t> at = queue_helpers::eventFieldOffset(*encoded);
  // Fields whose encoding does not parse cannot be joined with events, so no encoding is made.
  if (!at) return std::nullopt;
  std::string whole;
  whole.reserve(encoded->size() + events.size());
  whole.append(*encoded, 0, *at);
  whole.append(events);
  whole.append(*encoded, *at, std::string::npos);
  return whole;
}

bool APMDatabase::encodedEventsHaveName(std::string_view events, std::string_view name) {
  // A name field holding `name` holds its bytes: where they appear nowhere, no event has it, and
  // the events need not be walked.
  if (!name.empty() && events.find(name) == std::string_view::npos) return false;
  // Only bundle event entries are searched; other fields are stepped over.
  bool found = false;
  queue_helpers::forEachField(events, [&](const measurement_messages::WireField& entry) {
    if (entry.tag != queue_helpers::kBundleEventsField || entry.wireType != PB_WT_STRING) {
      return true;
    }
    // As decoding reads it: of several name fields, the last one counts.
    std::optional<std::string_view> eventName;
    // The return of the inner walk is not checked: a malformed event is judged by whatever name
    // fields came before the bad bytes.
    queue_helpers::forEachField(entry.value, [&](const measurement_messages::WireField& field) {
      if (field.tag == queue_helpers::kEventNameField && field.wireType == PB_WT_STRING) {
        eventName = field.value;
      }
      return true;
    });
    // An event with no name field is nullopt, which never equals `name`, even an empty one.
    found = eventName == name;
    // Returning false stops the walk at the first match, so `found` stays true; without a match it
    // ends false.
    return !found;
  });
  return found;
}

int64_t APMDatabase::metadataFingerprint(std::string_view encodedMetadata) {
  return apm_64LSBMD5(encodedMetadata);
}

// --- Raw event metadata ---

bool APMDatabase::insertIfNotExistsRawEventMetadata(const APMPBMeasurementBundle& metadata,
                                                    platform::Error* error) {
  // An encoding that fails or comes out empty is refused with error code 3, the same check the
  // encoded overload makes.
  std::optional<std::string> encoded = metadata.protoBuffer();
  if (!encoded || encoded->empty()) {
    APMSetError(error, 3,
                "Received empty measurement bundle metadata for getting dictionary representation");
    return false;
  }
  // The fingerprint comes from the encoded bytes, so both overloads store a given metadata under
  // the same key.
  return insertIfNotExistsEncodedRawEventMetadata(*encoded, metadataFingerprint(*encoded), error);
}

bool APMDatabase::insertIfNotExistsEncodedRawEventMetadata(std::string_view encoded,
                                                           int64_t fingerprint,
                                                           platform::Error* error) {
  if (encoded.empty()) {
    APMSetError(error, 3,
                "Received empty measurement bundle metadata for getting dictionary representation");
    return false;
  }
  // A store that is not open is refused with code 2 before the kept fingerprint or the table is
  // consulted.
  if (!store_) {
    APMSetError(error, 2, "Row count failed. Database not open.");
    return false;
  }
  // Events in a row mostly share their metadata: the fingerprint found or stored last is known
  // to be there while the table stays as it was.
  std::optional<APMSqliteStore::TableStamp> stamp =
      stampKeeping(kRawEventsMetadataTable, storedMetadataFingerprint_);
  // A hit on the kept fingerprint skips both the count and the write.
  if (storedMetadataFingerprint_ && storedMetadataFingerprint_->value == fingerprint) return true;
  // Counting rows with this fingerprint; a failed count fails the insert, since it cannot be told
  // whether a row exists.
  std::optional<int64_t> existing = store_->rowCountForTableWithName(
      kRawEventsMetadataTable, "metadata_fingerprint", Value(fingerprint), error);
  if (!existing) return false;
  // Inserts only when no row has the fingerprint, keyed on metadata_fingerprint and subject to
  // kRawEventsMetadataLimit.
  if (*existing == 0 && !upsertDataType({{"metadata_fingerprint", Value(fingerprint)},
                                         {"metadata", bytesValue(encoded)}},
                                        kRawEventsMetadataTable, "metadata_fingerprint",
                                        Value(fingerprint), kRawEventsMetadataLimit, error)) {
    return false;
  }
  // Stamped after the write, so that this very insert does not make the table look changed.
  stamp = stampKeeping(kRawEventsMetadataTable, storedMetadataFingerprint_);
  // Without a stamp the fingerprint is not kept, and the next call reads the table again.
  if (stamp) storedMetadataFingerprint_ = StampedRead<int64_t>{*stamp, fingerprint};
  return true;
}

std::optional<APMPBMeasurementBundle> APMDatabase::queryRawEventsMetadataWithFingerprint(
    int64_t fingerprint, platform::Error* error) {
  // The row converter cannot set `error` itself, so it records its reason here for use when the
  // read fails.
  platform::Error conversionError;
  std::optional<std::vector<APMPBMeasurementBundle>> bundles =
      dataTypesFromTableWithName<APMPBMeasurementBundle>(
          kRawEventsMetadataTable, "metadata_fingerprint", Value(fingerprint), error,
          [&](const Row& row) -> std::optional<APMPBMeasurementBundle> {
            if (row.empty()) {
              conversionError =
                  APMStorageError(3, "Received empty dictionary for getting measurement bundle");
              return std::nullopt;
            }
            auto metadata = row.find("metadata");
            std::string bytes = metadata == row.end() ? std::string() : bytesOf(metadata->second);
            if (bytes.empty()) {
              conversionError = APMStorageError(
                  3, "Event metadata should not be empty for getting measurement bundle");
              return std::nullopt;
            }
            return APMPBMeasurementBundle::initWithBuffer(
                bytes, measurement_messages::kDecodeLimitsForOwnBytes);
          });
  if (!bundles) {
    // A conversion reason, when one was recorded, is copied into the caller's error.
    if (APMStorageErrorIsSet(conversionError)) APMStorageSetError(error, conversionError);
    return std::nullopt;
  }
  // No row with the fingerprint is not an error: nullopt with `error` left alone.
  if (bundles->empty()) return std::nullopt;
  // Should several rows match, the first one read is returned.
  return std::move(bundles->front());
}

bool APMDatabase::deleteRawEventMetadataWithMetadataFingerprint(int64_t fingerprint,
                                                                platform::Error* error) {
  // Succeeds whenever the delete runs, even when no row had the fingerprint; a store that is not
  // open gives false without setting an error.
  return store_ &&
         store_->deleteRecordsFromTableWithName(
             kRawEventsMetadataTable, "metadata_fingerprint == ?", {Value(fingerprint)}, error);
}

bool APMDatabase::deleteUnusedRawEventsMetadata(platform::Error* error) {
  // Removes each metadata row that no raw event refers to by its fingerprint.
  return store_ &&
         store_
             ->deleteRecordsFromTableWithName(kRawEventsMetadataTable,
                                              "metadata_fingerprint NOT IN (SELECT DISTINCT "
                                              "metadata_fingerprint FROM raw_events)",
                                              {}, error)
             .has_value();
}

// --- Bundle queue ---

bool APMDatabase::insertBundle(const APMPBMeasurementBundle& bundle, bool isRealtime,
                               platform::Error* error) {
  return insertBundle(bundle, std::string(), isRealtime, error);
}

// `encodedEvents` is taken by value and used as the buffer for the whole encoding: the head of the
// fields goes in front of it and the tail after it, so the events are not copied again.
bool APMDatabase::insertBundle(const APMPBMeasurementBundle& bundle, std::string encodedEvents,
                               bool isRealtime, platform::Error* error,
                               const AfterCommit& afterCommit) {
  std::optional<std::string> encoded = bundle.protoBuffer();
  if (encoded && !encodedEvents.empty()) {
    std::optional<size_t> at = queue_helpers::eventFieldOffset(*encoded);
    if (at) {
      encodedEvents.insert(0, *encoded, 0, *at);
      encodedEvents.append(*encoded, *at, std::string::npos);
      encoded = std::move(encodedEvents);
    } else {
      // Fields whose offset cannot be found drop the encoding, and the bundle is refused below as
      // nil.
      encoded.reset();
    }
  }
  if (!encoded || encoded->empty()) {
    APMSetError(error, 1, "Failed to insert nil bundle");
    return false;
  }
  std::optional<std::string> appID = APMPBMessageGetString(bundle, APMPBMeasurementBundle::kAppId);
  if (!appID || appID->empty()) {
    APMSetError(error, 1, "Failed to insert bundle without App ID");
    return false;
  }
  // The end time is required in milliseconds and must be at least 1.
  int64_t endMillis = APMPBMessageGetInt64(bundle, APMPBMeasurementBundle::kEndTimestampMillis);
  if (endMillis < 1) {
    APMSetError(error, 1, "Failed to insert bundle without valid timestamp");
    return false;
  }
  // maybeDeleteStaleData gives false when no cleanup is due, so only its nullopt, a failed delete,
  // stops the insert.
  if (!maybeDeleteStaleData(error, afterCommit)) return false;

  // Milliseconds to seconds, as the queue stores them: 1500 ms is stored as 1.5.
  double endSeconds = static_cast<double>(endMillis) / 1000.0;
  // A bundle further from now than the max queue time, in either direction, is only logged; it is
  // still stored.
  if (std::fabs(nowSeconds() - endSeconds) > limits()->maxQueueTime()) {
    APMLog(4, 12016, "Storing bundle outside of the max uploading time span");
  }
  absl::StatusOr<std::string> compressed = doz_dataByGzippingData(*encoded);
  if (!compressed.ok() || compressed->empty()) {
    APMSetError(error, 2, "Failed to compress bundle");
    return false;
  }
  APMLog(7, 12018, "Saving bundle. size (bytes)", std::to_string(compressed->size()));
  if (!store_) return refuseWithoutStore(error, "Upsert record failed. Database not open.");
  // Cleared before the write, so a failed upsert leaves no kept copy of a bundle that never
  // reached the table.
  lastQueuedBundle_.reset();
  if (!store_->upsertRecord({{"bundle_end_timestamp", Value(endSeconds)},
                             {"data", bytesValue(*compressed)},
                             {"is_realtime", Value(isRealtime ? 1 : 0)},
                             {"retry_count", Value(APMPBMessageGetInt32(
                                                 bundle, APMPBMeasurementBundle::kRetryCount))}},
                            kQueueTable, error)) {
    return false;
  }
  // Keeps the compressed bytes with their inflated encoding, so reading back the same row can skip
  // inflating.
  lastQueuedBundle_ = LastQueuedBundle{std::move(*compressed), std::move(*encoded)};
  return true;
}

// The kept bundle is used when its compressed bytes match exactly, and only once: it is moved out
// and cleared.
absl::StatusOr<std::string> APMDatabase::inflatedQueueData(std::string_view compressed) {
  // Only what inflating would give: a bundle past the inflater's cap fails as it would.
  if (lastQueuedBundle_ && lastQueuedBundle_->compressed == compressed &&
      lastQueuedBundle_->inflated.size() <= kDOZDefaultInflateLimit) {
    std::string inflated = std::move(lastQueuedBundle_->inflated);
    lastQueuedBundle_.reset();
    return inflated;
  }
  return doz_dataByInflatingGzippedData(compressed);
}

std::optional<std::vector<APMDatabase::QueuedBundle>> APMDatabase::queryBundlesWithCountLimit(
    int64_t countLimit, int64_t sizeLimit, platform::Error* error) {
  std::optional<std::vector<EncodedQueuedBundle>> encoded =
      queryEncodedBundlesWithCountLimit(countLimit, sizeLimit, error);
  if (!encoded) return std::nullopt;
  std::vector<QueuedBundle> bundles;
  bundles.reserve(encoded->size());
  for (const EncodedQueuedBundle& queued : *encoded) {
    // Joins the fields and events back into one encoding and parses it as a full bundle.
    std::optional<std::string> bytes = encodeBundleWithEvents(queued.fields, queued.events);
    std::optional<APMPBMeasurementBundle> bundle =
        bytes ? APMPBMeasurementBundle::initWithBuffer(
                    *bytes, measurement_messages::kDecodeLimitsForOwnBytes)
              : std::nullopt;
    // A bundle that fails to encode or parse is left out of the result but stays in the queue.
    if (bundle) bundles.emplace_back(std::move(*bundle), queued.rowID);
  }
  return bundles;
}

std::optional<std::vector<APMDatabase::EncodedQueuedBundle>>
APMDatabase::queryEncodedBundlesWithCountLimit(int64_t countLimit, int64_t sizeLimit,
                                               platform::Error* error) {
  // Rows are read oldest first by row ID, at most `countLimit` of them.
  std::optional<std::vector<Row>> rows =
      selectRows("SELECT rowid, data, retry_count FROM queue ORDER BY rowid ASC LIMIT ?",
                 {Value(countLimit)}, error);
  if (!rows) return std::nullopt;
  const Inflate inflate = [this](std::string_view compressed) {
    return inflatedQueueData(compressed);
  };
  // A size limit of zero or less becomes 0, which lets only the first bundle through.
  const uint64_t limit = sizeLimit > 0 ? static_cast<uint64_t>(sizeLimit) : 0;
  uint64_t total = 0;
  std::vector<EncodedQueuedBundle> taken;
  std::vector<int64_t> undecodable;
  for (const Row& row : *rows) {
    std::optional<EncodedQueuedBundle> queued = encodedQueueRow(row, inflate);
    if (!queued) {
      auto rowID = row.find("rowid");
      if (rowID != row.end() && rowID->second.isInt()) {
        undecodable.push_back(*rowID->second.asInt());
      }
      continue;
    }
    // The size of the bundle as it is sent: its fields (with the retry count) and its events as
    // read, so the events are not encoded again only to be counted.
    std::optional<std::string> fields = queued->fields.protoBuffer();
    uint64_t size = (fields ? fields->size() : 0) + queued->events.size();
    // The first bundle goes whatever its size; later ones only while they fit. Written so that
    // the sum cannot overflow.
    if (!taken.empty() && (total > limit || size > limit - total)) break;
    taken.push_back(std::move(*queued));
    // The total saturates at the largest uint64 instead of wrapping.
    total = size > std::numeric_limits<uint64_t>::max() - total
                ? std::numeric_limits<uint64_t>::max()
                : total + size;
    // A first bundle larger than the limit is returned on its own; nothing more is read.
    if (total > limit) break;
  }
  // Only rows looked at before the size limit stopped the loop are counted as undecodable.
  if (!undecodable.empty()) {
    // A row that no longer inflates or parses never will: left in place it would keep the queue
    // from ever being empty, and every pass would read it again.
    platform::Error deleteError;
    // A failed delete is neither logged nor reported: the bundles read are still returned, and the
    // rows will be seen again on a later pass.
    if (deleteBundlesWithRowIDs(undecodable, &deleteError)) {
      APMLog(1, kUndecodableBundlesDeletedCode,
             "Data loss. Deleted queued bundles that cannot be decoded. Count, first RowID, "
             "last RowID",
             static_cast<int64_t>(undecodable.size()), undecodable.front(), undecodable.back());
    }
  }
  return taken;
}

std::optional<std::vector<APMDatabase::QueuedBundle>> APMDatabase::queryBundlesWithRowIDs(
    const std::vector<int64_t>& rowIDs, platform::Error* error) {
  std::string clause;
  Value::Array parameters;
  if (!rowIDClause(rowIDs, &clause, &parameters, error)) return std::nullopt;
  // The query has no ORDER BY, so the bundles come back in whatever order the table gives.
  std::optional<std::vector<Row>> rows = selectRows(
      absl::StrCat("SELECT rowid, data, retry_count FROM queue WHERE ", clause), parameters, error);
  if (!rows) return std::nullopt;
  const Inflate inflate = [this](std::string_view compressed) {
    return inflatedQueueData(compressed);
  };
  std::vector<QueuedBundle> bundles;
  for (const Row& row : *rows) {
    // A row that does not decode is skipped with its error dropped; nothing is deleted here.
    if (std::optional<QueuedBundle> queued = decodeQueueRow(row, inflate, nullptr)) {
      bundles.push_back(std::move(*queued));
    }
  }
  return bundles;
}

bool APMDatabase::incrementRetryCounterForBundlesWithIDs(const std::vector<int64_t>& rowIDs,
                                                         platform::Error* error) {
  if (rowIDs.empty()) {
    APMSetError(error, 1, "Failed to increment retry counter");
    return false;
  }
  // Only logs when some row already sits at the cap; the increment below still runs for the rest.
  std::optional<bool> atLimit =
      booleanForQuery("SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)",
                      {Value(kMaxRetryCount)}, nullptr);
  if (atLimit.value_or(false)) {
    APMLog(1, 12054, "The number of upload retries exceeds the limit. Will remain unchanged.");
  }
  std::string clause;
  Value::Array parameters;
  if (!rowIDClause(rowIDs, &clause, &parameters, error)) return false;
  // Bound to the trailing `retry_count < ?`, after the row IDs, so a count already at the cap is
  // left unchanged.
  parameters.emplace_back(kMaxRetryCount);
  if (!store_) return refuseWithoutStore(error, "Increase column failed. Database not open.");
  return store_->increaseColumn("retry_count", 1, kQueueTable,
                                absl::StrCat(clause, " AND retry_count < ?"), parameters, error);
}

bool APMDatabase::deleteBundlesWithRowIDs(const std::vector<int64_t>& rowIDs,
                                          platform::Error* error) {
  std::string clause;
  Value::Array parameters;
  if (!rowIDClause(rowIDs, &clause, &parameters, error)) return false;
  if (!store_)
    return refuseWithoutStore(error, "Delete records with condition failed. Database not open.");
  // Succeeds whenever the delete runs, including when none of the IDs matched a row.
  return store_->deleteRecordsFromTableWithName(kQueueTable, clause, parameters, error).has_value();
}

bool APMDatabase::deleteStaleBundlesOlderThanMaxAge(double maxAgeSeconds, platform::Error* error) {
  if (maxAgeSeconds < 0) {
    APMSetError(error, 1, "Cannot delete stale bundles after negative time period");
    return false;
  }
  // Removes bundles whose end time differs from now by more than the max age, in the future as
  // well as the past. A store that is not open gives false without setting an error.
  return store_ &&
         store_
             ->deleteRecordsFromTableWithName(
                 kQueueTable, "abs(bundle_end_timestamp - cast(? as REAL)) > cast(? as REAL)",
                 {Value(nowSeconds()), Value(maxAgeSeconds)}, error)
             .has_value();
}

bool APMDatabase::deleteStaleRawEventsDataOlderThanMaxAge(double maxAgeSeconds,
                                                          platform::Error* error) {
  if (maxAgeSeconds < 0) {
    APMSetError(error, 1, "Cannot delete stale raw events given negative time period");
    return false;
  }
  if (!store_) return false;
  std::optional<int64_t> deleted = store_->deleteRecordsFromTableWithName(
      kRawEventsTable, "abs(timestamp - cast(? as REAL)) > cast(? as REAL)",
      {Value(nowSeconds()), Value(maxAgeSeconds)}, error);
  if (!deleted) return false;
  // Metadata is pruned only when events were removed; otherwise the references have not changed.
  if (*deleted == 0) return true;
  return deleteUnusedRawEventsMetadata(error);
}

std::optional<bool> APMDatabase::maybeDeleteStaleData(platform::Error* error,
                                                      const AfterCommit& afterCommit) {
  double now = nowSeconds();
  // With no persisted config the last run counts as time zero.
  double last = persistedConfig_ ? persistedConfig_->lastDeleteStaleBundlesTimestamp() : 0.0;
  std::shared_ptr<const APMConfigLimits> limits = this->limits();
  // False means not due: the last cleanup is within the interval of now, in either direction.
  if (std::fabs(now - last) <= limits->databaseDeleteStaleBundlesInterval()) return false;
  double maxAge = limits->maxQueueTime();
  // Raw events go first, then bundles; a failure of either returns nullopt and leaves the
  // timestamp unmarked, so cleanup is tried again next time.
  if (!deleteStaleRawEventsDataOlderThanMaxAge(maxAge, error)) return std::nullopt;
  if (!deleteStaleBundlesOlderThanMaxAge(maxAge, error)) return std::nullopt;
  if (persistedConfig_) {
    // Captures the config pointer by value, so the mark can run after this call has returned.
    std::function<void()> mark = [config = persistedConfig_, now] {
      config->setLastDeleteStaleBundlesTimestamp(now);
    };
    // With an afterCommit hook the timestamp is set through it; without one it is set at once.
    if (afterCommit) {
      afterCommit(std::move(mark));
    } else {
      mark();
    }
  }
  return true;
}

APMDatabase::QueueSummary* APMDatabase::currentQueueSummary() {
  // A null result means no stamp is available, and callers then pass no slot to keep a result in.
  std::optional<APMSqliteStore::TableStamp> stamp = stampKeeping(kQueueTable, queueSummary_);
  if (!stamp) return nullptr;
  // A fresh summary is made when none is kept, for the queries below to fill in.
  if (!queueSummary_) queueSummary_ = StampedRead<QueueSummary>{*stamp, QueueSummary{}};
  return &queueSummary_->value;
}

std::optional<bool> APMDatabase::isQueuedBundleTableEmpty(platform::Error* error) {
  QueueSummary* summary = currentQueueSummary();
  // The `empty` slot of the summary is passed in to keep the answer, or null when there is no
  // summary.
  return keptBooleanForQuery(summary != nullptr ? &summary->empty : nullptr,
                             "SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {}, error);
}

std::optional<bool> APMDatabase::containsRealtimeBundlesWithError(platform::Error* error) {
  QueueSummary* summary = currentQueueSummary();
  // The flag is bound, so that the statement is prepared once and kept.
  return keptBooleanForQuery(summary != nullptr ? &summary->hasRealtime : nullptr,
                             "SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = ? LIMIT 1)",
                             {Value(1)}, error);
}

std::optional<double> APMDatabase::queryLatestBundleTime(platform::Error* error) {
  QueueSummary* summary = currentQueueSummary();
  // The latest end time of the queued bundles, in seconds, with the summary's `latestBundleTime`
  // slot passed in to keep it.
  return keptDoubleForQuery(summary != nullptr ? &summary->latestBundleTime : nullptr,
                            "SELECT MAX(bundle_end_timestamp) FROM queue", error);
}
