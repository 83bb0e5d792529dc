/*
 * Sanitises event parameter maps and keeps their error reports. Each entry's name is checked, its
 * value is converted to an APMValue and held to the public or internal value rules, and an "items"
 * array is sanitised element by element through a recursive call. A rejected entry is dropped, and
 * the first fault is written into the same map as "_err", "_ev" and "_el". Count limits then trim
 * public parameters. APMSanitizedInternalParametersCheck predicts, without copying, whether
 * sanitising would return a map unchanged. The installed internal event logger sits behind a mutex
 * in a shared_ptr slot, so it can be swapped while another thread is calling it.
 */
#include "measurement/foundation/event_parameters.h"

#include <algorithm>
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "measurement/foundation/config_limits.h"
#include "measurement/foundation/data_categories.h"
#include "measurement/foundation/data_type_validator.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/names.h"
#include "message_runtime/message_accessors.h"
#include "platform/text/unicode.h"

namespace {

// Cut-off for names and keys recorded in "_ev". A 45-character name is stored as 40 code points
// plus "...", and "_el" is added only when a name is longer than this.
constexpr int64_t kNameErrorLength = 40;

// An empty key counts as neither public nor internal. Keys starting with '_' are internal and
// never count toward public limits.
bool isPublicKey(std::string_view key) { return !key.empty() && key.front() != '_'; }

// Looks only at "_err". The error helpers below also treat an existing "_ev" or "_el" as a
// recorded error.
bool hasError(const APMParameters& parameters) { return parameters.count("_err") > 0; }

// The length that "_el" records for a source.
int64_t lengthOf(const APMObject& source) {
  // The source holds either a plain Value or an APMValue, and whichever pointer is set answers.
  // Strings are measured in code points, not bytes, and arrays in elements.
  const platform::Value* plain = std::get_if<platform::Value>(&source);
  const APMValue* value = std::get_if<APMValue>(&source);
  if (const std::string* text = value ? value->stringValue() : plain->asString()) {
    return apm_UTF32Length(*text);
  }
  if (const platform::Value::Array* array = value ? value->arrayValue() : plain->asArray()) {
    return static_cast<int64_t>(array->size());
  }
  return 0;
}

// Null and a null Value both give "(nil)". Strings give themselves. A non-string APMValue gives
// "APMValue", and any other plain value gives its class name (an integer gives "integer", as the
// tests show).
std::string offenderText(const APMObject* offender) {
  if (offender == nullptr) return "(nil)";
  if (const APMValue* value = std::get_if<APMValue>(offender)) {
    if (const std::string* text = value->stringValue()) return *text;
    return "APMValue";
  }
  const platform::Value& plain = std::get<platform::Value>(*offender);
  if (plain.isNull()) return "(nil)";
  if (const std::string* text = plain.asString()) return *text;
  return APMObjectClassName(*offender);
}

// Allocated once and never deleted, so the mutex is not destroyed while static objects are torn
// down.
absl::Mutex& loggerMutex() {
  static absl::Mutex* mu = new absl::Mutex;
  return *mu;
}

// The logger is held through a shared_ptr so that a reader can keep a copy and call it after the
// slot has been replaced.
std::shared_ptr<APMInternalEventLogger>& loggerSlot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(loggerMutex()) {
  static auto* slot = new std::shared_ptr<APMInternalEventLogger>;
  return *slot;
}

void logInternalEvent(const APMParameters& parameters) {
  APMLogInternalEvent("auto", "_err", parameters);
}

// Records an array fault of the validator as an event error, unless one is recorded already.
void recordArrayFault(APMParameters& errors, int64_t failure, std::string_view eventName,
                      std::string_view paramName) {
  // Validator failures other than these four are not recorded. Only an array on a non-ecommerce
  // event names the event rather than the parameter as the offender.
  int64_t code = 0;
  std::string_view offender = paramName;
  switch (failure) {
    case kAPMValidationArrayOnNonEcommerceEvent:
      code = kAPMErrorInvalidArrayParamEventName;
      offender = eventName;
      break;
    case kAPMValidationArrayNotNamedItems:
      code = kAPMErrorInvalidArrayParamName;
      break;
    case kAPMValidationTooManyItems:
      code = kAPMErrorTooManyExtraParamEvents;
      break;
    case kAPMValidationNestedArray:
      code = kAPMErrorInvalidArrayParamNesting;
      break;
    default:
      return;
  }
  APMObject text = platform::Value(offender);
  // No length source is passed, so array faults never set "_el". An error recorded earlier wins.
  APMSetErrorParametersIfAbsent(errors, code, &text, kNameErrorLength, nullptr);
}

std::optional<APMParameters> sanitize(const std::vector<std::pair<std::string, APMObject>>& entries,
                                      std::optional<std::string_view> eventName, bool isPublic,
                                      bool isItem) {
  // Only an empty input gives nullopt. An input whose entries are all dropped still gives a map
  // (the error parameters, possibly none).
  if (entries.empty()) return std::nullopt;
  const std::string_view name = eventName.value_or("");
  // Default parameters (no event name) are never internal. A name in the public-to-internal map
  // counts as internal without a leading '_'.
  const bool isInternalEvent =
      eventName && (APMPublicToInternalEventNameMap().count(*eventName) > 0 ||
                    (!eventName->empty() && eventName->front() == '_'));
  const int64_t maxInternalLength =
      APMConfigLimits::current()->maxInternalEventParameterValueLength();

  // The two maps are merged at the end with replacements winning, so a trimmed "_ev" or a new
  // "_el" overrides anything kept under the same key.
  APMParameters kept;          // entries kept, with their (converted) values
  APMParameters replacements;  // error parameters and values that replace what was given
  // Counts rejected entries. When every entry is rejected, only the replacements are returned.
  size_t dropped = 0;
  for (const auto& [key, given] : entries) {
    // 1. The name.
    int64_t failure = 0;
    bool validName = isPublic
                         ? APMDataTypeValidator::isValidPublicEventParameterName(key, &failure)
                         : APMDataTypeValidator::isValidInternalEventParameterName(key, &failure);
    if (!validName) {
      ++dropped;
      int64_t length = apm_UTF32Length(key);
      APMObject offender = platform::Value(key);
      // A reserved name gets its own code. A name over 40 code points also gets "_el" with its
      // full length, for example 45.
      APMSetErrorParametersIfAbsent(
          replacements,
          failure == kAPMValidationReserved ? kAPMErrorParameterNameIsReserved
                                            : kAPMErrorInvalidParameterName,
          &offender, kNameErrorLength, length > kNameErrorLength ? &offender : nullptr);
      continue;
    }
    // 2. The value's kind.
    std::optional<APMValue> value = APMValue::valueFromObject(given, /*allowArray=*/true);
    if (!value) {
      ++dropped;
      APMLog(3, 18015, "Event parameter value must be of type NSString, NSNumber or NSArray. Type",
             APMObjectClassName(given));
      continue;
    }
    APMObject converted = *value;
    // 3. Public values.
    int64_t valueFailure = 0;
    // Non-public callers skip the public value rule.
    bool validValue = !isPublic || APMDataTypeValidator::isValidPublicEventParameterValue(
                                       &converted, &valueFailure);
    // 4. An error value recorded earlier is kept, trimmed to the internal limit.
    if (validValue && key == "_ev") {
      const std::string* text = value->stringValue();
      int64_t length = text ? apm_UTF32Length(*text) : 0;
      bool alreadyTrimmed = text && length == maxInternalLength + 3 && text->size() >= 3 &&
                            text->compare(text->size() - 3, 3, "...") == 0;
      if (text && length > maxInternalLength && !alreadyTrimmed) {
        replacements.insert_or_assign("_ev",
                                      APMValue(APMTrimmedErrorValue(*text, maxInternalLength)));
        replacements.insert_or_assign("_el", APMValue(length));
      } else {
        kept.insert_or_assign(key, *value);
      }
      continue;
    }
    // 5. Values of internal events.
    if (validValue && isInternalEvent) {
      validValue =
          APMDataTypeValidator::isValidInternalEventParameterValue(&converted, &valueFailure);
    }
    if (!validValue) {
      ++dropped;
      // 7. A value that was too long is reported.
      if (valueFailure == kAPMValidationTooLong && !hasError(replacements)) {
        APMObject offender = platform::Value(key);
        APMSetErrorParametersIfAbsent(replacements, kAPMErrorInvalidParameterValue, &offender,
                                      kNameErrorLength, value->isString() ? &converted : nullptr);
      }
      continue;
    }
    // 6. Arrays. One handed over already made (an event re-created from its own parameters) is
    // kept as it is; a public event takes one only under the rules for plain arrays, whatever
    // form it came in.
    const platform::Value* plain = std::get_if<platform::Value>(&given);
    // Non-arrays are kept. An APMValue array in non-public mode is also kept without any array
    // checks.
    if (!value->isArray() || (!plain && !isPublic)) {
      kept.insert_or_assign(key, *value);
      continue;
    }
    const platform::Value::Array& elements = *value->arrayValue();
    int64_t arrayFailure = 0;
    bool validArray = APMDataTypeValidator::isValidArrayParamForEvent(
        name, key, static_cast<int64_t>(elements.size()), isItem, &arrayFailure);
    // Too many items is recorded but not fatal: the array is cut to the maximum below. Every other
    // array fault drops the entry.
    if (!validArray) recordArrayFault(replacements, arrayFailure, name, key);
    if (!validArray && arrayFailure != kAPMValidationTooManyItems) {
      ++dropped;
      continue;
    }
    // With the item maximum at 200 (as the tests show), an array of 250 keeps its first 200
    // elements.
    size_t count = std::min<size_t>(elements.size(), APMDataTypeValidator::kMaxArrayItems);
    platform::Value::Array items;
    for (size_t index = 0; index < count; ++index) {
      const platform::Value& element = elements[index];
      // A bad element is skipped, not fatal. It is reported as key[index], where the index is its
      // position in the given array.
      if (!APMDataTypeValidator::isValidArrayParamItem(element, nullptr)) {
        APMObject offender = platform::Value(absl::StrCat(key, "[", index, "]"));
        APMSetErrorParametersIfAbsent(replacements, kAPMErrorInvalidParameterValue, &offender,
                                      kNameErrorLength, nullptr);
        continue;
      }
      APMObjectParameters itemParameters;
      // The element becomes an object map so the recursion can use the public overload.
      for (const auto& [itemKey, itemValue] : *element.asDictionary()) {
        itemParameters.emplace(itemKey, itemValue);
      }
      // Recursing with isItem true puts nested-array faults and item limits into the item's own
      // map, not the event's.
      std::optional<APMParameters> item =
          APMSanitizeEventParameters(itemParameters, eventName, isPublic, /*isItem=*/true);
      // An empty item dictionary sanitises to nullopt and is left out of the array.
      if (item) items.push_back(APMParametersAsValue(*item));
    }
    kept.insert_or_assign(key, APMValue(std::move(items)));
  }

  if (dropped == entries.size()) return replacements;
  APMParameters result = std::move(kept);
  // Replacements override kept entries with the same key.
  for (auto& [key, value] : replacements) result.insert_or_assign(key, std::move(value));

  const std::shared_ptr<const APMConfigLimits> limits = APMConfigLimits::current();
  if (!isItem) {
    int64_t limit = limits->maxPublicEventParams();
    // Event mode counts every public key. For example, 101 keys against a limit of 100 removes the
    // key that sorts last and sets the limit code.
    int64_t count = std::count_if(result.begin(), result.end(),
                                  [](const auto& entry) { return isPublicKey(entry.first); });
    if (count > limit) {
      APMTrimPublicParameters(result, limit, false);
      APMSetErrorCodeIfAbsent(result, kAPMErrorParameterLimitReached);
      APMLog(1, 18017, absl::StrCat("Event cannot contain more than ", limit, " parameters"),
             limit);
    }
  } else {
    int64_t limit = limits->maxItemScopedCustomParameters();
    // Item mode leaves ecommerce names out of the count, so they are never trimmed.
    int64_t count = std::count_if(result.begin(), result.end(), [](const auto& entry) {
      return isPublicKey(entry.first) && !APMIsEcommerceParameterName(entry.first);
    });
    if (count > limit) {
      APMTrimPublicParameters(result, limit, true);
      // A limit of 0 means an item may carry no custom parameter at all, which is reported with a
      // different code.
      APMSetErrorCodeIfAbsent(result, limit != 0 ? kAPMErrorItemScopedCustomParameterLimitReached
                                                 : kAPMErrorCustomParamsInArrayElement);
      APMLog(0, 18016, "Item cannot contain custom parameters");
    }
  }
  return result;
}

}  // namespace

