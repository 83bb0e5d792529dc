// Purchases and subscriptions: the de-duplication of subscription purchases on the event road, the
// in-app purchase amounts, sandbox mark and customer type given at bundling, and the conversion
// value that the on-device conversion service hands back.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "measurement/core/measurement.h"
#include "measurement/data/consent_settings_util.h"
#include "measurement/foundation/description_helpers.h"
#include "measurement/foundation/environment.h"
#include "measurement/foundation/event_aggregates.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/numeric_util.h"
#include "measurement/storage/measurement_database.h"
#include "measurement/storage/raw_event_data.h"
#include "measurement/storage/remote_config.h"
#include "platform/dispatch/clock.h"

namespace {

// The four names that count as purchases for the customer-type parameter. The match is exact and
// case-sensitive. The same test is applied to stored aggregate names, so an earlier purchase under
// any of the four names makes a later purchase under any of them "returning".
bool isCustomerTypePurchaseName(std::string_view name) {
  return name == "_iap" || name == "purchase" || name == "in_app_purchase" ||
         name == "ecommerce_purchase";
}

// Used only for log text. A missing parameter gives the empty string, so the log line still
// prints.
std::string purchaseParameterText(const APMEvent& event, std::string_view name) {
  auto found = event.parameters().find(name);
  return found == event.parameters().end() ? std::string() : found->second.description();
}

// An amount in micro-units: the number as decimal text (the shortest text that reads back as the
// same double, so 0.99 is 0.99 and not 0.98999...), times 10^6 in decimal, read as the nearest
// double and truncated. Nullopt for NaN, infinities and results outside the 64-bit range.
std::optional<int64_t> purchaseAmountInMicros(const APMValue& amount) {
  std::string text;
  if (amount.isInt64()) {
    // An integer goes in exactly as decimal text: 5 becomes "5e6", which strtod reads as 5000000.
    text = absl::StrCat(amount.int64Value(), "e6");
  } else {
    const double value = amount.doubleValue();
    if (!std::isfinite(value)) return std::nullopt;
    char buffer[64];
    // With no precision given, scientific format writes the shortest digits that read back as the
    // same double, so 0.99 becomes "9.9e-01".
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
    if (ec != std::errc()) return std::nullopt;
    const std::string scientific(buffer, static_cast<size_t>(end - buffer));
    const size_t e = scientific.find('e');
    int exponent = 0;
    // The exponent is parsed as an integer so that 6 can be added to it instead of multiplying the
    // double.
    if (e == std::string::npos || !absl::SimpleAtoi(scientific.substr(e + 1), &exponent)) {
      return std::nullopt;
    }
    // Worked case: "9.9e-01" becomes "9.9e5", which reads as 990000; a double of 12.5 becomes
    // "1.25e+01" and then "1.25e7", which reads as 12500000.
    text = absl::StrCat(scientific.substr(0, e), "e", exponent + 6);
  }
  return APMCheckedInt64FromDouble(std::strtod(text.c_str(), nullptr));
}

}  // namespace

// Returns true to keep the event and false to drop it. Events that are not subscriptions pass, as
// do events with no database and events whose "_did" is missing or not an integer. The "_did"
// number is stored as decimal text, and the database reports whether that text was new.
bool APMMeasurement::dedupeSubscriptionEvent(const APMEvent& event) {
  if (!APMIsSubscriptionEvent(event) || database_ == nullptr) return true;
  auto did = event.parameters().find("_did");
  if (did == event.parameters().end() || !did->second.isInt64()) return true;
  // The product ID is read only for the log lines below.
  const std::string productID = purchaseParameterText(event, "product_id");
  platform::Error error;
  std::optional<bool> inserted =
      database_->insertIfNotDuplicateSubscriptionID(absl::StrCat(did->second.int64Value()), &error);
  // A nullopt result means the insert itself failed. The event is kept after logging, and the trim
  // below still runs.
  if (!inserted) {
    APMLog(2, 23181, "Failed to save subscription ID. Product ID, error", productID,
           error.description());
  } else if (!*inserted) {
    APMLog(4, 23182, "Event dropped. Reason: Subscription purchase is a duplicate. Product ID",
           productID);
    // Only a confirmed duplicate is dropped, and the trim is skipped in that case.
    return false;
  }
  // Keeping the table short is housekeeping: a failed trim never costs the purchase.
  platform::Error trimError;
  std::optional<int64_t> deleted = database_->deleteSubscriptionsOverLimit(&trimError);
  if (!deleted) {
    APMLog(5, 23183, "Failed to delete older subscription records. Error", trimError.description());
  } else if (*deleted != 0) {
    APMLog(5, 23184, "Deleted older subscription records beyond limit");
  }
  return true;
}

