/*
 * Builds, validates and converts APMEvent objects. Every factory goes through validatedEvent,
 * which rejects bad origins and names, and then through takeSanitizedParameters, which stamps "_o"
 * and applies the conversion value rule. initWithStoredParameters instead keeps the parameters as
 * stored bytes, with decoded_ false. Readers either decode the whole map through parameters() or
 * read one entry in place through parameter(), while the mutators that change the map reach it
 * through editableParameters(), which decodes first and then discards the stored form. protoEvent
 * and initWithEventProto convert to and from the wire message, and editEvent and
 * eventFromEditEvent convert to and from the rules runtime's form.
 */
#include "measurement/foundation/event.h"

#include <cfloat>

#include "measurement/foundation/data_type_validator.h"
#include "measurement/foundation/event_parameters.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/names.h"
#include "measurement/foundation/numeric_util.h"
#include "message_runtime/message_accessors.h"

namespace {

// The forwarded form is tried first. Only when that check fails for lack of the forwarded suffix
// is the origin tried as an internal one, so an origin failing the forwarded check for any other
// reason is rejected outright.
bool isValidOrigin(std::string_view origin) {
  int64_t failure = 0;
  if (APMDataTypeValidator::isValidForwardedEventOrigin(origin, &failure)) return true;
  if (failure != kAPMValidationNoForwardedSuffix) return false;
  return APMDataTypeValidator::isValidInternalEventOrigin(origin, nullptr);
}

// A text screen parameter, given as a string or a string value.
std::optional<std::string> screenText(const APMObject& object) {
  // APMObject holds either an APMValue or a platform::Value; a non-string of either kind gives
  // nullopt.
  if (const APMValue* value = std::get_if<APMValue>(&object)) {
    if (const std::string* text = value->stringValue()) return *text;
    return std::nullopt;
  }
  if (const std::string* text = std::get<platform::Value>(object).asString()) return *text;
  return std::nullopt;
}

bool isValidScreenText(const APMObjectParameters& screen, std::string_view key) {
  // An absent key passes, since the screen name and class are optional; a present one must be text
  // and a valid screen parameter value.
  auto it = screen.find(key);
  if (it == screen.end()) return true;
  std::optional<std::string> text = screenText(it->second);
  return text && APMDataTypeValidator::isValidScreenParameterValue(*text, nullptr);
}

// One parameter message for a value; false when the value cannot be one.
bool fillParam(APMPBEventParam& param, const platform::Value& value) {
  // Only doubles, ints and strings fit a parameter message. Any other type, arrays included,
  // returns false and leaves the message without a value.
  switch (value.type()) {
    case platform::Value::Type::kDouble:
      APMPBMessageSetDouble(param, APMPBEventParam::kDoubleValue, *value.asDouble());
      return true;
    case platform::Value::Type::kInt:
      APMPBMessageSetInt64(param, APMPBEventParam::kIntValue, *value.asInt());
      return true;
    case platform::Value::Type::kString:
      APMPBMessageSetString(param, APMPBEventParam::kStringValue, *value.asString());
      return true;
    default:
      return false;
  }
}

}  // namespace

std::shared_ptr<APMEvent> APMEvent::validatedEvent(std::string_view origin, bool isPublic,
                                                   std::string_view name, double timestamp,
                                                   double previousTimestamp) {
  if (!isValidOrigin(origin)) return nullptr;
  // A valid public name is a valid internal name with more rules: it is checked once.
  if (isPublic ? !APMDataTypeValidator::isValidPublicEventName(name, nullptr)
               : !APMDataTypeValidator::isValidInternalEventName(name, nullptr)) {
    return nullptr;
  }
  // Inverted timestamps are only logged; the event is still built with both values as given.
  if (previousTimestamp > timestamp) {
    APMLog(5, 16002, "Event created with previous timestamp after current timestamp");
  }
  // The event and its count in one allocation.
  struct Constructible : APMEvent {};
  // The local subclass can reach the private default constructor, which std::make_shared itself
  // could not call.
  std::shared_ptr<APMEvent> event = std::make_shared<Constructible>();
  event->origin_ = std::string(origin);
  event->name_ = std::string(name);
  event->timestamp_ = timestamp;
  event->previousTimestamp_ = previousTimestamp;
  return event;
}