std::optional<APMParameters> APMSanitizeEventParameters(const APMObjectParameters& parameters,
                                                        std::optional<std::string_view> eventName,
                                                        bool isPublic, bool isItem) {
  // Both overloads funnel into sanitize in map order, which keeps the first-error rule
  // deterministic.
  std::vector<std::pair<std::string, APMObject>> entries(parameters.begin(), parameters.end());
  return sanitize(entries, eventName, isPublic, isItem);
}

std::optional<APMParameters> APMSanitizeEventParameters(const APMParameters& parameters,
                                                        std::optional<std::string_view> eventName,
                                                        bool isPublic, bool isItem) {
  std::vector<std::pair<std::string, APMObject>> entries;
  entries.reserve(parameters.size());
  // Each APMValue is wrapped as an APMObject, so sanitize sees it as already converted.
  for (const auto& [key, value] : parameters) entries.emplace_back(key, value);
  return sanitize(entries, eventName, isPublic, isItem);
}

// Same internal-event test as sanitize, so both paths agree on which values face the internal
// rule.
APMSanitizedInternalParametersCheck::APMSanitizedInternalParametersCheck(std::string_view eventName)
    : isInternalEvent_((!eventName.empty() && eventName.front() == '_') ||
                       APMPublicToInternalEventNameMap().count(eventName) > 0) {}

