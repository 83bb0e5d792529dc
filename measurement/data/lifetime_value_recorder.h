// APMLifetimeValueRecorder: keeps, per currency, the running sum of everything the user spent, as
// one internal user property per currency named "_ltv_" followed by the upper-case currency code,
// whose value is a 64-bit integer in millionths of the currency unit. At most
// "measurement.lifetimevalue.max_currency_tracked" currencies are kept: a new one replaces the
// least recently updated.
//
// The measurement controller calls recordLifetimeValueToDatabase for every purchase event it
// writes (isPurchaseEvent), on the worker queue; a false answer means the update failed and the
// controller logs the event's value and currency (23053).
#ifndef MEASUREMENT_DATA_LIFETIME_VALUE_RECORDER_H_
#define MEASUREMENT_DATA_LIFETIME_VALUE_RECORDER_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "measurement/foundation/event.h"
#include "measurement/storage/measurement_database.h"
#include "platform/dispatch/clock.h"

class APMLifetimeValueRecorder {
 public:
  // "ecommerce_purchase", "purchase" and "refund".
  static bool isEcommercePurchaseEvent(const APMEvent& event);
  // "_iap", "in_app_purchase", and every e-commerce purchase event.
  static bool isPurchaseEvent(const APMEvent& event);
  // True when the event was handled or ignored; false when the update failed (the amount is out
  // of the 64-bit range, or the database failed). `clock` null means the runtime's clock.
  static bool recordLifetimeValueToDatabase(
      APMDatabase* database, const APMEvent& event,
      const std::shared_ptr<platform::Clock>& clock = nullptr);
  // The amount in millionths: value x 10^6 rounded half away from zero (negated for "refund"), or
  // an "_iap" value as it is, cut to an integer; nullopt when it leaves the 64-bit range.
  static std::optional<int64_t> amountInMicros(const APMEvent& event, const APMValue& value);
};

// Ad events the controller's event listener skips: origin "am", or the names "_xa" and "_xu".
bool APMIsAdEvent(const APMEvent& event);

#endif  // MEASUREMENT_DATA_LIFETIME_VALUE_RECORDER_H_