// Events that are not "_iap" come back unchanged. Origin "app" takes the manual path. Any other
// origin goes to the automatic check, which leaves everything but "auto" untouched.
APMRawEventData APMMeasurement::processInAppPurchaseEvent(const APMRawEventData& rawEvent) {
  const std::shared_ptr<APMEvent>& event = rawEvent.rawEvent();
  if (event == nullptr || event->name() != "_iap") return rawEvent;
  if (event->origin() == "app") return processManualInAppPurchaseEvent(rawEvent);
  return validateAutomaticInAppPurchaseEvent(rawEvent);
}

// The guards are repeated so that this method is correct when called directly. The rebuilt event
// keeps the row ID and metadata fingerprint of the input. If building the copy fails at either
// step, the input is returned as it was.
APMRawEventData APMMeasurement::processManualInAppPurchaseEvent(const APMRawEventData& rawEvent) {
  const std::shared_ptr<APMEvent>& event = rawEvent.rawEvent();
  if (event == nullptr || event->name() != "_iap" || event->origin() != "app") return rawEvent;
  APMObjectParameters parameters(event->parameters().begin(), event->parameters().end());
  auto isNumber = [&](std::string_view name) {
    auto found = event->parameters().find(name);
    return found != event->parameters().end() &&
           (found->second.isInt64() || found->second.isDouble());
  };
  // A missing or non-numeric quantity becomes 1. A numeric quantity stays as given.
  if (!isNumber("quantity")) parameters.insert_or_assign("quantity", APMValue(int64_t{1}));
  // Numeric "price" and "value" are replaced by micro-units, so a price of 0.99 is stored as
  // 990000. Non-numeric amounts are left untouched.
  for (std::string_view name : {"price", "value"}) {
    if (!isNumber(name)) continue;
    const APMValue& amount = event->parameters().find(name)->second;
    if (std::optional<int64_t> micros = purchaseAmountInMicros(amount)) {
      parameters.insert_or_assign(std::string(name), APMValue(*micros));
    } else {
      // An amount that cannot be converted is removed from the event rather than left in whole
      // units.
      parameters.erase(parameters.find(name));
      APMLog(2, 23304,
             "Purchase amount does not fit in micro-units. Parameter left out. Name, value",
             std::string(name), amount.description());
    }
  }
  std::shared_ptr<APMEvent> copy = event->copyWithParameters(parameters);
  if (copy == nullptr) return rawEvent;
  std::optional<APMRawEventData> result =
      APMRawEventData::initWithRawEvent(copy, rawEvent.rowID(), rawEvent.metadataFingerprint());
  return result ? *result : rawEvent;
}

// Only "auto" "_iap" events can gain "sandbox" = 1. This happens only when APMAEU::isASRS() is
// true. A "sandbox" parameter already on the event always wins, whatever its value.
APMRawEventData APMMeasurement::validateAutomaticInAppPurchaseEvent(
    const APMRawEventData& rawEvent) {
  const std::shared_ptr<APMEvent>& event = rawEvent.rawEvent();
  if (event == nullptr || event->name() != "_iap" || event->origin() != "auto") return rawEvent;
  if (event->parameters().count("sandbox") != 0 || !APMAEU::isASRS()) return rawEvent;
  APMObjectParameters parameters(event->parameters().begin(), event->parameters().end());
  parameters.insert_or_assign("sandbox", APMValue(int64_t{1}));
  std::shared_ptr<APMEvent> copy = event->copyWithParameters(parameters);
  if (copy == nullptr) return rawEvent;
  std::optional<APMRawEventData> result =
      APMRawEventData::initWithRawEvent(copy, rawEvent.rowID(), rawEvent.metadataFingerprint());
  return result ? *result : rawEvent;
}

