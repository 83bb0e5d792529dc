/*
 * Filters and relays traffic between other in-process components and the measurement core.
 * RUZAviduzavaZidiz checks origins, event names, parameters and user-property names against fixed
 * sets and patterns. ZOZOvuzadudiConnector passes what those checks allow on to ZOZOvuzadudi, and
 * fans logged events out to listeners registered per origin. A single core log-event listener is
 * installed with the first registration and removed when the last origin unregisters. Each
 * delivery copies the event, simplifies its parameters on a shared serial connector queue, and
 * calls listeners on the main queue. Conditional user properties are built from loose dictionaries
 * and passed to the conditional-property controller.
 */
#include "measurement/core/interop_connector.h"

#include <set>
#include <utility>
#include <vector>

#include "measurement/core/zozovuzadudi.h"
#include "measurement/data/conditional_user_property_controller.h"
#include "measurement/foundation/conditional_user_property.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/semaphore.h"
#include "platform/text/regex.h"

namespace {

using NameSet = std::set<std::string, std::less<>>;

// Only these origins may register listeners.
const NameSet& allowedListenerOrigins() {
  static const auto* set = new NameSet{"fiam", "crash", "clx"};
  return *set;
}
// Origins refused by logEventWithOrigin and setUserPropertyWithOrigin.
const NameSet& blocklistedOrigins() {
  static const auto* set = new NameSet{"auto", "app", "am"};
  return *set;
}
// Names shouldLogEventWithName refuses outright.
const NameSet& blocklistedEventNames() {
  static const auto* set = new NameSet{"_e", "_f", "_iap", "_s", "_au"};
  return *set;
}
// Keys whose mere presence makes shouldLogEventWithName refuse an event.
const NameSet& blocklistedParameters() {
  static const auto* set = new NameSet{"_r", "_dbg"};
  return *set;
}
// "_ln" is listed here but never reaches this set: isUserPropertyAllowed decides it earlier by
// origin.
const NameSet& blocklistedUserProperties() {
  static const auto* set = new NameSet{"_fot", "_ln", "_id", "_fi", "_lte", "_sid", "_sno"};
  return *set;
}
// Matches "_ltv_" plus exactly three capitals ("_ltv_USD" is refused, "_ltv_usd" passes) and "_cc"
// plus one digit from 1 to 5 ("_cc3" is refused, "_cc6" passes). The patterns are compiled once,
// on the first call.
const std::vector<platform::text::Regex>& blocklistedUserPropertyPatterns() {
  static const auto* patterns = [] {
    auto* list = new std::vector<platform::text::Regex>;
    for (const char* pattern : {"^_ltv_[A-Z]{3}$", "^_cc[1-5]{1}$"}) {
      list->push_back(*platform::text::Regex::compileConstant(pattern));
    }
    return list;
  }();
  return *patterns;
}
// Names eventLogged never forwards to listeners, whatever their origin.
const NameSet& hiddenEventNames() {
  static const auto* set = new NameSet{
      "_xa",   "_xu", "_aq",      "_aa",        "_ai",           "_ac",          "campaign_details",
      "_iapx", "_ug", "_exp_set", "_exp_clear", "_exp_activate", "_exp_timeout", "_exp_expire"};
  return *set;
}

constexpr char kConnectorQueueLabel[] = "com.duruzi.measurement.connector";

// A value that is not a dictionary yields empty parameters instead of an error.
APMObjectParameters objectParameters(const platform::Value& dictionary) {
  APMObjectParameters out;
  if (const auto* entries = dictionary.asDictionary()) {
    for (const auto& [key, value] : *entries) out.emplace(key, value);
  }
  return out;
}

}  // namespace

// Every origin except the three blocklisted ones passes, the empty origin included.
bool RUZAviduzavaZidiz::isOriginAllowed(std::string_view origin) {
  return blocklistedOrigins().count(origin) == 0;
}

bool RUZAviduzavaZidiz::isAppOrigin(std::string_view origin) {
  // "app" and "app+x" count as app origins; "apple" and "ap" do not.
  return origin == "app" || origin.substr(0, 4) == "app+";
}