void APMEvent::takeSanitizedParameters(APMParameters parameters) {
  parameters_ = std::move(parameters);
  // Any "_o" among the given parameters is overwritten by the event's own origin.
  parameters_.insert_or_assign("_o", APMValue(origin_));
  // When a conversion or value-checked event fails the value rule, only "_c" is removed. The event
  // survives with its other parameters but is no longer a conversion.
  if (shouldValidateParams() && !APMCheckValueAndCurrency(parameters_, shouldRequireValueParam())) {
    parameters_.erase("_c");
  }
}

std::shared_ptr<APMEvent> APMEvent::initWithOrigin(std::string_view origin, bool isPublic,
                                                   std::string_view name, double timestamp,
                                                   double previousTimestamp,
                                                   const APMObjectParameters& parameters) {
  std::shared_ptr<APMEvent> event =
      validatedEvent(origin, isPublic, name, timestamp, previousTimestamp);
  if (event) {
    // A sanitisation failure does not fail the event: it is created with no parameters except
    // "_o".
    event->takeSanitizedParameters(
        APMSanitizeEventParameters(parameters, name, isPublic, false).value_or(APMParameters()));
  }
  return event;
}

std::shared_ptr<APMEvent> APMEvent::initWithOrigin(std::string_view origin, bool isPublic,
                                                   std::string_view name, double timestamp,
                                                   double previousTimestamp,
                                                   APMParameters parameters) {
  // Parameters that come from an event (copies, stored events read back) are sanitised already:
  // when sanitising would hand them back unchanged, they are taken as they are.
  if (isPublic || !APMAreSanitizedInternalEventParameters(parameters, name)) {
    // Public parameters are always sanitised. The entries are moved into the object map, so
    // `parameters` is not read after this.
    APMObjectParameters objects(std::make_move_iterator(parameters.begin()),
                                std::make_move_iterator(parameters.end()));
    return initWithOrigin(origin, isPublic, name, timestamp, previousTimestamp, objects);
  }
  std::shared_ptr<APMEvent> event =
      validatedEvent(origin, isPublic, name, timestamp, previousTimestamp);
  // Already-sanitised internal parameters skip APMSanitizeEventParameters but still get "_o" and
  // the value rule.
  if (event) event->takeSanitizedParameters(std::move(parameters));
  return event;
}

std::shared_ptr<APMEvent> APMEvent::initWithStoredParameters(std::string_view origin,
                                                             std::string_view name,
                                                             double timestamp,
                                                             double previousTimestamp,
                                                             std::string storedParameters) {
  // Stored events are always validated as internal events.
  std::shared_ptr<APMEvent> event =
      validatedEvent(origin, false, name, timestamp, previousTimestamp);
  if (event) {
    // parameters_ stays empty and decoded_ false, so the first parameters() call decodes these
    // bytes, and until then the single-parameter readers scan them.
    event->storedParameters_ = std::move(storedParameters);
    event->stored_ = true;
    event->decoded_ = false;
  }
  return event;
}

void APMEvent::decodeStoredParameters() const {
  // This runs from const readers, which is why parameters_ and decoded_ are mutable. stored_ stays
  // true, so the stored bytes remain available after a read-only decode.
  parameters_ = APMDecodeStoredParameters(storedParameters_);
  decoded_ = true;
}

APMParameters& APMEvent::editableParameters() {
  // Decoding must come before the stored bytes are dropped, or the parameters would be lost.
  if (!decoded_) decodeStoredParameters();
  if (stored_) {
    stored_ = false;
    // Swapping with a fresh string hands the old buffer to the temporary, which frees it.
    std::string().swap(storedParameters_);
  }
  return parameters_;
}