bool APMSanitizedInternalParametersCheck::add(std::string_view key, const std::string_view* text) {
  // Stricter than the validator: only ASCII letters, digits and '_' up to 40 bytes. "_ev" always
  // fails because sanitize may trim it.
  if (key.empty() || key.size() > 40 || key == "_ev") return false;
  for (const char c : key) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  if (isPublicKey(key)) ++publicCount_;
  // Text limits apply only to internal events. Public-event texts are not checked here.
  if (!isInternalEvent_ || text == nullptr) return true;
  // Bytes bound the code points from above.
  const auto size = static_cast<int64_t>(text->size());
  // Byte size is at least the code point count, so a text no longer than the least possible
  // maximum cannot exceed any configured one. The limits are read only past that point, and at
  // most once per check.
  if (size > APMConfigLimits::kLeastMaxInternalEventParameterValueLength) {
    if (maxInternalLength_ < 0) {
      maxInternalLength_ = APMConfigLimits::current()->maxInternalEventParameterValueLength();
    }
    // Rejecting on bytes may refuse a text sanitize would keep. That is harmless, because false
    // only sends the caller to the full sanitising.
    if (size > maxInternalLength_) return false;
  }
  return platform::text::isValidUtf8(*text);
}

bool APMSanitizedInternalParametersCheck::finish() const {
  // The least maximum is tested first, so the limits are read only when the count could matter.
  return publicCount_ <= APMConfigLimits::kLeastMaxPublicEventParams ||
         publicCount_ <= APMConfigLimits::current()->maxPublicEventParams();
}

