// The measurement database's user properties.

#include <string>

#include "measurement/foundation/data_type_validator.h"
#include "measurement/foundation/names.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/storage_errors.h"

namespace {

using platform::Value;

// Turns a stored row back into a user property. It gives nullopt when the name is not text, the
// timestamp is not a number, or the value column is missing or holds a kind valueFromColumn
// refuses, and it reports no error in any of these cases.
std::optional<APMUserAttribute> attributeFromRow(const APMDatabase::Row& row) {
  auto name = row.find("name");
  auto value = row.find("value");
  auto timestamp = row.find("set_timestamp");
  if (name == row.end() || !name->second.isString() || value == row.end() ||
      timestamp == row.end() || !timestamp->second.isNumber()) {
    return std::nullopt;
  }
  // A blob or null value fails here, so one such row makes the whole property unreadable rather
  // than giving it a default value.
  std::optional<APMValue> converted = APMDatabase::valueFromColumn(value->second);
  if (!converted) return std::nullopt;
  // Origin is optional in the row: a missing or non-text origin becomes the empty string instead
  // of failing the row.
  auto origin = row.find("origin");
  std::string originText =
      origin != row.end() && origin->second.isString() ? *origin->second.asString() : "";
  return APMUserAttribute::initWithOrigin(originText, *name->second.asString(),
                                          std::move(*converted), *timestamp->second.toDouble());
}

}  // namespace

// This is the inverse of valueFromColumn. Strings become text and doubles become real, while every
// other kind goes through int64Value, so an integer 5 is stored as SQLite integer 5.
Value APMDatabase::columnValue(const APMValue& value) {
  if (value.isString()) return Value(*value.stringValue());
  if (value.isDouble()) return Value(value.doubleValue());
  return Value(value.int64Value());
}

// Only text, integer and real columns convert; null and blob columns give nullopt before
// valueFromObject sees them.
std::optional<APMValue> APMDatabase::valueFromColumn(const Value& column) {
  if (!column.isString() && !column.isInt() && !column.isDouble()) return std::nullopt;
  return APMValue::valueFromObject(column);
}

// Checks run in order: empty origin (error 3), then empty name (error 1), then an empty string
// value (error 1), and the first failure stops the write. Non-string values, including integer
// zero, pass unchecked.
bool APMDatabase::updateUserAttribute(const APMUserAttribute& attribute, platform::Error* error) {
  if (attribute.origin().empty()) {
    APMSetError(error, 3,
                "Received user property with empty origin for getting dictionary representation");
    return false;
  }
  if (attribute.name().empty()) {
    APMSetError(error, 1,
                "Received user property with empty name for getting dictionary representation");
    return false;
  }
  if (attribute.value().isString() && attribute.value().stringValue()->empty()) {
    APMSetError(error, 1, "Received empty string value for user property");
    return false;
  }
  // This is an upsert keyed on name. An existing name is updated in place, while a new name is
  // refused once the table holds kUserAttributesLimit rows.
  return upsertDataType({{"origin", Value(attribute.origin())},
                         {"name", Value(attribute.name())},
                         {"value", columnValue(attribute.value())},
                         {"set_timestamp", Value(attribute.lastSetTimestamp())}},
                        kUserAttributesTable, "name", Value(attribute.name()), kUserAttributesLimit,
                        error);
}

// An empty name is not refused here; it simply finds nothing.
std::optional<APMUserAttribute> APMDatabase::userAttributeWithName(std::string_view name,
                                                                   platform::Error* error) {
  // Only a complete kept read can prove a name is absent, so a miss in it returns nullopt without
  // touching the store. An incomplete kept read falls through to a query.
  if (const UserAttributesRead* kept = completeUserAttributesIfKept()) {
    for (const APMUserAttribute& attribute : kept->attributes) {
      if (attribute.name() == name) return attribute;
    }
    return std::nullopt;
  }
  // A row that exists but fails attributeFromRow also gives nullopt, which the return value cannot
  // tell apart from a missing name.
  std::optional<Row> row = firstRow(kUserAttributesTable, "name", Value(name), error);
  if (!row) return std::nullopt;
  return attributeFromRow(*row);
}

// Returns nullopt on a refused name or a failed query, so callers must tell nullopt apart from
// false.
std::optional<bool> APMDatabase::containsUserAttributeWithName(std::string_view name,
                                                               platform::Error* error) {
  if (name.empty()) {
    APMSetError(error, 1, "Received empty user property name for exists query");
    return std::nullopt;
  }
  if (const UserAttributesRead* kept = completeUserAttributesIfKept()) {
    for (const APMUserAttribute& attribute : kept->attributes) {
      if (attribute.name() == name) return true;
    }
    return false;
  }
  return booleanForQuery("SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)",
                         {Value(name)}, error);
}

