// The entry object's user properties, reset, session, default parameters and screen name. Input is
// checked on the caller's thread; the work is queued through the operation gate (or run on the
// serial queue) and handed to the controller.
#include <cmath>
#include <utility>

#include "measurement/core/analytics.h"
#include "measurement/core/analytics_state.h"
#include "measurement/core/measurement.h"
#include "measurement/data/consent_settings_util.h"
#include "measurement/data/identity.h"
#include "measurement/data/screen_view_reporter.h"
#include "measurement/data/session_reporter.h"
#include "measurement/foundation/data_type_validator.h"
#include "measurement/foundation/error_helpers.h"
#include "measurement/foundation/event_parameters.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/user_attribute.h"
#include "measurement/storage/persisted_config.h"

namespace dispatch = platform::dispatch;

namespace {

// A user property with this name is not stored under that name. It sets the ad-personalisation
// setting and the internal _npa attribute.
constexpr char kAllowPersonalizedAdsName[] = "allow_personalized_ads";
// Passed as the limit in every error event of this file, for too-long values as well as bad names.
constexpr int64_t kMaxUserPropertyNameLength = 24;
constexpr int64_t kErrorCodeUserPropertyNameReserved = 15;
constexpr int64_t kErrorCodeUserPropertyNameInvalid = 6;
constexpr int64_t kErrorCodeUserPropertyValueTooLong = 7;
// Origins must have 1 to 32 code points, as counted by characterCount.
constexpr int64_t kMaxOriginLength = 32;

// Code points of UTF-8 text.
int64_t characterCount(const std::string& text) {
  int64_t count = 0;
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx). For example, "é" is the two
  // bytes 0xC3 0xA9, which count as 1.
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// The public-name check of user properties; false after logging the error event.
bool checkPublicUserPropertyName(const std::string& name) {
  int64_t failureCode = 0;
  if (APMDataTypeValidator::isValidPublicUserAttributeName(name, &failureCode)) return true;
  const APMObject value{platform::Value(name)};
  // The validator's failure code picks the error: a reserved name gives code 15, and any other
  // failure gives 6.
  APMMakeErrorEventParameters(failureCode == kAPMValidationReserved
                                  ? kErrorCodeUserPropertyNameReserved
                                  : kErrorCodeUserPropertyNameInvalid,
                              name, kMaxUserPropertyNameLength, &value);
  return false;
}

// A value's boolean reading as a number (the stored ad-personalisation setting).
std::optional<platform::Value> boolReading(const std::optional<platform::Value>& value) {
  // Absent or null gives no reading, so the stored setting is passed on without a boolean.
  if (!value || value->isNull()) return std::nullopt;
  // Numbers read as true when nonzero: 0.0 gives false, and 2 gives true.
  if (auto b = value->asBool()) return platform::Value(*b);
  if (auto i = value->asInt()) return platform::Value(*i != 0);
  if (auto d = value->asDouble()) return platform::Value(*d != 0);
  if (const std::string* text = value->asString()) {
    // The platform's reading of text: after blanks, a sign and leading zeros, the first character
    // is Y, y, T, t or a digit 1-9.
    size_t i = 0;
    while (i < text->size() && ((*text)[i] == ' ' || (*text)[i] == '\t' || (*text)[i] == '\n')) ++i;
    if (i < text->size() && ((*text)[i] == '+' || (*text)[i] == '-')) ++i;
    while (i < text->size() && (*text)[i] == '0') ++i;
    // Worked examples: "  -007" skips the blanks, the sign and the zeros and stops at '7', giving
    // true. "0" runs off the end, giving '\0' and false. "no" gives false.
    const char c = i < text->size() ? (*text)[i] : '\0';
    return platform::Value(c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9'));
  }
  // Any other kind of value reads as false.
  return platform::Value(false);
}

// Gives the text form used in the too-long error event: strings as they are, numbers by their
// description, and anything else empty.
std::string valueString(const APMValue& value) {
  if (const std::string* text = value.stringValue()) return *text;
  if (value.isInt64() || value.isDouble()) return value.description();
  return "";
}

}  // namespace

void APMAnalytics::setUserPropertyString(const std::optional<platform::Value>& value,
                                         const std::string& name) {
  if (name == kAllowPersonalizedAdsName) {
    std::shared_ptr<State> s = state();
    // This name skips the public name and value checks. The work runs later through the gate,
    // where the enabled flag is read.
    queueOperationWithBlock([s, value] {
      // While disabled, the change is only logged. The setting and the consent are still written
      // below, and only the _npa update is skipped.
      if (!s->enabled.load()) {
        APMLog(7, 25033, "Personalized Ads property changed while Analytics is disabled");
      }
      const bool isNil = !value || value->isNull();
      if (auto config = APMPersistedConfig::sharedInstance()) {
        config->setAllowPersonalizedAds(boolReading(value));
      }
      // A nil value also clears any ad-personalisation consent that is present.
      if (isNil && APMConsentSettingsUtil::adPersonalization().has_value()) {
        APMConsentSettingsUtil::unsetAdPersonalization();
      }
      if (!s->enabled.load()) return;
      std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
      if (controller == nullptr) return;
      // When the controller returns a value, _npa is set to it. When it returns none, _npa is
      // removed, and the 0 placeholder only fills the attribute.
      const std::optional<int64_t> disable = controller->shouldDisableAdPersonalization();
      std::optional<APMUserAttribute> npa = APMUserAttribute::initWithOrigin(
          "auto", "_npa", APMValue(disable.value_or(0)), dispatch::runtimeClock()->nowSeconds());
      if (disable.has_value()) {
        controller->setUserAttribute(std::move(npa));
      } else {
        controller->removeUserAttribute(std::move(npa));
      }
    });
    return;
  }
  // A null value for any other name means removal. Invalid names are then ignored silently, with
  // no error event.
  if (!value || value->isNull()) {
    removeUserAttributeForName(name);
    return;
  }
  if (!checkPublicUserPropertyName(name)) return;
  // Only strings are accepted here. Numbers are set through setUserAttributeNumber with origin
  // "auto".
  const std::string* text = value->asString();
  if (text == nullptr) {
    APMLog(0, 25003, "User property must be NSString. Value", value->description());
    return;
  }
  const APMObject object{APMValue(*text)};
  int64_t failureCode = 0;
  // Valid values are stored with origin "app". Failures other than too-long are dropped without an
  // error event.
  if (APMDataTypeValidator::isValidPublicUserAttributeValue(&object, &failureCode)) {
    sharedInstance()->setInternalUserProperty(object, name, "app");
  } else if (failureCode == kAPMValidationTooLong) {
    APMMakeErrorEventParameters(kErrorCodeUserPropertyValueTooLong, name,
                                kMaxUserPropertyNameLength, &object);
  }
}

void APMAnalytics::setUserID(const std::optional<platform::Value>& userID) {
  // A nil ID clears both _id and _lair.
  if (!userID || userID->isNull()) {
    removeInternalUserAttributeForName("_id");
    removeInternalUserAttributeForName("_lair");
    return;
  }
  // The ID goes straight to the internal path, so internal name rules apply rather than the public
  // ones.
  if (const std::string* text = userID->asString()) {
    sharedInstance()->setInternalUserProperty(APMObject(APMValue(*text)), "_id", "app");
    return;
  }
  APMLog(0, 25004, "User ID must be NSString. User ID", userID->description());
}

void APMAnalytics::removeUserAttributeForName(const std::string& name) {
  int64_t failureCode = 0;
  // Removal of an invalid public name is dropped silently, unlike setting one, which logs an error
  // event.
  if (APMDataTypeValidator::isValidPublicUserAttributeName(name, &failureCode)) {
    removeInternalUserAttributeForName(name);
  }
}

void APMAnalytics::setUserAttributeNumber(const platform::Value& number, const std::string& name) {
  if (!checkPublicUserPropertyName(name)) return;
  std::optional<APMValue> value;
  // The readings are tried in this order, so a number that reads as a double is stored as a
  // double. A bool is stored as the integer 1 or 0.
  if (auto d = number.asDouble()) {
    value = APMValue(*d);
  } else if (auto i = number.asInt()) {
    value = APMValue(*i);
  } else if (auto b = number.asBool()) {
    value = APMValue(int64_t{*b ? 1 : 0});
  }
  // Any other kind of value is ignored without a log.
  if (!value) return;
  sharedInstance()->setInternalUserProperty(APMObject(*value), name, "auto");
}

void APMAnalytics::setInternalUserProperty(const std::optional<APMObject>& value,
                                           const std::string& name,
                                           const std::string& origin) const {
  int64_t failureCode = 0;
  if (!APMDataTypeValidator::isValidInternalUserAttributeName(name, &failureCode)) {
    const APMObject nameValue{platform::Value(name)};
    APMMakeErrorEventParameters(kErrorCodeUserPropertyNameInvalid, name, kMaxUserPropertyNameLength,
                                &nameValue);
    return;
  }
  const int64_t originLength = characterCount(origin);
  // For example, "app" has 3 code points and passes, while an empty origin has 0 and is rejected.
  if (originLength < 1 || originLength > kMaxOriginLength) {
    APMLog(2, 25005, "Unable to set user property. Origin is invalid. Origin, name", origin, name);
    return;
  }
  // Nil means either an absent object or a null platform value. Both lead to removal rather than
  // an error.
  const bool isNil = !value || (std::holds_alternative<platform::Value>(*value) &&
                                std::get<platform::Value>(*value).isNull());
  if (isNil) {
    removeInternalUserAttributeForName(name);
    return;
  }
  std::optional<APMValue> converted = APMValue::valueFromObject(*value);
  // A value that cannot be converted is dropped silently.
  if (!converted) return;
  const APMObject object{*converted};
  if (!APMDataTypeValidator::isValidInternalUserAttributeValue(&object, name, &failureCode)) {
    // Only a too-long value raises an error event, which carries the value's text. Other failures
    // return quietly.
    if (failureCode == kAPMValidationTooLong) {
      const APMObject text{platform::Value(valueString(*converted))};
      APMMakeErrorEventParameters(kErrorCodeUserPropertyValueTooLong, name,
                                  kMaxUserPropertyNameLength, &text);
    }
    return;
  }
  // The attribute's time is taken on the caller's thread, before the work is queued through the
  // gate.
  std::optional<APMUserAttribute> attribute = APMUserAttribute::initWithOrigin(
      origin, name, *converted, dispatch::runtimeClock()->nowSeconds());
  if (!attribute) return;
  queueOperationWithBlock([attribute = std::move(*attribute)] {
    if (auto controller = APMMeasurement::sharedInstance()) controller->setUserAttribute(attribute);
  });
}

void APMAnalytics::removeInternalUserAttributeForName(const std::string& name) {
  // Removal needs only the name and a time. The empty origin and the 0.0 are placeholders that
  // initWithOrigin must still accept.
  std::optional<APMUserAttribute> attribute = APMUserAttribute::initWithOrigin(
      "", name, APMValue(0.0), dispatch::runtimeClock()->nowSeconds());
  if (!attribute) return;
  queueOperationWithBlock([attribute = std::move(*attribute)] {
    if (auto controller = APMMeasurement::sharedInstance()) {
      controller->removeUserAttribute(attribute);
    }
  });
}

void APMAnalytics::userPropertiesIncludingInternal(
    bool includingInternal, dispatch::QueuePtr queue,
    std::function<void(platform::Value::Dictionary)> callback) {
  std::shared_ptr<State> s = state();
  queueOperationWithBlock([s, includingInternal, queue = std::move(queue),
                           callback = std::move(callback)] {
    // All checks here run inside the queued block, so the enabled state is the one at run time.
    if (!callback) {
      APMLog(2, 25006, "Analytics userProperties callback cannot be nil");
      return;
    }
    if (queue == nullptr) {
      APMLog(2, 25007, "Cannot query for Analytics user properties. Queue cannot be nil");
      // With no queue to answer on, the empty result goes to the main queue instead.
      dispatch::mainQueue()->async([callback] { callback({}); });
      return;
    }
    if (!s->enabled.load()) {
      APMLog(5, 25008, "Cannot query for public user properties when Analytics is disabled");
      // While disabled, an empty dictionary is delivered on the caller's queue, so the callback is
      // still answered.
      queue->async([callback] { callback({}); });
      return;
    }
    std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
    if (controller == nullptr) {
      queue->async([callback] { callback({}); });
      return;
    }
    controller->userPropertiesIncludingInternal(
        includingInternal, [queue, callback](platform::Value::Dictionary properties) {
          // The controller's answer is moved back onto the caller's queue.
          queue->async([callback, properties = std::move(properties)] { callback(properties); });
        });
  });
}

void APMAnalytics::maxUserPropertiesForOrigin(const std::string& origin, dispatch::QueuePtr queue,
                                              std::function<void(int64_t)> callback) const {
  // These checks run on the caller's thread. Unlike userPropertiesIncludingInternal, a failed
  // check never calls the callback.
  if (origin.empty()) {
    APMLog(2, 25009,
           "Cannot query Analytics for max user properties. Origin must be a non-empty string");
    return;
  }
  if (queue == nullptr) {
    APMLog(2, 25010, "Cannot query Analytics for max user properties. Queue cannot be nil. Origin",
           origin);
    return;
  }
  if (!callback) {
    APMLog(2, 25011,
           "Cannot query Analytics for max user properties. MaxUserProperties callback cannot be "
           "nil. Origin",
           origin);
    return;
  }
  queueOperationWithBlock([origin, queue = std::move(queue), callback = std::move(callback)] {
    std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
    // Without a controller, the callback is never called.
    if (controller == nullptr) return;
    controller->maxUserPropertiesForOrigin(origin, [queue, callback](int64_t count) {
      queue->async([callback, count] { callback(count); });
    });
  });
}

// --- Reset, session and the rest ---

void APMAnalytics::resetAnalyticsData() {
  // The load timestamp is reset first, even if the reset goes no further.
  setLoadTimestamp(dispatch::runtimeClock()->nowSeconds());
  std::shared_ptr<State> s = state();
  // The retry count rises before each attempt and is removed only after a successful reset, so it
  // counts attempts that have not yet succeeded.
  setResetRetryCount(resetRetryCount() + 1);
  s->suite->setBool(true, kNeedFirstOpenAfterResetKey);
  const std::string drawn = APMIdentity::randomAppInstanceID();
  // If no ID can be drawn, the method returns with the count and the first-open flag already
  // written and nothing queued.
  if (drawn.empty()) {
    APMLog(1, 25039, "Cannot generate a new app instance ID");
    return;
  }
  std::string appInstanceID = drawn;
  // While analytics storage is denied, the new ID is neither stored nor passed on, and the
  // controller receives an empty ID.
  if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
    appInstanceID.clear();
  } else {
    s->suite->setObject(platform::Value(appInstanceID), kAppInstanceIDAfterResetKey);
  }
  // From now until the reset has cleared the session state, no session starts: one started in
  // between would land in the wiped data (APMPendingReset).
  auto pending = std::make_shared<APMPendingReset>();
  queueOperationWithBlock([s, appInstanceID, pending] {
    std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
    const bool reset = controller != nullptr && controller->resetAnalyticsDataWithAppInstanceID(
                                                    appInstanceID, pending.get());
    // The pending marker is ended whether or not the reset succeeded, so sessions can start again
    // after a failure too.
    pending->end();
    if (!reset) {
      APMLog(1, 25037, "Failed to reset Analytics data");
      return;
    }
    s->suite->removeObjectForKey(kResetRetryCountKey);
    // The stored ID is removed only if it still equals this reset's ID, so an ID stored by a later
    // reset is kept.
    if (!appInstanceID.empty() && appInstanceIDAfterReset() == appInstanceID) {
      s->suite->removeObjectForKey(kAppInstanceIDAfterResetKey);
    }
  });
}