bool RUZAviduzavaZidiz::isListenerOriginAllowed(std::string_view origin) {
  return allowedListenerOrigins().count(origin) > 0;
}

bool RUZAviduzavaZidiz::isEventNameAllowedForListeners(std::string_view name) {
  return hiddenEventNames().count(name) == 0;
}

bool RUZAviduzavaZidiz::isEventNameAllowedForListenerOrigin(std::string_view name,
                                                            std::string_view origin) {
  // "_vs" from "clx" is the only pair that passes.
  return name == "_vs" && origin == "clx";
}

bool RUZAviduzavaZidiz::shouldLogEventWithName(std::string_view name,
                                               const APMObjectParameters& parameters) {
  // Both the name and every blocklisted key are checked; any single hit refuses the event.
  if (name.empty() || blocklistedEventNames().count(name) > 0) return false;
  for (const auto& key : blocklistedParameters()) {
    if (parameters.count(key) > 0) return false;
  }
  return true;
}

bool RUZAviduzavaZidiz::isUserPropertyAllowed(std::string_view name, std::string_view origin) {
  if (name.empty()) return false;
  // Checked before the blocklist, so "_ln" is allowed from "fcm" and "fiam" even though the set
  // lists it.
  if (name == "_ln") return origin == "fcm" || origin == "fiam";
  if (blocklistedUserProperties().count(name) > 0) return false;
  for (const auto& pattern : blocklistedUserPropertyPatterns()) {
    auto found = pattern.search(name);
    // A pattern search that fails also counts as a refusal.
    if (!found.ok() || *found) return false;
  }
  return true;
}

bool RUZAviduzavaZidiz::isUserPropertyAllowedForQuery(std::string_view name) {
  if (name.empty()) return false;
  if (name == "_fot") return true;
  // "_fot" is the only underscore name a query returns; "_ln" is hidden, while "plan" is returned.
  return name.front() != '_';
}

platform::dispatch::QueuePtr ZOZOvuzadudiConnector::connectorQueue() {
  // Made once per dispatch runtime (tests install a fresh runtime for each case).
  static absl::Mutex& mu = *new absl::Mutex;  // never destroyed: used until exit
  static auto* queue = new platform::dispatch::QueuePtr;
  static auto* runtime = new std::weak_ptr<platform::dispatch::Runtime>;
  absl::MutexLock lock(&mu);
  std::shared_ptr<platform::dispatch::Runtime> current = platform::dispatch::Runtime::current();
  // Remakes the queue when none exists yet or when the runtime it was made for is not the current
  // one. A destroyed runtime locks to null, so it no longer matches a live current runtime.
  if (*queue == nullptr || runtime->lock() != current) {
    *queue = platform::dispatch::makeSerialQueue(kConnectorQueueLabel);
    *runtime = current;
  }
  return *queue;
}

ZOZOvuzadudiConnector::~ZOZOvuzadudiConnector() {
  std::optional<APMLogEventListenerToken> token;
  {
    absl::MutexLock lock(&mu_);
    token = logEventListener_;
  }
  // The token is copied under mu_, and the core is called only after the lock is released.
  if (token) ZOZOvuzadudi::removeLogEventListener(token);
}

void ZOZOvuzadudiConnector::logEventWithOrigin(const std::string& origin, const std::string& name,
                                               const platform::Value& parameters) {
  APMObjectParameters params = objectParameters(parameters);
  if (!RUZAviduzavaZidiz::isOriginAllowed(origin) ||
      !RUZAviduzavaZidiz::shouldLogEventWithName(name, params)) {
    return;
  }
  if (name == "_cmp") {
    static const std::map<std::string, std::string, std::less<>> kIntegrations = {
        {"fcm", "fcm_integration"},
        {"fdl", "fdl_integration"},
        {"fiam", "fiam_integration"},
        {"frc", "frc_integration"}};
    if (auto it = kIntegrations.find(origin); it != kIntegrations.end()) {
      params["_cis"] = platform::Value(it->second);
    }
  } else if (name == "_ae" && origin == "clx") {
    params["_r"] = platform::Value(int64_t{1});
  }
  ZOZOvuzadudi::logInternalEventWithOrigin(origin, name, params);
}

