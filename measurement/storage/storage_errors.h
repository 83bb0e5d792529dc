// How the storage layer makes its errors.
//
// Errors are the measurement library's own (error_helpers.h). An error that SQLite reported also
// carries SQLite's extended result code, and an error that shows the database file or its schema
// to be unusable carries a "damaged" mark: the owners of a database delete the file only on such
// an error, never on a passing one (busy, locked, no space).
#ifndef MEASUREMENT_STORAGE_STORAGE_ERRORS_H_
#define MEASUREMENT_STORAGE_STORAGE_ERRORS_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "measurement/foundation/error_helpers.h"
#include "measurement/foundation/monitor.h"
#include "platform/foundation/error.h"

// User-info keys added by the storage layer.
inline constexpr std::string_view kSqliteResultCodeKey = "APMSqliteResultCode";
inline constexpr std::string_view kDatabaseDamagedKey = "APMDatabaseDamaged";

// A measurement-domain error; `resultCode` and `damaged` are added to its user info when given.
platform::Error APMStorageError(int64_t code, std::string_view description,
                                std::string_view monitorContext = {},
                                std::optional<int> resultCode = std::nullopt, bool damaged = false);

// Stores an error made earlier through `error` when it is not null.
inline void APMStorageSetError(platform::Error* error, platform::Error value) {
  if (error) *error = std::move(value);
}

// Whether an out-parameter was filled: a default-constructed error has no domain.
inline bool APMStorageErrorIsSet(const platform::Error& error) { return !error.domain().empty(); }

#endif  // MEASUREMENT_STORAGE_STORAGE_ERRORS_H_
