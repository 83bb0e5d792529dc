// Minimal forms of the user-property and default-parameter operations the event road calls, until
// their own work replaces this file.
#include "absl/strings/numbers.h"
#include "measurement/core/measurement.h"
#include "measurement/data/identity.h"
#include "measurement/storage/measurement_database.h"
#include "platform/dispatch/clock.h"

// Reads and writes user attributes in the measurement database and builds the parameters for a
// consented first-open event. Each method that uses database_ returns early when it is null:
// false, no write, or no deletion. "_lair" is written only when "_id" exists and a lookup of
// "_lair" succeeded and found nothing. The first-open parameters come from the previous first-open
// count and the "_fi" attribute, and paramsWithAddedFirstOpenConsentedEventParams lays the
// caller's parameters over them.
bool APMMeasurement::hasUserPropertyUserIDOnWorkerQueue() {
  if (database_ == nullptr) return false;
  platform::Error error;
  // A failed lookup gives an empty optional, which counts as absent.
  return database_->containsUserAttributeWithName("_id", &error).value_or(false);
}

void APMMeasurement::setLastAdvertisingIDResetUserPropertyOnWorkerQueue() {
  if (database_ == nullptr || !hasUserPropertyUserIDOnWorkerQueue()) return;
  platform::Error error;
  std::optional<bool> hasLair = database_->containsUserAttributeWithName("_lair", &error);
  // A failed lookup also stops here, so nothing is written while the presence of "_lair" is
  // unknown.
  if (!hasLair || *hasLair) return;
  setUserAttributeOnWorkerQueue("_lair", APMValue(int64_t{1}),
                                platform::dispatch::runtimeClock()->nowSeconds());
  // The flag is cleared only after the write call, and only when identity_ is set.
  if (identity_) identity_->setShouldSetLastAdvertisingIDResetUserProperty(false);
}

APMParameters APMMeasurement::firstOpenConsentedEventParams() {
  int64_t count = 0;
  if (auto text = previousFirstOpenCount()) {
    // Text that does not parse resets count to 0. For example "3" gives _pfo 2, while "1" or "abc"
    // gives 0.
    if (!absl::SimpleAtoi(*text, &count)) count = 0;
  }
  int64_t unwanted = 0;
  if (database_) {
    platform::Error error;
    if (auto fi = database_->userAttributeWithName("_fi", &error)) {
      const APMValue& value = fi->value();
      const double number =
          value.isDouble() ? value.doubleValue() : static_cast<double>(value.int64Value());
      // For example an "_fi" of 0 or 0.5 gives _uwa 1, and 1 or more gives 0. With no attribute or
      // no database, _uwa stays 0.
      unwanted = number < 1 ? 1 : 0;
    }
  }
  return {{"_pfo", APMValue(count > 1 ? count - 1 : int64_t{0})}, {"_uwa", APMValue(unwanted)}};
}

APMParameters APMMeasurement::paramsWithAddedFirstOpenConsentedEventParams(
    const APMParameters& parameters) {
  APMParameters result = firstOpenConsentedEventParams();
  // On a duplicate name the caller's value wins.
  for (const auto& [name, value] : parameters) result.insert_or_assign(name, value);
  return result;
}

void APMMeasurement::backfillSessionID(const APMValue&, const APMValue&) {}

void APMMeasurement::removeUserAttributeOnWorkerQueue(const APMUserAttribute& attribute) {
  if (database_ == nullptr) return;
  platform::Error error;
  database_->deleteUserAttributeWithName(attribute.name(), &error);
}