void ZOZOvuzadudiConnector::registerAnalyticsListener(
    std::shared_ptr<ZOZOvuzadudiInteropListener> listener, const std::string& origin) {
  // A null listener or an origin outside the allowed set is ignored silently. Registering the same
  // origin again replaces its listener.
  if (listener == nullptr || !RUZAviduzavaZidiz::isListenerOriginAllowed(origin)) return;
  absl::MutexLock lock(&mu_);
  listeners_[origin] = std::move(listener);
  if (logEventListener_) return;
  std::weak_ptr<ZOZOvuzadudiConnector> weak = weak_from_this();
  // One core listener serves every origin. It holds only a weak pointer, so it does not keep the
  // connector alive; once the connector is gone, the callback does nothing.
  logEventListener_ = ZOZOvuzadudi::addLogEventListener([weak](const std::shared_ptr<APMEvent>& e) {
    if (auto self = weak.lock()) self->eventLogged(e);
  });
}

void ZOZOvuzadudiConnector::unregisterAnalyticsListenerWithOrigin(const std::string& origin) {
  std::optional<APMLogEventListenerToken> token;
  {
    absl::MutexLock lock(&mu_);
    listeners_.erase(origin);
    // The core listener stays installed while any origin remains registered.
    if (!listeners_.empty()) return;
    token = logEventListener_;
    logEventListener_.reset();
  }
  if (token) ZOZOvuzadudi::removeLogEventListener(token);
}

void ZOZOvuzadudiConnector::eventLogged(const std::shared_ptr<APMEvent>& event) {
  if (event == nullptr || !RUZAviduzavaZidiz::isEventNameAllowedForListeners(event->name())) {
    return;
  }
  // The listener(s) to call: the origin's own; every one for an app origin; "clx" for "_vs".
  std::vector<std::shared_ptr<ZOZOvuzadudiInteropListener>> targets;
  {
    absl::MutexLock lock(&mu_);
    // An exact origin match wins, so an event from a registered origin reaches only that origin's
    // listener.
    if (auto it = listeners_.find(event->origin()); it != listeners_.end()) {
      targets.push_back(it->second);
    } else if (RUZAviduzavaZidiz::isAppOrigin(event->origin())) {
      for (const auto& [origin, listener] : listeners_) targets.push_back(listener);
    } else if (event->name() == "_vs") {
      auto clx = listeners_.find("clx");
      if (clx == listeners_.end()) return;
      targets.push_back(clx->second);
    } else {
      return;
    }
  }
  // An app-origin event can still find no listeners when none are registered.
  if (targets.empty()) return;
  // Listeners get a copy, taken here, so later changes to the logged event do not reach them.
  std::shared_ptr<APMEvent> copy = event->copy();
  if (copy == nullptr) return;
  connectorQueue()->async([copy, targets = std::move(targets)] {
    // Simplification runs on the connector queue; only the listener calls happen on the main
    // queue.
    platform::Value parameters(simplifiedParametersFromEventParameters(copy->parameters()));
    platform::dispatch::mainQueue()->async([copy, targets, parameters] {
      for (const auto& listener : targets) listener->messageTriggered(copy->name(), parameters);
    });
  });
}

platform::Value::Dictionary ZOZOvuzadudiConnector::simplifiedParametersFromEventParameters(
    const APMParameters& parameters) {
  platform::Value::Dictionary out;
  // Only double, int64 and string values survive; any other kind is left out. For example, {"a":
  // 1.5, "b": 2, "c": "x"} comes through whole.
  for (const auto& [name, value] : parameters) {
    if (value.isDouble()) {
      out[name] = platform::Value(value.doubleValue());
    } else if (value.isInt64()) {
      out[name] = platform::Value(value.int64Value());
    } else if (value.isString()) {
      out[name] = platform::Value(*value.stringValue());
    }
  }
  return out;
}