std::optional<std::string> APMAnalytics::appInstanceID() {
  // Denied storage hides the ID even when one is stored.
  if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) return std::nullopt;
  std::optional<std::string> afterReset = appInstanceIDAfterReset();
  // An ID stored by a reset takes precedence over the identity's ID.
  if (afterReset && !afterReset->empty()) return afterReset;
  std::shared_ptr<APMIdentity> identity = APMIdentity::sharedInstance();
  return identity ? identity->appInstanceID() : std::nullopt;
}

void APMAnalytics::setSessionTimeoutInterval(double seconds) {
  dispatchAsyncOnSerialQueue([seconds] {
    // Zero passes this check. The checks run on the serial queue, so bad input is only logged
    // there.
    if (seconds < 0) {
      APMLog(4, 25060, "Session timeout interval cannot be set to a negative value");
      return;
    }
    if (!std::isfinite(seconds)) {  // a NaN would stop sessions from ever ending
      APMLog(4, 25060, "Session timeout interval cannot be set to a non-finite value", seconds);
      return;
    }
    std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
    // Before the controller's components are initialized, the value is kept in the persisted
    // config instead.
    if (controller != nullptr && controller->didInitializeComponents()) {
      controller->setSessionTimeoutInterval(seconds);
    } else if (auto config = APMPersistedConfig::sharedInstance()) {
      config->setSessionTimeoutValue(platform::Value(seconds));
    }
    APMLog(7, 25059, "Session timeout interval set. (s)", seconds);
  });
}