bool APMAreSanitizedInternalEventParameters(const APMParameters& parameters,
                                            std::string_view eventName) {
  APMSanitizedInternalParametersCheck check(eventName);
  for (const auto& [key, value] : parameters) {
    const std::string* text = value.stringValue();
    // The view points into the map's own string and lives only for this iteration.
    const std::string_view view = text != nullptr ? std::string_view(*text) : std::string_view();
    if (!check.add(key, text != nullptr ? &view : nullptr)) return false;
  }
  return check.finish();
}

std::optional<APMParameters> APMSanitizeDefaultEventParameters(
    const APMObjectParameters& parameters, bool isPublic) {
  return APMSanitizeEventParameters(parameters, std::nullopt, isPublic, false);
}

void APMTrimPublicParameters(APMParameters& parameters, int64_t limit, bool isItem) {
  // Mirrors the counting in sanitize: internal keys never count, and ecommerce names don't count
  // in item mode.
  auto counts = [isItem](const std::string& key) {
    return isPublicKey(key) && !(isItem && APMIsEcommerceParameterName(key));
  };
  int64_t count = std::count_if(parameters.begin(), parameters.end(),
                                [&](const auto& entry) { return counts(entry.first); });
  // The map is ordered by key, so walking it backwards visits the keys that sort last first.
  for (auto it = parameters.end(); count > limit && it != parameters.begin();) {
    --it;
    if (counts(it->first)) {
      // erase returns the following element, and the next pass steps back from it, so no entry is
      // skipped.
      it = parameters.erase(it);
      --count;
    }
  }
}

