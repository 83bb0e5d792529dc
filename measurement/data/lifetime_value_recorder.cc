/*
 * Adds each purchase event's amount to a per-currency running total kept as a user attribute in
 * the measurement database. recordLifetimeValueToDatabase skips non-purchase events and checks the
 * currency and value parameters. It converts the value with amountInMicros, then reads every
 * lifetime-value attribute to find the matching currency. A matching total is summed with an
 * overflow check; a new currency at the tracked limit first deletes the last attribute in that
 * list. Bad input is logged and answered true, while an out-of-range amount or a database failure
 * is answered false.
 */
#include "measurement/data/lifetime_value_recorder.h"

#include <cmath>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "measurement/data/audience_filters.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/user_attribute.h"
#include "measurement/storage/storage_errors.h"
#include "platform/dispatch/queue.h"

namespace {

// Attribute names are this prefix plus the upper-cased code, so "usd" and "USD" share "_ltv_USD".
constexpr std::string_view kPrefix = "_ltv_";

// Exactly three ASCII letters.
bool isCurrencyCode(const std::string& code) {
  // Only the length and the letters are checked, so "USDX" and "U$D" fail while any three letters
  // pass.
  if (code.size() != 3) return false;
  for (char c : code) {
    if (!absl::ascii_isalpha(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A double as an int64 when it lies inside the range (NaN and infinities do not).
std::optional<int64_t> toInt64(double value) {
  // 2^63 is exactly representable; every double below it converts.
  if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return std::nullopt;
  // In range, the cast truncates toward zero and cannot overflow; NaN fails both comparisons above
  // and has already been refused.
  return static_cast<int64_t>(value);
}

}  // namespace

bool APMLifetimeValueRecorder::isEcommercePurchaseEvent(const APMEvent& event) {
  const std::string& name = event.name();
  return name == "ecommerce_purchase" || name == "purchase" || name == "refund";
}

bool APMLifetimeValueRecorder::isPurchaseEvent(const APMEvent& event) {
  return event.name() == "_iap" || event.name() == "in_app_purchase" ||
         isEcommercePurchaseEvent(event);
}

bool APMIsAdEvent(const APMEvent& event) {
  return event.origin() == "am" || event.name() == "_xa" || event.name() == "_xu";
}

std::optional<int64_t> APMLifetimeValueRecorder::amountInMicros(const APMEvent& event,
                                                                const APMValue& value) {
  const double number =
      value.isDouble() ? value.doubleValue() : static_cast<double>(value.int64Value());
  // "_iap" values are kept in their own units, not scaled: an int64 passes through and a double is
  // truncated, so 2.9 becomes 2.
  if (event.name() == "_iap") {
    if (value.isInt64()) return value.int64Value();
    return toInt64(std::trunc(number));
  }
  // std::round rounds halves away from zero.
  // Integers are scaled exactly while the product fits; the rest goes through the double.
  constexpr int64_t kExactLimit = INT64_MAX / 1000000;
  std::optional<int64_t> amount =
      value.isInt64() && value.int64Value() >= -kExactLimit && value.int64Value() <= kExactLimit
          ? std::optional<int64_t>(value.int64Value() * 1000000)
          : toInt64(std::round(number * 1000000.0));
  if (!amount) return std::nullopt;
  if (event.name() == "refund") {
    // Negating INT64_MIN would overflow, so such an amount is refused rather than negated.
    if (*amount == INT64_MIN) return std::nullopt;
    return -*amount;
  }
  return amount;
}

bool APMLifetimeValueRecorder::recordLifetimeValueToDatabase(
    APMDatabase* database, const APMEvent& event, const std::shared_ptr<platform::Clock>& clock) {
  // Non-purchase events count as handled, so the caller does not treat them as failures.
  if (!isPurchaseEvent(event)) return true;
  const APMParameters& parameters = event.parameters();
  auto currencyIt = parameters.find("currency");
  if (currencyIt == parameters.end() || !currencyIt->second.stringValue() ||
      !isCurrencyCode(*currencyIt->second.stringValue())) {
    APMLog(1, 22000, "Cannot record transaction with invalid currency code",
           currencyIt == parameters.end() ? APMLogContext() : currencyIt->second.logContext());
    return true;
  }
  auto valueIt = parameters.find("value");
  if (valueIt == parameters.end() || !(valueIt->second.isDouble() || valueIt->second.isInt64())) {
    APMLog(1, 22001, "Cannot record transaction with invalid transaction value",
           valueIt == parameters.end() ? APMLogContext() : valueIt->second.logContext());
    return true;
  }
  std::optional<int64_t> amount = amountInMicros(event, valueIt->second);
  if (!amount) {
    APMLog(1, 22002, "Cannot record transaction with value that is out of bounds",
           valueIt->second.logContext());
    return false;
  }
  // The database is checked only after validation, so invalid or ignored events still return true
  // without one.
  if (!database) return false;
  const std::string name =
      std::string(kPrefix) + absl::AsciiStrToUpper(*currencyIt->second.stringValue());
  platform::Error error;
  std::optional<std::vector<APMUserAttribute>> existing =
      database->allLifetimeValueUserAttributes(&error);
  // A null result with no storage error set is taken to mean no totals are stored yet.
  if (!existing) {
    if (APMStorageErrorIsSet(error)) {
      APMLog(1, 22003, "Failed to query all Lifetime Value User properties. Error", error);
      return false;
    }
    existing.emplace();
  }
  const double now = (clock ? clock : platform::dispatch::runtimeClock())->nowSeconds();
  int64_t total = *amount;
  bool found = false;
  for (const APMUserAttribute& attribute : *existing) {
    if (attribute.name() != name) continue;
    found = true;
    // A sum that would leave the 64-bit range is refused, keeping the stored one.
    if (__builtin_add_overflow(attribute.value().int64Value(), *amount, &total)) {
      APMLog(1, 22002, "Cannot record transaction with value that is out of bounds",
             valueIt->second.logContext());
      return false;
    }
    break;
  }
  if (!found) {
    const int32_t limit = APMAudienceLimits::current().maxTrackedCurrencies;
    // Only one attribute is deleted, even when the list exceeds the limit; the empty check keeps
    // back() valid when the limit is zero or less.
    if (!existing->empty() && static_cast<int64_t>(existing->size()) >= limit) {
      const APMUserAttribute& oldest = existing->back();
      // A failed delete with no storage error set does not stop the update; the same rule applies
      // to the upsert below.
      if (!database->deleteUserAttributeWithName(oldest.name(), &error) &&
          APMStorageErrorIsSet(error)) {
        APMLog(1, 22004, "Unable to delete Lifetime Value User property. Name, error",
               oldest.name(), error);
        return false;
      }
    }
  }
  std::optional<APMUserAttribute> property =
      APMUserAttribute::initWithOrigin("auto", name, APMValue(total), now);
  if (!property) return true;  // a currency name the validator refuses cannot be stored
  if (!database->updateUserAttribute(*property, &error) && APMStorageErrorIsSet(error)) {
    APMLog(1, 22005, "Unable to upsert Lifetime Value User Attribute in database. Name, error",
           name, error);
    return false;
  }
  APMLog(7, 22006, "Lifetime value has been updated in database", name, total);
  return true;
}
