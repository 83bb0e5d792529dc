// The measurement database's audience filters and conversion values.

#include <string>

#include "absl/strings/str_join.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/storage_errors.h"

namespace {

using platform::Value;

Value bytesValue(std::string_view bytes) { return Value(Value::Data(bytes.begin(), bytes.end())); }

std::optional<int32_t> int32Column(const APMDatabase::Row& row, std::string_view column) {
  auto it = row.find(column);
  if (it == row.end() || !it->second.isInt()) return std::nullopt;
  return static_cast<int32_t>(*it->second.asInt());
}

std::optional<std::string> textColumn(const APMDatabase::Row& row, std::string_view column) {
  auto it = row.find(column);
  if (it == row.end() || !it->second.isString()) return std::nullopt;
  return *it->second.asString();
}

std::optional<std::string> bytesColumn(const APMDatabase::Row& row, std::string_view column) {
  auto it = row.find(column);
  if (it == row.end() || !it->second.isData()) return std::nullopt;
  const Value::Data& data = *it->second.asData();
  return std::string(data.begin(), data.end());
}

// "(audience_id=? AND filter_id=?) OR ..." with the pairs bound in order.
template <typename Filter>
std::string filterPairsCondition(const std::vector<Filter>& filters, Value::Array* parameters) {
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

// --- Property filters ---

bool APMDatabase::updatePropertyFilters(const std::vector<APMPropertyFilter>& filters,
                                        platform::Error* error) {
  if (filters.empty()) {
    APMSetError(error, 1, "Received empty property filters to update");
    return false;
  }
  for (const APMPropertyFilter& filter : filters) {
    if (filter.propertyName().empty()) {
      APMSetError(error, 3,
                  "Received property filter with empty property name for getting dictionary "
                  "representation");
      return false;
    }
    if (filter.data().empty()) {
      APMSetError(error, 3,
                  "Received property filter with empty data for getting dictionary representation");
      return false;
    }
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
  if (propertyName.empty()) {
    APMSetError(error, 1, "Received empty property name for getting property filters");
    return std::nullopt;
  }
  platform::Error conversionError;
  std::optional<std::vector<APMPropertyFilter>> filters =
      dataTypesFromTableWithName<APMPropertyFilter>(
          kPropertyFiltersTable, "property_name", Value(propertyName), error,
          [&](const Row& row) -> std::optional<APMPropertyFilter> {
            std::optional<int32_t> audienceID = int32Column(row, "audience_id");
            std::optional<int32_t> filterID = int32Column(row, "filter_id");
            std::optional<std::string> name = textColumn(row, "property_name");
            std::optional<std::string> data = bytesColumn(row, "data");
            if (!audienceID || !filterID || !name || !data) {
              conversionError =
                  APMStorageError(3, "Received empty dictionary for getting property filter");
              return std::nullopt;
            }
            // The flags come from the filter itself; data that no longer decodes gives none.
            bool sessionScoped = false, dynamic = false, sequence = false;
            if (std::optional<APMPBPropertyFilter> decoded =
                    APMPBPropertyFilter::initWithBuffer(*data)) {
              sessionScoped = APMPBMessageGetBool(*decoded, APMPBPropertyFilter::kSessionScoped);
              dynamic = APMPBMessageGetBool(*decoded, APMPBPropertyFilter::kDynamic);
              sequence = APMPBMessageGetBool(*decoded, APMPBPropertyFilter::kSequence);
            }
            return APMPropertyFilter(*audienceID, *filterID, std::move(*name), std::move(*data),
                                     sessionScoped, dynamic, sequence);
          });
  if (!filters && APMStorageErrorIsSet(conversionError)) APMStorageSetError(error, conversionError);
  return filters;
}

bool APMDatabase::deletePropertyFilters(const std::vector<APMPropertyFilter>& filters,
                                        platform::Error* error) {
  if (filters.empty()) {
    APMSetError(error, 1, "Received empty property filters to delete");
    return false;
  }
  Value::Array parameters;
  std::string condition = filterPairsCondition(filters, &parameters);
  return store_ && store_->deleteRecordsFromTableWithName(kPropertyFiltersTable, condition,
                                                          parameters, error);
}

bool APMDatabase::deleteAllEventFilters(platform::Error* error) {
  return store_ && store_->deleteAllRecordsFromTableWithName(kEventFiltersTable, error);
}

bool APMDatabase::deleteAllPropertyFilters(platform::Error* error) {
  return store_ && store_->deleteAllRecordsFromTableWithName(kPropertyFiltersTable, error);
}

std::optional<std::vector<int32_t>> APMDatabase::allAudienceIDs(platform::Error* error) {
  std::optional<std::vector<Row>> rows = selectRows(
      "SELECT audience_id FROM event_filters UNION SELECT audience_id FROM property_filters", {},
      error);
  if (!rows) return std::nullopt;
  std::vector<int32_t> ids;
  for (const Row& row : *rows) {
    std::optional<int32_t> id = int32Column(row, "audience_id");
    if (!id) {
      APMSetError(error, 1, "Received nil audience ID for querying all audience IDs");
      return std::nullopt;
    }
    ids.push_back(*id);
  }
  return ids;
}

std::optional<std::map<int32_t, std::vector<int32_t>>> APMDatabase::allSessionScopedFilters(
    platform::Error* error) {
  std::optional<std::vector<Row>> rows = selectRows(
      "SELECT audience_id, filter_id FROM event_filters WHERE session_scoped = 1 UNION SELECT "
      "audience_id, filter_id FROM property_filters WHERE session_scoped = 1",
      {}, error);
  if (!rows) return std::nullopt;
  std::map<int32_t, std::vector<int32_t>> filters;
  for (const Row& row : *rows) {
    std::optional<int32_t> audienceID = int32Column(row, "audience_id");
    std::optional<int32_t> filterID = int32Column(row, "filter_id");
    if (audienceID && filterID) filters[*audienceID].push_back(*filterID);
  }
  return filters;
}

// --- Conversion values ---

bool APMDatabase::updateODMValue(std::string_view value, std::string_view name, double setTimestamp,
                                 platform::Error* error) {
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
  return firstRow(kODMValuesTable, "name", Value(name), error);
}

bool APMDatabase::deleteODMValueWithName(std::string_view name, platform::Error* error) {
  if (name.empty()) {
    APMSetError(error, 1, "Received ODM value with empty name for delete");
    return false;
  }
  return store_ &&
         store_->deleteRecordFromTableWithName(kODMValuesTable, "name", Value(name), error);
}