// Counts straight from the store on every call, never from a kept read.
std::optional<int64_t> APMDatabase::userAttributeCountForOrigin(std::string_view origin,
                                                                platform::Error* error) {
  if (origin.empty()) {
    APMSetError(error, 1, "Received empty user property origin for count query");
    return std::nullopt;
  }
  // Without an open store this returns nullopt and leaves error untouched.
  if (!store_) return std::nullopt;
  std::optional<Value> count = store_->numberForQuery(
      "SELECT count(1) FROM user_attributes WHERE origin = ?", {Value(origin)}, error);
  if (!count) return std::nullopt;
  return count->toInt64();
}

std::optional<int64_t> APMDatabase::publicUserAttributeCount(platform::Error* error) {
  // '!' escapes the LIKE wildcard, so '!_%' means names starting with a literal underscore. For
  // example, "_fot" is excluded and "za_custom" is counted.
  return countForQuery("SELECT count(1) FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!'",
                       error);
}

// With includingInternal true the whole kept list is copied out. Otherwise three filters drop
// names with a leading underscore, names with a reserved prefix, and names in the reserved name
// map.
std::optional<std::vector<APMUserAttribute>> APMDatabase::userAttributesIncludingInternal(
    bool includingInternal, platform::Error* error) {
  const UserAttributesRead* read = currentUserAttributes(error);
  if (read == nullptr) return std::nullopt;
  if (includingInternal) return read->attributes;
  std::vector<APMUserAttribute> attributes;
  for (const APMUserAttribute& attribute : read->attributes) {
    const std::string& name = attribute.name();
    if (!name.empty() && name.front() == '_') continue;
    if (APMDataTypeValidator::hasReservedPrefixes(name)) continue;
    if (APMReservedUserPropertyNameMap().count(name)) continue;
    attributes.push_back(attribute);
  }
  return attributes;
}

// Answers from the kept read when stampKeeping leaves it in place; otherwise it reads the table
// again, up to kUserAttributesLimit rows. The returned pointer points into a member and stays
// valid only until the next call that replaces that member.
const APMDatabase::UserAttributesRead* APMDatabase::currentUserAttributes(platform::Error* error) {
  std::optional<APMSqliteStore::TableStamp> stamp =
      stampKeeping(kUserAttributesTable, userAttributesRead_);
  if (userAttributesRead_) return &userAttributesRead_->value;
  size_t rows = 0;
  std::optional<std::vector<APMUserAttribute>> attributes =
      allDataTypesFromTableWithName<APMUserAttribute>(
          kUserAttributesTable, kUserAttributesLimit, error,
          [&rows](const Row& row) -> std::optional<APMUserAttribute> {
            // Every row handed to the callback is counted, including rows attributeFromRow
            // rejects, so the count can exceed the length of the converted list.
            ++rows;
            return attributeFromRow(row);
          });
  if (!attributes) return nullptr;
  UserAttributesRead read;
  // Complete means every row converted and the read stopped short of the limit. With a limit of
  // 1000, a read of 1000 rows may have been cut off, so it is not complete and lookups still go to
  // the store.
  read.complete = rows == attributes->size() && static_cast<int64_t>(rows) < kUserAttributesLimit;
  read.attributes = std::move(*attributes);
  if (!stamp) {
    // Nothing can tell later whether it is still current: handed out once, then forgotten.
    transientUserAttributes_ = std::move(read);
    return &transientUserAttributes_;
  }
  // With a stamp the read is kept and reused by later calls until stampKeeping drops it.
  userAttributesRead_ = StampedRead<UserAttributesRead>{*stamp, std::move(read)};
  return &userAttributesRead_->value;
}

// Gives the kept read only when it is complete and still current; it never reads the table itself.
const APMDatabase::UserAttributesRead* APMDatabase::completeUserAttributesIfKept() {
  if (!userAttributesRead_ || !userAttributesRead_->value.complete) return nullptr;
  // stampKeeping may discard the kept read, which is why the member is tested again afterwards.
  stampKeeping(kUserAttributesTable, userAttributesRead_);
  return userAttributesRead_ ? &userAttributesRead_->value : nullptr;
}

std::optional<std::vector<APMUserAttribute>> APMDatabase::allLifetimeValueUserAttributes(
    platform::Error* error) {
  // Newest first by set_timestamp; "!_ltv!_%" matches names beginning with the literal "_ltv_".
  std::optional<std::vector<Row>> rows = selectRows(
      "SELECT * FROM user_attributes WHERE name LIKE '!_ltv!_%' ESCAPE '!' ORDER BY "
      "set_timestamp DESC",
      {}, error);
  if (!rows) return std::nullopt;
  std::vector<APMUserAttribute> attributes;
  for (const Row& row : *rows) {
    std::optional<APMUserAttribute> attribute = attributeFromRow(row);
    // Unlike the kept read, where bad rows are only counted, one unconvertible row here fails the
    // whole list.
    if (!attribute) return std::nullopt;
    attributes.push_back(std::move(*attribute));
  }
  return attributes;
}

// No empty-name check: an empty name is passed to the store as is.
bool APMDatabase::deleteUserAttributeWithName(std::string_view name, platform::Error* error) {
  if (!store_) return refuseWithoutStore(error, "Delete record failed. Database not open.");
  return store_->deleteRecordFromTableWithName(kUserAttributesTable, "name", Value(name), error);
}