bool APMValueRuleNames::isParameter(std::string_view name) {
  for (std::string_view parameter : kParameters) {
    if (name == parameter) return true;
  }
  return false;
}

bool APMValueRuleNames::isEvent(std::string_view name) {
  for (std::string_view event : kEvents) {
    if (name == event) return true;
  }
  return false;
}

bool APMCheckValueAndCurrency(APMParameters& parameters, bool valueRequired) {
  auto valueIt = parameters.find("value");
  // When the value is optional and absent, nothing is checked, not even the currency.
  if (!valueRequired && valueIt == parameters.end()) return true;
  const int64_t maxLength = APMConfigLimits::current()->maxInternalEventParameterValueLength();
  std::optional<APMObject> value;
  if (valueIt != parameters.end()) value = valueIt->second;
  // A missing value reaches the numeric check as null and fails, which reports "value" when a
  // value is required.
  if (APMDataTypeValidator::isValidNumericValue(value ? &*value : nullptr, nullptr)) {
    std::optional<APMObject> currency;
    if (auto it = parameters.find("currency"); it != parameters.end()) currency = it->second;
    if (APMDataTypeValidator::isValidCurrencyCode(currency ? &*currency : nullptr, nullptr)) {
      return true;
    }
    APMLog(3, 18014,
           "Value parameter discarded. You must also supply a 3-letter ISO_4217 currency code in "
           "the currency parameter.");
    // Only "value" is removed. An invalid currency stays in the map.
    parameters.erase("value");
    APMObject offender = platform::Value("currency");
    APMSetErrorParametersIfAbsent(parameters, kAPMErrorCurrencyCodeIsMissingOrInvalid, &offender,
                                  maxLength, nullptr);
    return false;
  }
  parameters.erase("value");
  APMObject offender = platform::Value("value");
  APMSetErrorParametersIfAbsent(parameters, kAPMErrorValueIsNotNumeric, &offender, maxLength,
                                nullptr);
  return false;
}

void APMSetErrorCodeIfAbsent(APMParameters& parameters, int64_t code) {
  if (!hasError(parameters)) parameters.emplace("_err", APMValue(code));
}

void APMSetErrorParametersIfAbsent(APMParameters& parameters, int64_t code,
                                   const APMObject* offender, int64_t maxLength,
                                   const APMObject* lengthSource) {
  // Any of the three error keys blocks the whole set, so the first error is never mixed with a
  // later one.
  if (parameters.count("_ev") || parameters.count("_el") || parameters.count("_err")) return;
  parameters.emplace("_err", APMValue(code));
  APMSetErrorValueAndLength(parameters, offender, maxLength, lengthSource);
}

