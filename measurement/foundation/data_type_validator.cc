/*
 * Decides whether names, origins and values handed to the library may be used, building each
 * public check from a few shared blocks: isValidString measures length in code points,
 * isValidInternalName adds the character rule, isValidPublicName adds the first-letter rule, and
 * the event and user-property checks add reserved names and prefixes on top. Value checks go
 * through isValidValue, which unwraps an APMObject and applies the string rules only to string
 * values. The two character sets are built once, on first use, and shared by every later check.
 * Value-length limits that depend on the remote configuration are read from
 * APMConfigLimits::current() at each call.
 */
#include "measurement/foundation/data_type_validator.h"

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "measurement/foundation/config_limits.h"
#include "measurement/foundation/data_categories.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/names.h"
#include "platform/text/character_set.h"
#include "platform/text/unicode.h"

namespace {

// Lets every check accept a null out-pointer, as APMSafelistedEventNamesFromArray passes.
void setFailure(int64_t* failureCode, int64_t code) {
  if (failureCode) *failureCode = code;
}

// Level of string-check messages: values are warnings, names and origins errors.
int64_t stringLogLevel(int64_t type) {
  // Used as the APMLog level for every string check, so the same failure logs differently for a
  // value than for a name.
  return (type == kAPMDataTypeEventParameterValue || type == kAPMDataTypeUserPropertyValue) ? 3 : 0;
}

// Letters are category L: the platform's letters (L and M) without the combining marks. Name
// characters add the decimal digits and "_".
const platform::text::CharacterSet& letters() {
  // Built once on first call and never destroyed, so the reference returned stays valid for the
  // life of the process.
  static const auto* set =
      new platform::text::CharacterSet(platform::text::CharacterSet::letters().subtracting(
          platform::text::CharacterSet::fromPattern("[:M:]").value()));
  return *set;
}

// Built from letters(), so a combining mark is no more a name character than it is a letter.
const platform::text::CharacterSet& nameCharacters() {
  static const auto* set = new platform::text::CharacterSet(
      letters()
          .unionWith(platform::text::CharacterSet::decimalDigits())
          .unionWith(platform::text::CharacterSet::fromCharacters("_").value()));
  return *set;
}

// ASCII letters, digits and "_" only: name characters, known without the character tables.
bool isAsciiNameText(std::string_view text) {
  // A name that passes here skips the character-set lookup; one that fails is still checked
  // against nameCharacters(), so non-ASCII letters and digits are allowed.
  for (const char c : text) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

// Values are text for strict receivers too: bytes that are not well-formed UTF-8 are refused the
// way a name with them is, with failure 3, rather than kept and sent.
bool isWellFormedText(std::string_view text, int64_t type, int64_t* failureCode) {
  if (platform::text::isValidUtf8(text)) return true;
  setFailure(failureCode, kAPMValidationInvalidCharacters);
  APMLog(stringLogLevel(type), 13002,
         APMDataTypeDescription(type, " must be well-formed UTF-8 text"));
  return false;
}

}  // namespace

// kLabels is indexed by APMDataType, so its order must match the enum's values 0 to 9; for example
// type 3 with " cannot be nil" gives "Event parameter value cannot be nil".
std::string APMDataTypeDescription(int64_t type, std::string_view suffix) {
  static constexpr std::string_view kLabels[] = {
      "Event name",
      "Event origin",
      "Event parameter name",
      "Event parameter value",
      "User property name",
      "User property value",
      "Screen parameter value",
      "Conditional user property origin",
      "Conditional user property name",
      "Conditional user property value",
  };
  std::string_view label = (type >= 0 && type <= 9) ? kLabels[type] : "Object";
  std::string out(label);
  out.append(suffix);
  return out;
}

bool APMDataTypeValidator::hasReservedPrefixes(std::string_view name) {
  return APMHasReservedPrefix(name);
}

bool APMDataTypeValidator::isValidString(Text text, int64_t minLength, int64_t maxLength,
                                         int64_t type, int64_t* failureCode) {
  // Cleared to OK first so a caller's code reflects only this call, even when the check passes.
  setFailure(failureCode, kAPMValidationOK);
  int64_t level = stringLogLevel(type);
  // A missing text fails with kAPMValidationMissing (1).
  if (!text) {
    setFailure(failureCode, kAPMValidationMissing);
    APMLog(level, 13001, APMDataTypeDescription(type, " is required and can't be nil"));
    return false;
  }
  // With minLength 0, as for event parameter values, an empty text falls through and passes as
  // length 0.
  if (text->empty() && minLength >= 1) {
    setFailure(failureCode, kAPMValidationMissing);
    // An empty value is refused with code 1 but without a log message; empty names and origins are
    // logged.
    if (type == kAPMDataTypeEventParameterValue || type == kAPMDataTypeUserPropertyValue) {
      return false;
    }
    APMLog(level, 13001, APMDataTypeDescription(type, " is required and can't be empty"));
    return false;
  }
  // Counted in code points, not bytes: "café" is 5 bytes but length 4, and an ill-formed byte
  // counts as one.
  int64_t length = apm_UTF32Length(*text);
  // Too long is tested before too short, so a text can only get one of the two codes.
  if (length > maxLength) {
    setFailure(failureCode, kAPMValidationTooLong);
    APMLog(level, 13000,
           APMDataTypeDescription(
               type, absl::StrCat(" is too long. The maximum supported length is ", maxLength)),
           *text);
    return false;
  }
  if (length < minLength) {
    setFailure(failureCode, kAPMValidationTooShort);
    APMLog(level, 13000,
           APMDataTypeDescription(
               type, absl::StrCat(" is too short. The minimum supported length is ", minLength)),
           *text);
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalName(Text name, int64_t maxLength, int64_t type,
                                               int64_t* failureCode) {
  // minLength 1: every name needs at least one character.
  if (!isValidString(name, 1, maxLength, type, failureCode)) return false;
  // containsAll runs over the whole name, so one bad character anywhere fails it with code 3.
  if (!isAsciiNameText(*name) && !nameCharacters().containsAll(*name)) {
    setFailure(failureCode, kAPMValidationInvalidCharacters);
    APMLog(0, 13002,
           APMDataTypeDescription(type, " must contain only letters, numbers, or underscores"),
           *name);
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidPublicName(Text name, int64_t maxLength, int64_t type,
                                             int64_t* failureCode) {
  if (!isValidInternalName(name, maxLength, type, failureCode)) return false;
  // Only the first code point is tested, so "_x" and "1x" both fail here with code 3 though they
  // pass the internal name check.
  if (!letters().containsAll(apm_prefixOfCodePoints(*name, 1))) {
    setFailure(failureCode, kAPMValidationInvalidCharacters);
    APMLog(0, 13003, APMDataTypeDescription(type, " must start with a letter"), *name);
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidPublicEventName(Text name, int64_t* failureCode) {
  if (!isValidPublicName(name, 40, kAPMDataTypeEventName, failureCode)) return false;
  // "screen_view" returns before both the reserved-name and reserved-prefix checks.
  if (*name == "screen_view") return true;
  const APMNameMap& reserved = APMPublicToInternalEventNameMap();
  // A name in the public-to-internal map is reserved unless it is one of the two exempt names;
  // that name then still faces the prefix check.
  if (reserved.find(*name) != reserved.end() && *name != "ad_impression" &&
      *name != "in_app_purchase") {
    setFailure(failureCode, kAPMValidationReserved);
    APMLog(0, 13006, "Event name is reserved. Ignoring event", *name);
    return false;
  }
  if (hasReservedPrefixes(*name)) {
    setFailure(failureCode, kAPMValidationReserved);
    APMLog(0, 13007, "Event name uses reserved prefix. Ignoring event", *name);
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalEventName(Text name, int64_t* failureCode) {
  return isValidInternalName(name, 40, kAPMDataTypeEventName, failureCode);
}

bool APMDataTypeValidator::isValidInternalEventOrigin(Text origin, int64_t* failureCode) {
  return isValidInternalName(origin, 32, kAPMDataTypeEventOrigin, failureCode);
}

bool APMDataTypeValidator::isValidForwardedEventOrigin(Text origin, int64_t* failureCode) {
  setFailure(failureCode, kAPMValidationOK);
  if (!origin || origin->empty()) {
    setFailure(failureCode, kAPMValidationMissing);
    return false;
  }
  std::string_view text = *origin;
  // The suffix must end the text; "app+ztm" strips to "app", checked as an internal origin of at
  // most 32 code points.
  if (text.size() >= kForwardedOriginSuffix.size() &&
      text.substr(text.size() - kForwardedOriginSuffix.size()) == kForwardedOriginSuffix) {
    // An origin that is only "+ztm" strips to an empty, present text, which fails with
    // kAPMValidationMissing and a log.
    return isValidInternalEventOrigin(text.substr(0, text.size() - kForwardedOriginSuffix.size()),
                                      failureCode);
  }
  setFailure(failureCode, kAPMValidationNoForwardedSuffix);
  return false;
}

bool APMDataTypeValidator::isValidPublicEventParameterName(Text name, int64_t* failureCode) {
  if (!isValidPublicName(name, 40, kAPMDataTypeEventParameterName, failureCode)) return false;
  if (hasReservedPrefixes(*name)) {
    setFailure(failureCode, kAPMValidationReserved);
    APMLog(0, 13008, "Parameter name uses reserved prefix. Ignoring parameter", *name);
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalEventParameterName(Text name, int64_t* failureCode) {
  return isValidInternalName(name, 40, kAPMDataTypeEventParameterName, failureCode);
}

bool APMDataTypeValidator::isValidArrayParamForEvent(std::string_view eventName,
                                                     std::string_view paramName, int64_t arrayCount,
                                                     bool isNestedArrayParam,
                                                     int64_t* failureCode) {
  setFailure(failureCode, kAPMValidationOK);
  // The checks run in a fixed order, nesting, event name, parameter name, count, so only the first
  // failing rule's code and message are reported.
  if (isNestedArrayParam) {
    setFailure(failureCode, kAPMValidationNestedArray);
    APMLog(0, 13013, "Nested array parameters are not allowed. Name", paramName);
    return false;
  }
  if (!APMIsEcommerceEventName(eventName)) {
    setFailure(failureCode, kAPMValidationArrayOnNonEcommerceEvent);
    APMLog(0, 13013,
           "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name",
           eventName);
    return false;
  }
  if (paramName != "items") {
    setFailure(failureCode, kAPMValidationArrayNotNamedItems);
    APMLog(0, 13013,
           APMDataTypeDescription(kAPMDataTypeEventParameterName,
                                  " is an invalid ecommerce items. The name of array parameters "
                                  "for ecommerce should be \"items\". Invalid parameter name"),
           paramName);
    return false;
  }
  // Exactly kMaxArrayItems (200) items pass; 201 fail with code 12.
  if (arrayCount > kMaxArrayItems) {
    setFailure(failureCode, kAPMValidationTooManyItems);
    APMLog(0, 13013,
           absl::StrCat("Array parameter has too many items. The maximum number of supported "
                        "items is ",
                        kMaxArrayItems, ". Invalid array size"),
           arrayCount);
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidPublicUserAttributeName(Text name, int64_t* failureCode) {
  if (!isValidPublicName(name, 24, kAPMDataTypeUserPropertyName, failureCode)) return false;
  const APMNameMap& reserved = APMReservedUserPropertyNameMap();
  if (reserved.find(*name) != reserved.end()) {
    setFailure(failureCode, kAPMValidationReserved);
    APMLog(0, 13009, "User property name is reserved. Ignoring user property", *name);
    return false;
  }
  if (hasReservedPrefixes(*name)) {
    setFailure(failureCode, kAPMValidationReserved);
    APMLog(0, 13010, "User property name uses reserved prefix. Ignoring user property", *name);
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalUserAttributeName(Text name, int64_t* failureCode) {
  return isValidInternalName(name, 24, kAPMDataTypeUserPropertyName, failureCode);
}

int64_t APMDataTypeValidator::maxInternalUserAttributeValueLength(std::string_view name) {
  if (name == "_id" || name == "_zbraid") return 256;
  if (name == "_psmvalue" || name == "_psmvalue_zads") return 512;
  return 36;
}

bool APMDataTypeValidator::isValidScreenParameterValue(Text value, int64_t* failureCode) {
  // The && stops after a failed isValidString, so *value is read only once the text is known to be
  // present.
  return isValidString(value, 1, APMConfigLimits::current()->maxPublicEventParameterValueLength(),
                       kAPMDataTypeScreenParameterValue, failureCode) &&
         isWellFormedText(*value, kAPMDataTypeScreenParameterValue, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyOrigin(Text origin, int64_t* failureCode) {
  return isValidInternalName(origin, 32, kAPMDataTypeConditionalUserPropertyOrigin, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyName(Text name, int64_t* failureCode) {
  return isValidInternalName(name, 24, kAPMDataTypeConditionalUserPropertyName, failureCode);
}

bool APMDataTypeValidator::isValidString(const platform::Value* object, int64_t minLength,
                                         int64_t maxLength, int64_t type, int64_t* failureCode) {
  // A null value is checked as a missing text, so it gets the same code 1 and log as a nullopt.
  if (object == nullptr || object->isNull()) {
    return isValidString(Text(), minLength, maxLength, type, failureCode);
  }
  if (!object->isString()) {
    setFailure(failureCode, kAPMValidationWrongType);
    APMLog(stringLogLevel(type), 13000, APMDataTypeDescription(type, " must be of type NSString"),
           APMLogContext::fromValue(*object));
    return false;
  }
  return isValidString(Text(*object->asString()), minLength, maxLength, type, failureCode);
}

bool APMDataTypeValidator::isValidValue(const APMObject* object, int64_t minLength,
                                        int64_t maxLength, int64_t type, int64_t* failureCode) {
  setFailure(failureCode, kAPMValidationOK);
  if (object == nullptr) {
    setFailure(failureCode, kAPMValidationMissing);
    APMLog(3, 13004, APMDataTypeDescription(type, " cannot be nil"));
    return false;
  }
  // An APMObject that is not an APMValue fails with kAPMValidationWrongType (5).
  const APMValue* value = std::get_if<APMValue>(object);
  if (value == nullptr) {
    setFailure(failureCode, kAPMValidationWrongType);
    APMLog(3, 13005, APMDataTypeDescription(type, " must be a APMValue instance. value"),
           APMObjectClassName(*object));
    return false;
  }
  if (const std::string* text = value->stringValue()) {
    // Length is checked before UTF-8 form, so an ill-formed value that is also too long gets code
    // 2, not 3.
    return isValidString(Text(*text), minLength, maxLength, type, failureCode) &&
           isWellFormedText(*text, type, failureCode);
  }
  // Non-string values pass without any length or text check.
  return true;
}

bool APMDataTypeValidator::isValidPublicEventParameterValue(const APMObject* value,
                                                            int64_t* failureCode) {
  // minLength 0: an empty string is a valid parameter value; the maximum is the configured public
  // limit, read at each call.
  return isValidValue(value, 0, APMConfigLimits::current()->maxPublicEventParameterValueLength(),
                      kAPMDataTypeEventParameterValue, failureCode);
}

bool APMDataTypeValidator::isValidInternalEventParameterValue(const APMObject* value,
                                                              int64_t* failureCode) {
  // Same as the public check but with the internal limit, which is never below 256.
  return isValidValue(value, 0, APMConfigLimits::current()->maxInternalEventParameterValueLength(),
                      kAPMDataTypeEventParameterValue, failureCode);
}

bool APMDataTypeValidator::isValidArrayParamItem(const platform::Value& item,
                                                 int64_t* failureCode) {
  setFailure(failureCode, kAPMValidationOK);
  if (item.isDictionary()) return true;
  setFailure(failureCode, kAPMValidationItemNotDictionary);
  APMLog(0, 13014, "Array param must be a dictionary. Parameters", APMLogContext::fromValue(item));
  return false;
}

bool APMDataTypeValidator::isValidPublicUserAttributeValue(const APMObject* value,
                                                           int64_t* failureCode) {
  // minLength 1 here, so an empty string value fails with code 1 and no log.
  return isValidValue(value, 1, 36, kAPMDataTypeUserPropertyValue, failureCode);
}

bool APMDataTypeValidator::isValidInternalUserAttributeValue(const APMObject* value,
                                                             std::string_view name,
                                                             int64_t* failureCode) {
  // The maximum depends on the property name: 256, 512 or 36 code points.
  return isValidValue(value, 1, maxInternalUserAttributeValueLength(name),
                      kAPMDataTypeUserPropertyValue, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyValue(const APMObject* value,
                                                               int64_t* failureCode) {
  return isValidValue(value, 1, 36, kAPMDataTypeConditionalUserPropertyValue, failureCode);
}

bool APMDataTypeValidator::isValidNumericValue(const APMObject* object, int64_t* failureCode) {
  // INT64_MAX as the maximum turns the length check off, so this call only confirms the object is
  // present and an APMValue.
  if (!isValidValue(object, 0, INT64_MAX, kAPMDataTypeEventParameterValue, failureCode)) {
    return false;
  }
  // isValidValue has just confirmed the object holds an APMValue, so std::get cannot fail here.
  const APMValue& value = std::get<APMValue>(*object);
  // A string such as "12" is not numeric and fails with code 8.
  if (value.isInt64() || value.isDouble()) return true;
  setFailure(failureCode, kAPMValidationNotNumeric);
  APMLog(3, 13011,
         APMDataTypeDescription(kAPMDataTypeEventParameterValue,
                                " must be specified with a numeric type. value"),
         value.description());
  return false;
}

bool APMDataTypeValidator::isValidCurrencyCode(const APMObject* object, int64_t* failureCode) {
  if (!isValidValue(object, 0, INT64_MAX, kAPMDataTypeEventParameterValue, failureCode)) {
    return false;
  }
  const APMValue& value = std::get<APMValue>(*object);
  const std::string* code = value.stringValue();
  // The length is counted in UTF-16 units, and a count that fails becomes 0 and so fails; the
  // three must also be letters, so "US1" fails.
  bool valid = code != nullptr &&
               platform::text::count(*code, platform::text::TextUnit::kUtf16).value_or(0) == 3 &&
               letters().containsAll(*code);
  if (valid) return true;
  setFailure(failureCode, kAPMValidationInvalidCurrency);
  APMLog(3, 13012,
         APMDataTypeDescription(kAPMDataTypeEventParameterValue,
                                " must contain a 3-letter ISO_4217 currency code. value"),
         value.logContext());
  return false;
}

bool APMSafelistedEventNamesFromArray(const platform::Value& object) {
  const platform::Value::Array* names = object.asArray();
  if (!names) {
    APMLog(0, 25034, "Invalid safelisted event parameter. Type must be an array");
    return false;
  }
  // Stops at the first invalid name; an empty array passes.
  for (const platform::Value& name : *names) {
    const std::string* text = name.asString();
    // A non-string element fails like an invalid name; no failure code is wanted, so nullptr is
    // passed.
    if (!text || !APMDataTypeValidator::isValidInternalEventName(*text, nullptr)) {
      APMLog(0, 25035, "Invalid event name for safelisting. Name", APMLogContext::fromValue(name));
      return false;
    }
  }
  return true;
}