std::optional<APMParameterView> APMEvent::parameter(std::string_view name) const {
  // While undecoded, the entry is found in the stored messages without building the map.
  if (!decoded_) return APMFindStoredParameter(storedParameters_, name);
  auto it = parameters_.find(name);
  if (it == parameters_.end()) return std::nullopt;
  // All three fields are filled from the value's accessors; `type` tells which of them is
  // meaningful.
  APMParameterView view;
  view.type = it->second.valueType();
  view.integer = it->second.int64Value();
  view.real = it->second.doubleValue();
  if (const std::string* text = it->second.stringValue()) view.text = *text;
  return view;
}

std::shared_ptr<APMEvent> APMEvent::copy() const {
  // parameters() decodes a stored event first. Because isPublic is false, the copy takes the
  // already-sanitised path whenever the internal check accepts the map.
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, parameters());
}

std::shared_ptr<APMEvent> APMEvent::copyWithPreviousTimestamp(double previousTimestamp) const {
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp, parameters());
}

std::shared_ptr<APMEvent> APMEvent::copyWithParameters(
    const APMObjectParameters& parameters) const {
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, parameters);
}

void APMEvent::setParameter(std::string_view name, APMValue value) {
  // Setting an integer a kept event has already changes nothing: its stored form stays.
  if (stored_ && value.isInt64()) {
    // Reading through parameter() keeps the stored form intact. For example, a stored "_r" of 1
    // followed by setRealtime(true) returns here, and storedParameters() still returns the bytes.
    std::optional<APMParameterView> current = parameter(name);
    if (current && current->isInt64() && current->integer == value.int64Value()) return;
  }
  editableParameters().insert_or_assign(std::string(name), std::move(value));
}

void APMEvent::removeParameter(std::string_view name) {
  // Presence is tested first, so removing an absent name neither decodes nor drops the stored
  // form.
  if (!parameter(name)) return;
  APMParameters& parameters = editableParameters();
  auto it = parameters.find(name);
  if (it != parameters.end()) parameters.erase(it);
}

int64_t APMEvent::int64Parameter(std::string_view name, bool* present) const {
  std::optional<APMParameterView> value = parameter(name);
  // `present` is true for a value of any type, even when 0 is returned because the value is not an
  // int64.
  if (present) *present = value.has_value();
  if (!value || !value->isInt64()) return 0;
  return value->integer;
}

bool APMEvent::isConversion() const {
  std::optional<APMParameterView> value = parameter("_c");
  return value && value->isInt64() && value->integer == 1;
}

void APMEvent::setConversion(bool conversion) {
  if (conversion) {
    // The value check runs on the decoded map, and from here on the event no longer keeps its
    // stored form.
    APMParameters& parameters = editableParameters();
    if (!APMCheckValueAndCurrency(parameters, shouldRequireValueParam())) return;
    // setParameter goes back through editableParameters(), which returns the same map, so the
    // `parameters` reference stays valid for the "_err" lookup below.
    setParameter("_c", APMValue(1));
    auto err = parameters.find("_err");
    // Only the limit-reached error code is cleared; any other recorded error stays.
    if (err != parameters.end() &&
        err->second == APMValue(int64_t{kAPMErrorConversionEventLimitReached})) {
      parameters.erase(err);
    }
    return;
  }
  // Turning off a non-conversion returns before editableParameters(), keeping any stored form.
  if (!parameter("_c")) return;
  APMParameters& parameters = editableParameters();
  // The limit error is recorded only when "_c" was actually in the map.
  if (parameters.erase("_c") > 0) {
    APMSetErrorCodeIfAbsent(parameters, kAPMErrorConversionEventLimitReached);
  }
}

bool APMEvent::isRealtime() const {
  std::optional<APMParameterView> value = parameter("_r");
  if (!value) return false;
  if (!value->isInt64()) {
    APMLog(2, 16006, "Realtime parameter must be an int64. Event name", name_);
    return false;
  }
  return value->integer == 1;
}

void APMEvent::setRealtime(bool realtime) {
  if (realtime) {
    setParameter("_r", APMValue(1));
  } else {
    removeParameter("_r");
  }
}

bool APMEvent::isDebug() const {
  std::optional<APMParameterView> value = parameter("_dbg");
  return value && value->isInt64() && value->integer == 1;
}