// Returns the same pointer when the config or database is missing, the name or flag does not
// match, the aggregates query fails, or the copy fails. Otherwise it returns a copy with "_ct" set
// to "returning" if any stored purchase-name aggregate has a lifetime count of at least 1, and
// "new" if none does.
std::shared_ptr<APMEvent> APMMeasurement::purchaseEventWithCustomerTypeParam(
    const std::shared_ptr<APMEvent>& event) {
  if (event == nullptr || remoteConfig_ == nullptr || database_ == nullptr) return event;
  // The name first: it is cheap, and most events are not purchases.
  if (!isCustomerTypePurchaseName(event->name()) || !remoteConfig_->customerTypeEnabled()) {
    return event;
  }
  platform::Error error;
  auto all = database_->allEventAggregates(&error);
  if (!all) {
    APMLog(1, 23274, "Failed to query all event aggregates. Error", error.description());
    return event;
  }
  bool returning = false;
  for (const auto& aggregates : *all) {
    if (aggregates && isCustomerTypePurchaseName(aggregates->name()) &&
        aggregates->lifetimeCount() >= 1) {
      returning = true;
      break;
    }
  }
  APMObjectParameters parameters(event->parameters().begin(), event->parameters().end());
  // insert_or_assign replaces any "_ct" the event already carried.
  parameters.insert_or_assign("_ct", APMValue(returning ? "returning" : "new"));
  std::shared_ptr<APMEvent> copy = event->copyWithParameters(parameters);
  return copy ? copy : event;
}

// Must run on a background thread. A service error is logged and leaves the stored value, the
// attribute and the ODM row as they were.
void APMMeasurement::handleAdsOnDeviceConversionValue(const std::optional<std::string>& value,
                                                      const std::optional<platform::Error>& error) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("handleAdsOnDeviceConversionValue");
  if (error.has_value()) {
    APMLog(1, 23269, "Conversion service failed to fetch measurement info.", error->description());
    return;
  }
  if (database_ == nullptr) return;
  platform::Error readError;
  std::optional<APMUserAttribute> current =
      database_->userAttributeWithName("_psmvalue_zads", &readError);
  // Consent may have been withdrawn while the service was asked: nothing of its answer is kept,
  // and the value stored before goes as an empty answer's does.
  const bool adStorageDenied = APMConsentSettingsUtil::isAdStorageDenied();
  // Only a non-empty value with ad storage granted is stored. The ODM row, the "_psmvalue_zads"
  // attribute and the "_fxs" event then all share the one timestamp `now`.
  if (value.has_value() && !value->empty() && !adStorageDenied) {
    const std::string* stored = current ? current->value().stringValue() : nullptr;
    // An unchanged value writes nothing, so the stored timestamp keeps the time of the first
    // report.
    if (stored != nullptr && *stored == *value) {
      APMLog(7, 23282, "Conversion service returned the same value", "_psmvalue_zads", *value);
      return;
    }
    const double now = platform::dispatch::runtimeClock()->nowSeconds();
    platform::Error updateError;
    {
      // The Carrying object is scoped to this block, so it covers only the updateODMValue call and
      // not the worker-queue writes after it.
      const APMDatabase::Carrying carrying(*database_, APMAcceptedItem::kOnDeviceValue);
      // A failed update is only logged. The attribute and the event are still written.
      if (!database_->updateODMValue(*value, "odm2_value", now, &updateError)) {
        APMLog(1, 23290, "Failed to update ODM2 value. Error", updateError.description());
      }
    }
    setUserAttributeOnWorkerQueue("_psmvalue_zads", APMValue(*value), now);
    writeODMEventOnWorkerQueue({{"_fxs", APMValue("psm_zads")}}, now);
    return;
  }
  // Empty, missing or consent-refused values all clear both stores. The delete's error is not
  // checked.
  if (current) removeUserAttributeOnWorkerQueue(*current);
  platform::Error deleteError;
  database_->deleteODMValueWithName("odm2_value", &deleteError);
  // A nil or empty answer is logged as such whatever the consent; a value refused because ad
  // storage is denied is not an empty answer.
  if (!value.has_value() || value->empty()) {
    APMLog(7, 23281, "Conversion service returned empty value");
  }
}