void APMAnalytics::sessionIDWithCompletion(
    std::function<void(int64_t sessionID, std::optional<platform::Error> error)> completion) {
  if (!completion) {
    APMLog(1, 25050, "Analytics sessionID completion cannot be nil");
    return;
  }
  // Every path below answers on the global queue.
  dispatchAsyncOnSerialQueue([completion = std::move(completion)] {
    auto answer = [completion](int64_t sessionID, std::optional<platform::Error> error) {
      dispatch::globalQueue()->async(
          [completion, sessionID, error = std::move(error)] { completion(sessionID, error); });
    };
    std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
    if (controller != nullptr && controller->didInitializeComponents()) {
      controller->sessionIDWithCompletion(answer);
    } else {
      // Before initialization, the answer is session 0 with error code 13.
      answer(0, apm_errorWithCode(13, "Analytics uninitialized"));
    }
  });
}

void APMAnalytics::setDefaultEventParameters(std::optional<APMObjectParameters> parameters) {
  queueOperationWithBlock([parameters = std::move(parameters)] {
    if (auto controller = APMMeasurement::sharedInstance()) {
      controller->setDefaultEventParameters(parameters);
    }
  });
}

void APMAnalytics::setScreenName(std::optional<std::string> screenName,
                                 std::optional<std::string> screenClass) {
  // Calls made off the main thread are logged and dropped.
  if (!dispatch::isMainThread()) {
    APMLog(3, 25025,
           "setScreenName:screenClass: must be called from the main thread to ensure that events "
           "are associated with the intended screen.");
    return;
  }
  APMScreenViewReporter::sharedInstance()->setScreenName(std::move(screenName),
                                                         std::move(screenClass));
}