void APMEvent::setDebug(bool debug) {
  if (debug) {
    setParameter("_dbg", APMValue(1));
  } else {
    removeParameter("_dbg");
  }
}

bool APMEvent::shouldValidateParams() const {
  // The "_c" test reads the parameters, so takeSanitizedParameters must have stored them before
  // calling this.
  return isConversion() || APMValueRuleNames::isEvent(name_);
}

bool APMEvent::shouldRequireValueParam() const {
  // Both the name and the "app" origin must match, so the same purchase name with another origin
  // is not required to carry a value.
  return (name_ == "in_app_purchase" || name_ == "_iap") && origin_ == "app";
}

void APMEvent::applyParameters(const APMObjectParameters& defaults, bool isPublic) {
  if (defaults.empty()) return;
  std::optional<APMParameters> sanitized = APMSanitizeDefaultEventParameters(defaults, isPublic);
  // An empty or fully rejected set of defaults returns before editableParameters(), so a stored
  // event keeps its stored form.
  if (!sanitized || sanitized->empty()) return;
  APMParameters merged = std::move(*sanitized);
  APMParameters& parameters = editableParameters();
  // Defaults form the base and the event's own entries overwrite them. A default "currency" of
  // "USD" with the event's "EUR" yields "EUR".
  for (const auto& [key, value] : parameters) merged.insert_or_assign(key, value);
  parameters = std::move(merged);
}

bool APMEvent::addScreenParameters(const APMObjectParameters& screen) {
  // parameters() here decodes a stored event; "_si" is the one required screen key.
  if (screen.empty() || APMHasScreenParameters(parameters()) || !screen.count("_si")) return false;
  if (!isValidScreenText(screen, "_sc")) {
    APMLog(3, 16003, "Received invalid screen class", APMObjectLogContext(screen.at("_sc")));
    return false;
  }
  const APMObject& instance = screen.at("_si");
  const APMValue* instanceValue = std::get_if<APMValue>(&instance);
  // An APMValue instance must be an int64, and a platform::Value instance any number; the
  // conversion below can still refuse it.
  bool validInstance =
      instanceValue ? instanceValue->isInt64() : std::get<platform::Value>(instance).isNumber();
  if (!validInstance) return false;
  if (!isValidScreenText(screen, "_sn")) {
    APMLog(3, 16004, "Received invalid screen name", APMObjectLogContext(screen.at("_sn")));
    return false;
  }
  std::optional<APMValue> converted = APMValue::valueFromObject(instance);
  if (!converted) return false;
  // All checks finish before the first setParameter, so a refusal leaves the event unchanged.
  // "_sc" and "_sn" are copied only when present and convertible.
  setParameter("_si", *converted);
  for (const char* key : {"_sc", "_sn"}) {
    auto it = screen.find(key);
    if (it == screen.end()) continue;
    if (std::optional<APMValue> value = APMValue::valueFromObject(it->second)) {
      setParameter(key, *value);
    }
  }
  return true;
}

