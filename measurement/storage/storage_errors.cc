/*
 * Builds a measurement-domain error and, only when a SQLite result code or the damaged mark is
 * given, rebuilds it with a local copy of its user info that carries those keys.
 */
#include "measurement/storage/storage_errors.h"

platform::Error APMStorageError(int64_t code, std::string_view description,
                                std::string_view monitorContext, std::optional<int> resultCode,
                                bool damaged) {
  platform::Error error = apm_errorWithCode(code, description, monitorContext);
  // With neither extra, the base error is returned as made.
  if (!resultCode && !damaged) return error;
  platform::Value::Dictionary userInfo = error.userInfo();
  if (resultCode) userInfo.emplace(kSqliteResultCodeKey, *resultCode);
  if (damaged) userInfo.emplace(kDatabaseDamagedKey, true);
  return platform::Error(error.domain(), error.code(), std::move(userInfo));
}