void APMSetErrorValueAndLength(APMParameters& parameters, const APMObject* offender,
                               int64_t maxLength, const APMObject* lengthSource) {
  // Checks only "_ev" and "_el", so it can complete an error whose code was set on its own.
  if (parameters.count("_ev") || parameters.count("_el")) return;
  parameters.emplace("_ev", APMValue(APMTrimmedErrorValue(offenderText(offender), maxLength)));
  if (lengthSource) parameters.emplace("_el", APMValue(lengthOf(*lengthSource)));
}

std::string APMTrimmedErrorValue(std::string_view offender, int64_t maxLength) {
  // Counts and cuts whole code points. With a maximum of 40, a 45-character name yields 43 code
  // points (40 plus "...").
  if (apm_UTF32Length(offender) <= maxLength) return std::string(offender);
  return apm_prefixOfCodePoints(offender, maxLength) + "...";
}

void APMSetInternalEventLogger(APMInternalEventLogger logger) {
  std::shared_ptr<APMInternalEventLogger> next;
  // An empty function is stored as a null pointer, so later events are dropped instead of calling
  // an empty std::function.
  if (logger) next = std::make_shared<APMInternalEventLogger>(std::move(logger));
  absl::MutexLock lock(&loggerMutex());
  loggerSlot() = std::move(next);
}

void APMLogInternalEvent(std::string_view origin, std::string_view name,
                         const APMParameters& parameters) {
  std::shared_ptr<APMInternalEventLogger> logger;
  {
    absl::MutexLock lock(&loggerMutex());
    // The logger is copied under the lock but called outside it, so a logger that logs or replaces
    // the logger does not deadlock.
    logger = loggerSlot();
  }
  if (logger) (*logger)(origin, name, parameters);
}

void APMLogInternalErrorEvent(int64_t code) {
  if (code == 0) return;
  logInternalEvent(APMParameters{{"_err", APMValue(code)}});
}

APMParameters APMMakeErrorEventParameters(int64_t code, std::string_view name, int64_t maxLength,
                                          const APMObject* value) {
  APMParameters parameters;
  if (code == 0) return parameters;
  parameters.emplace("_err", APMValue(code));
  parameters.emplace("_ev", APMValue(APMTrimmedErrorValue(name, maxLength)));
  if (value) {
    // "_el" is kept when the value is too long, or always for the two codes listed. For example,
    // code 7 with a 30-character value and a maximum of 24 gives "_el" 30.
    int64_t length = lengthOf(*value);
    if (length > maxLength || code == kAPMErrorInvalidParameterValue ||
        code == kAPMErrorUserPropertyValueTooLong) {
      parameters.emplace("_el", APMValue(length));
    }
  }
  logInternalEvent(parameters);
  return parameters;
}

bool APMHasScreenParameters(const APMParameters& parameters) {
  return parameters.count("_si") || parameters.count("_sc") || parameters.count("_sn");
}

APMParameters APMExtractScreenParameters(const APMParameters& parameters) {
  APMParameters out;
  for (const char* key : {"_sn", "_sc", "_si"}) {
    if (auto it = parameters.find(key); it != parameters.end()) out.emplace(key, it->second);
  }
  return out;
}

APMParameters APMParametersWithoutZadPrefix(const APMParameters& parameters) {
  APMParameters out;
  for (const auto& [key, value] : parameters) {
    // rfind at position 0 is a prefix test.
    if (key.rfind("zad_", 0) != 0) out.emplace(key, value);
  }
  return out;
}

bool APMEventParamListHasName(const std::vector<APMPBEventParam>& list, std::string_view name) {
  for (const APMPBEventParam& param : list) {
    if (APMPBMessageGetString(param, APMPBEventParam::kName) == std::optional<std::string>(name)) {
      // The log and the return happen at the first match only.
      APMLog(4, 23156, "Event parameter already exists. Parameter name", name);
      return true;
    }
  }
  return false;
}