APMPBEvent APMEvent::protoEvent() const {
  APMPBEvent proto;
  APMPBMessageSetString(proto, APMPBEvent::kName, name_);
  // A previous timestamp of 0, or anything not above DBL_EPSILON, leaves the field unset.
  if (previousTimestamp_ > DBL_EPSILON) {
    APMPBMessageSetInt64(proto, APMPBEvent::kPreviousTimestampMillis,
                         APMMillisecondsFromSeconds(previousTimestamp_));
  }
  APMPBMessageSetInt64(proto, APMPBEvent::kTimestampMillis, APMMillisecondsFromSeconds(timestamp_));
  std::vector<APMPBEventParam> params;
  // parameters() must run before the loop over parameters_, since it decodes a stored event; the
  // loop itself reads the member directly.
  params.reserve(parameters().size());
  for (const auto& [key, value] : parameters_) {
    APMPBEventParam param;
    APMPBMessageSetString(param, APMPBEventParam::kName, key);
    // An array parameter becomes a list of nested messages, one per element, each holding that
    // element's entries.
    if (const platform::Value::Array* elements = value.arrayValue()) {
      std::vector<APMPBEventParam> nested;
      for (const platform::Value& element : *elements) {
        APMPBEventParam item;
        std::vector<APMPBEventParam> itemParams;
        if (const platform::Value::Dictionary* entries = element.asDictionary()) {
          for (const auto& [itemKey, itemValue] : *entries) {
            APMPBEventParam itemParam;
            APMPBMessageSetString(itemParam, APMPBEventParam::kName, itemKey);
            // Only one level of nesting is encoded: an array inside an element's entries is logged
            // with 16007 and dropped.
            if (itemValue.isArray()) {
              APMLog(2, 16007,
                     "Nested params cannot have more than 1 level. Event name, param name", name_,
                     itemKey);
              continue;
            }
            if (!fillParam(itemParam, itemValue)) {
              APMLog(2, 16005, "Invalid event param value. Event name, param name", name_, itemKey);
              continue;
            }
            itemParams.push_back(std::move(itemParam));
          }
        } else {
          // A non-dictionary element is logged and skipped, and the remaining elements are still
          // encoded.
          APMLog(2, 16005, "Invalid event param value. Event name, param name", name_, key);
          continue;
        }
        APMPBMessageSetArray(item, APMPBEventParam::kParamValue, itemParams);
        nested.push_back(std::move(item));
      }
      APMPBMessageSetArray(param, APMPBEventParam::kParamValue, nested);
    } else {
      // fillParam's result is not checked here, so a value of another type still yields a message
      // carrying only the name.
      fillParam(param, value.toValue());
    }
    params.push_back(std::move(param));
  }
  APMPBMessageSetArray(proto, APMPBEvent::kParams, params);
  return proto;
}

std::shared_ptr<APMEvent> APMEvent::initWithEventProto(const APMPBEvent& proto) {
  std::string name = APMPBMessageGetString(proto, APMPBEvent::kName).value_or("");
  // Milliseconds back to seconds: 1500 becomes 1.5.
  double timestamp = APMPBMessageGetInt64(proto, APMPBEvent::kTimestampMillis) / 1000.0;
  double previous = APMPBMessageGetInt64(proto, APMPBEvent::kPreviousTimestampMillis) / 1000.0;
  std::string origin;
  APMParameters parameters;
  for (const APMPBEventParam& param :
       APMPBMessageGetArray<APMPBEventParam>(proto, APMPBEvent::kParams)
           .value_or(std::vector<APMPBEventParam>())) {
    std::optional<std::string> key = APMPBMessageGetString(param, APMPBEventParam::kName);
    if (!key) {
      APMLog(2, 15000, "Ignoring parameter. Parameter name is nil. Event name", name);
      continue;
    }
    std::optional<std::string> text = APMPBMessageGetString(param, APMPBEventParam::kStringValue);
    // A non-string "_o" fails the whole conversion. A string one sets the origin and is also kept
    // as an ordinary parameter below.
    if (*key == "_o") {
      if (!text) {
        APMLog(2, 15001,
               "Cannot create an event from event proto. Origin parameter is not a string. Event "
               "name",
               name);
        return nullptr;
      }
      origin = *text;
    }
    // When a message carries more than one value, string wins over int and int over double. A
    // message with only nested lists falls to the last branch and is dropped.
    if (text) {
      parameters.insert_or_assign(*key, APMValue(*text));
    } else if (APMPBMessageHasField(param, APMPBEventParam::kIntValue)) {
      parameters.insert_or_assign(
          *key, APMValue(APMPBMessageGetInt64(param, APMPBEventParam::kIntValue)));
    } else if (APMPBMessageHasField(param, APMPBEventParam::kDoubleValue)) {
      parameters.insert_or_assign(
          *key, APMValue(APMPBMessageGetDouble(param, APMPBEventParam::kDoubleValue)));
    } else {
      APMLog(5, 15002,
             "Unknown event parameter type from converting an event proto into APMEvent instance. "
             "Event param name",
             *key);
    }
  }
  // Without an "_o" parameter the origin is empty and is left to the origin validation. The
  // parameters take the internal path of initWithOrigin.
  return initWithOrigin(origin, false, name, timestamp, previous, parameters);
}

