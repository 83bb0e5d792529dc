// Small readers of the rows the measurement database returns (column name -> value), shared by its
// source files. A missing column, or one of another type, reads as nullopt.
#ifndef MEASUREMENT_STORAGE_DATABASE_ROWS_H_
#define MEASUREMENT_STORAGE_DATABASE_ROWS_H_

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "measurement/storage/measurement_database.h"
#include "platform/foundation/value.h"

namespace storage_rows {

inline platform::Value bytesValue(std::string_view bytes) {
  return platform::Value(platform::Value::Data(bytes.begin(), bytes.end()));
}

inline int32_t clampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// Any number, as a 64-bit integer.
inline std::optional<int64_t> int64Column(const APMDatabase::Row& row, std::string_view column) {
  auto it = row.find(column);
  if (it == row.end() || !it->second.isNumber()) return std::nullopt;
  return it->second.toInt64();
}

// Any number, clamped to the 32-bit range.
inline std::optional<int32_t> clampedInt32Column(const APMDatabase::Row& row,
                                                 std::string_view column) {
  std::optional<int64_t> value = int64Column(row, column);
  if (!value) return std::nullopt;
  return clampToInt32(*value);
}

// An integer column only, narrowed as stored.
inline std::optional<int32_t> int32Column(const APMDatabase::Row& row, std::string_view column) {
  auto it = row.find(column);
  if (it == row.end() || !it->second.isInt()) return std::nullopt;
  return static_cast<int32_t>(*it->second.asInt());
}

inline std::optional<double> doubleColumn(const APMDatabase::Row& row, std::string_view column) {
  auto it = row.find(column);
  if (it == row.end() || !it->second.isNumber()) return std::nullopt;
  return it->second.toDouble();
}

inline std::optional<std::string> textColumn(const APMDatabase::Row& row, std::string_view column) {
  auto it = row.find(column);
  if (it == row.end() || !it->second.isString()) return std::nullopt;
  return *it->second.asString();
}

inline std::optional<std::string> bytesColumn(const APMDatabase::Row& row,
                                              std::string_view column) {
  auto it = row.find(column);
  if (it == row.end() || !it->second.isData()) return std::nullopt;
  const platform::Value::Data& data = *it->second.asData();
  return std::string(data.begin(), data.end());
}

}  // namespace storage_rows

#endif  // MEASUREMENT_STORAGE_DATABASE_ROWS_H_