std::shared_ptr<APMEvent> ZOZOvuzadudiConnector::eventFromDictionary(
    const platform::Value::Dictionary& event) {
  auto text = [&](const char* key) {
    auto it = event.find(key);
    const std::string* s = it == event.end() ? nullptr : it->second.asString();
    // A missing or non-string "origin" or "name" becomes an empty string.
    return s ? *s : std::string();
  };
  double timestamp = platform::dispatch::runtimeClock()->nowSeconds();
  // Accepts a double or an integer timestamp; anything else keeps the current runtime time.
  if (auto it = event.find("timestamp"); it != event.end()) {
    if (auto d = it->second.asDouble()) {
      timestamp = *d;
    } else if (auto i = it->second.asInt()) {
      timestamp = static_cast<double>(*i);
    }
  }
  APMObjectParameters parameters;
  if (auto it = event.find("parameters"); it != event.end()) {
    parameters = objectParameters(it->second);
  }
  return APMEvent::initWithOrigin(text("origin"), false, text("name"), timestamp, 0, parameters);
}

std::shared_ptr<APMEvent> ZOZOvuzadudiConnector::eventWithOrigin(
    const std::string& origin, const std::string& eventName, const APMObjectParameters& params) {
  auto event = APMEvent::initWithOrigin(
      origin, false, eventName, platform::dispatch::runtimeClock()->nowSeconds(), 0, params);
  // Returns a copy of the new event, or null when it could not be made.
  return event ? event->copy() : nullptr;
}

// --- User properties and conditional user properties ---

void ZOZOvuzadudiConnector::setUserPropertyWithOrigin(const std::string& origin,
                                                      const std::string& name,
                                                      const platform::Value& value) {
  if (!RUZAviduzavaZidiz::isOriginAllowed(origin) ||
      !RUZAviduzavaZidiz::isUserPropertyAllowed(name, origin)) {
    return;
  }
  std::optional<APMObject> object;
  // A null value is passed on as no object at all.
  if (!value.isNull()) object = APMObject(value);
  ZOZOvuzadudi::sharedInstance()->setInternalUserProperty(object, name, origin);
}

void ZOZOvuzadudiConnector::getUserPropertiesWithCallback(
    std::function<void(const platform::Value::Dictionary&)> callback) {
  // The callback gets the properties with names that isUserPropertyAllowedForQuery refuses
  // removed. An empty std::function is skipped.
  ZOZOvuzadudi::userPropertiesIncludingInternal(
      true, connectorQueue(),
      [callback = std::move(callback)](platform::Value::Dictionary properties) {
        for (auto it = properties.begin(); it != properties.end();) {
          it = RUZAviduzavaZidiz::isUserPropertyAllowedForQuery(it->first) ? std::next(it)
                                                                           : properties.erase(it);
        }
        if (callback) callback(properties);
      });
}

int32_t ZOZOvuzadudiConnector::maxUserProperties(const std::string& origin) {
  // The answer is shared with the callback, which may come after the wait gave up.
  struct Answer {
    absl::Mutex mu;
    int32_t count ABSL_GUARDED_BY(mu) = 0;
  };
  auto answer = std::make_shared<Answer>();
  platform::dispatch::Semaphore done;
  ZOZOvuzadudi::sharedInstance()->maxUserPropertiesForOrigin(
      origin, connectorQueue(), [answer, done](int64_t count) mutable {
        {
          absl::MutexLock lock(&answer->mu);
          answer->count = static_cast<int32_t>(count);
        }
        done.signal();
      });
  // Waits at most kMaxUserPropertiesWaitSeconds; a timeout answers 0, and any later reply is
  // ignored.
  if (!done.waitFor(std::chrono::duration_cast<platform::Duration>(
          std::chrono::duration<double>(kMaxUserPropertiesWaitSeconds)))) {
    return 0;
  }
  absl::MutexLock lock(&answer->mu);
  return answer->count;
}