bool APMIsErrorEvent(const APMEvent& event) {
  // An empty name is logged as a problem rather than just compared.
  if (event.name().empty()) {
    APMLog(2, 18004, "Cannot check the event name. Name is empty");
    return false;
  }
  return event.name() == "_err";
}

bool APMIsSubscriptionEvent(const APMEvent& event) {
  if (event.name() == "_assc" || event.name() == "_assr") return true;
  if (event.name() != "_iap") return false;
  // parameters() decodes a stored event, and only a "subscription" equal to APMValue(1) counts.
  auto it = event.parameters().find("subscription");
  return it != event.parameters().end() && it->second == APMValue(1);
}

int64_t APMTotalArrayItemCount(const APMEvent* event) {
  // A null event counts 0. Otherwise array sizes are summed, so arrays of 3 and 2 items give 5,
  // and non-array parameters add nothing.
  if (!event) return 0;
  int64_t total = 0;
  for (const auto& [key, value] : event->parameters()) {
    if (const platform::Value::Array* array = value.arrayValue()) {
      total += static_cast<int64_t>(array->size());
    }
  }
  return total;
}

namespace {

// A parameter value as the rules runtime sees it; nullopt for what it does not take.
std::optional<platform::Value> editValue(const platform::Value& value, bool allowArray) {
  switch (value.type()) {
    case platform::Value::Type::kDouble:
    case platform::Value::Type::kInt:
    case platform::Value::Type::kString:
      return value;
    case platform::Value::Type::kBool:
      // Booleans become the integers 1 and 0.
      return platform::Value(static_cast<int64_t>(*value.asBool() ? 1 : 0));
    case platform::Value::Type::kArray: {
      // Arrays are accepted only at the top level; the recursive call below passes false, which
      // drops arrays inside elements.
      if (!allowArray) return std::nullopt;
      platform::Value::Array items;
      for (const platform::Value& element : *value.asArray()) {
        const platform::Value::Dictionary* entries = element.asDictionary();
        // Non-dictionary elements are skipped, while a dictionary whose entries are all refused
        // still appears as an empty item.
        if (entries == nullptr) continue;
        platform::Value::Dictionary item;
        for (const auto& [key, entry] : *entries) {
          if (auto converted = editValue(entry, false)) item[key] = std::move(*converted);
        }
        items.push_back(platform::Value(std::move(item)));
      }
      return platform::Value(std::move(items));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

APMPEvent APMEvent::editEvent() const {
  const APMNameMap& names = APMInternalToPublicEventNameMap();
  auto known = names.find(name_);
  platform::Value::Dictionary parameters;
  for (const auto& [key, value] : this->parameters()) {
    // Arrays are allowed only for parameters whose APMValue is an array, and any value editValue
    // refuses is left out of the runtime event.
    if (auto converted = editValue(value.toValue(), value.isArray())) {
      parameters[key] = std::move(*converted);
    }
  }
  // Names absent from the map are handed over unchanged.
  return APMPEvent(known != names.end() ? known->second : name_, timestamp_, std::move(parameters));
}

std::shared_ptr<APMEvent> APMEvent::eventFromEditEvent(const APMPEvent& editEvent) {
  const APMNameMap& names = APMPublicToInternalEventNameMap();
  auto known = names.find(editEvent.name());
  const std::string& name = known != names.end() ? known->second : editEvent.name();
  // This default origin applies when "_o" is missing or not a string.
  std::string origin = "app";
  if (auto it = editEvent.parameters().find("_o"); it != editEvent.parameters().end()) {
    if (const std::string* text = it->second.asString()) origin = *text;
  }
  APMObjectParameters parameters;
  for (const auto& [key, value] : editEvent.parameters()) parameters.emplace(key, value);
  // The previous timestamp is always 0 here. The "_o" entry copied into the parameters is replaced
  // with `origin` by takeSanitizedParameters anyway.
  return initWithOrigin(origin, false, name, editEvent.timestamp(), 0, parameters);
}