namespace {

std::optional<double> numberValue(const platform::Value& value) {
  if (auto d = value.asDouble()) return *d;
  if (auto i = value.asInt()) return static_cast<double>(*i);
  // Counting a bool as 1 or 0 lets "active": true work like 1. A string yields no number.
  if (auto b = value.asBool()) return *b ? 1.0 : 0.0;
  return std::nullopt;
}

}  // namespace

void ZOZOvuzadudiConnector::setConditionalUserProperty(
    const platform::Value::Dictionary& dictionary) {
  // An empty dictionary sets nothing.
  if (dictionary.empty()) return;
  APMConditionalUserProperty property;
  for (const auto& [key, value] : dictionary) {
    const platform::Value::Dictionary* event = value.asDictionary();
    const std::string* text = value.asString();
    const std::optional<double> number = numberValue(value);
    if (key == "expiredEvent" || key == "timedOutEvent" || key == "triggeredEvent") {
      // A non-dictionary value for an event key sets that event to null.
      std::shared_ptr<APMEvent> made = event ? eventFromDictionary(*event) : nullptr;
      if (key == "expiredEvent") property.setExpiredEvent(made);
      if (key == "timedOutEvent") property.setTimedOutEvent(made);
      if (key == "triggeredEvent") property.setTriggeredEvent(made);
    } else if (key == "value") {
      // A string is the usual value; a number is kept as its own kind.
      property.setValue(text ? std::optional<APMValue>(APMValue(*text))
                             : APMValue::valueFromObject(value));
    } else if (key == "name" && text) {
      property.setName(*text);
    } else if (key == "origin" && text) {
      property.setOrigin(*text);
    } else if (key == "triggerEventName" && text) {
      property.setTriggerEventName(*text);
    } else if (key == "creationTimestamp" && number) {
      property.setCreationTimestamp(*number);
    } else if (key == "triggerTimeout" && number) {
      property.setTriggerTimeout(*number);
    } else if (key == "timeToLive" && number) {
      property.setTimeToLive(*number);
    } else if (key == "triggeredTimestamp" && number) {
      property.setTriggeredTimestamp(*number);
    } else if (key == "active" && number) {
      // Any nonzero number, or true, marks the property active.
      property.setActive(*number != 0);
    }
    // Keys that name no field of the property are ignored.
  }
  // The name is read after every key is applied and passed to the controller next to the property.
  const std::string name = property.name();
  APMConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(&property,
                                                                                     name);
}

void ZOZOvuzadudiConnector::clearConditionalUserProperty(
    const std::string& userPropertyName, const std::string& origin,
    const std::string& clearEventName, const platform::Value::Dictionary& clearEventParameters) {
  // Without parameters nothing is cleared. Otherwise only the first entry the dictionary yields
  // goes into the clear event.
  if (clearEventParameters.empty()) return;
  const auto& [key, value] = *clearEventParameters.begin();
  APMObjectParameters params;
  params.emplace(key, value);
  std::shared_ptr<APMEvent> clearEvent = eventWithOrigin(origin, clearEventName, params);
  APMConditionalUserPropertyController::sharedInstance()
      ->clearConditionalUserPropertyWithClearEvent(std::move(clearEvent), userPropertyName);
}

std::vector<platform::Value::Dictionary> ZOZOvuzadudiConnector::conditionalUserProperties(
    const std::string& origin, const std::string& propertyNamePrefix) {
  std::vector<platform::Value::Dictionary> result;
  std::optional<std::vector<APMConditionalUserProperty>> properties =
      APMConditionalUserPropertyController::sharedInstance()
          ->conditionalUserPropertiesWithNamePrefix(propertyNamePrefix, origin);
  // When the controller returns nothing, the result is an empty list.
  if (!properties) return result;
  for (const APMConditionalUserProperty& property : *properties) {
    // Properties without a name or without a string value are skipped, so numeric values never
    // appear here.
    if (property.name().empty() || !property.value() || !property.value()->isString()) continue;
    result.push_back({{"name", platform::Value(property.name())},
                      {"value", platform::Value(*property.value()->stringValue())}});
  }
  return result;
}
