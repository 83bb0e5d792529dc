// APMDataTypeValidator: the one place where the library decides whether a name, an origin or a
// value may be used. Each check answers yes or no, writes a failure code through an optional
// out-pointer (set to 0 first), and logs its reason through the monitor with a message that begins
// with the label of the kind of data checked ("Event name", "User property value", ...).
//
// Lengths are counted in Unicode code points. Letters are the characters of Unicode category L;
// names consist of letters, decimal digits (Nd) and "_"; text that is not well-formed UTF-8 is
// never a valid name, nor a valid string value (failure 3, 13002). The value-length limits come
// from the remote configuration (config_limits.h) at every call.
#ifndef MEASUREMENT_FOUNDATION_DATA_TYPE_VALIDATOR_H_
#define MEASUREMENT_FOUNDATION_DATA_TYPE_VALIDATOR_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "measurement/foundation/value.h"
#include "platform/foundation/value.h"

// The kind of data a check is about; its label begins every message.
enum APMDataType : int64_t {
  kAPMDataTypeEventName = 0,
  kAPMDataTypeEventOrigin = 1,
  kAPMDataTypeEventParameterName = 2,
  kAPMDataTypeEventParameterValue = 3,
  kAPMDataTypeUserPropertyName = 4,
  kAPMDataTypeUserPropertyValue = 5,
  kAPMDataTypeScreenParameterValue = 6,
  kAPMDataTypeConditionalUserPropertyOrigin = 7,
  kAPMDataTypeConditionalUserPropertyName = 8,
  kAPMDataTypeConditionalUserPropertyValue = 9,
};

// Failure codes written through the out-pointer.
enum APMValidationFailure : int64_t {
  kAPMValidationOK = 0,
  kAPMValidationMissing = 1,  // nil, or empty where at least one character is needed
  kAPMValidationTooLong = 2,
  kAPMValidationInvalidCharacters = 3,  // also: does not start with a letter
  kAPMValidationReserved = 4,           // reserved name or prefix
  kAPMValidationWrongType = 5,
  kAPMValidationNoForwardedSuffix = 6,  // an origin without "+ztm"
  kAPMValidationTooShort = 7,
  kAPMValidationNotNumeric = 8,
  kAPMValidationInvalidCurrency = 9,
  kAPMValidationArrayOnNonEcommerceEvent = 10,
  kAPMValidationArrayNotNamedItems = 11,
  kAPMValidationTooManyItems = 12,
  kAPMValidationNestedArray = 13,
  kAPMValidationItemNotDictionary = 14,
};

// The label of a kind of data followed by `suffix` ("Object" for a kind above 9).
std::string APMDataTypeDescription(int64_t type, std::string_view suffix);

class APMDataTypeValidator {
 public:
  // A text to check: nullopt stands for a missing (nil) one.
  using Text = std::optional<std::string_view>;

  static constexpr int64_t kMaxArrayItems = 200;
  static constexpr std::string_view kForwardedOriginSuffix = "+ztm";

  static bool hasReservedPrefixes(std::string_view name);

  // Building blocks.
  static bool isValidString(Text text, int64_t minLength, int64_t maxLength, int64_t type,
                            int64_t* failureCode);
  static bool isValidInternalName(Text name, int64_t maxLength, int64_t type, int64_t* failureCode);
  static bool isValidPublicName(Text name, int64_t maxLength, int64_t type, int64_t* failureCode);
  // An object that should be a string: null (or nullptr) is missing, another kind fails with
  // kAPMValidationWrongType (13000).
  static bool isValidString(const platform::Value* object, int64_t minLength, int64_t maxLength,
                            int64_t type, int64_t* failureCode);
  // An object that should be an APMValue (nullptr: missing, 13004; a plain value: 13005); a string
  // value is then checked as a string with the limits, numbers and arrays pass.
  static bool isValidValue(const APMObject* object, int64_t minLength, int64_t maxLength,
                           int64_t type, int64_t* failureCode);

  // Events.
  static bool isValidPublicEventName(Text name, int64_t* failureCode);
  static bool isValidInternalEventName(Text name, int64_t* failureCode);
  static bool isValidInternalEventOrigin(Text origin, int64_t* failureCode);
  // "app+ztm" passes when "app" is a valid internal origin; an origin without the suffix fails with
  // kAPMValidationNoForwardedSuffix (no log), telling the caller to try it as a plain origin.
  static bool isValidForwardedEventOrigin(Text origin, int64_t* failureCode);
  static bool isValidPublicEventParameterName(Text name, int64_t* failureCode);
  static bool isValidInternalEventParameterName(Text name, int64_t* failureCode);
  static bool isValidPublicEventParameterValue(const APMObject* value, int64_t* failureCode);
  static bool isValidInternalEventParameterValue(const APMObject* value, int64_t* failureCode);
  // An array element must be a dictionary (13014).
  static bool isValidArrayParamItem(const platform::Value& item, int64_t* failureCode);
  static bool isValidArrayParamForEvent(std::string_view eventName, std::string_view paramName,
                                        int64_t arrayCount, bool isNestedArrayParam,
                                        int64_t* failureCode);

  // User properties.
  static bool isValidPublicUserAttributeName(Text name, int64_t* failureCode);
  static bool isValidInternalUserAttributeName(Text name, int64_t* failureCode);
  static bool isValidPublicUserAttributeValue(const APMObject* value, int64_t* failureCode);
  static bool isValidInternalUserAttributeValue(const APMObject* value, std::string_view name,
                                                int64_t* failureCode);
  // The longest value an internal user property may have: 256 for "_id" and "_zbraid", 512 for
  // "_psmvalue" and "_psmvalue_zads", 36 for any other.
  static int64_t maxInternalUserAttributeValueLength(std::string_view name);

  // Screen parameters and conditional user properties.
  static bool isValidScreenParameterValue(Text value, int64_t* failureCode);
  static bool isValidConditionalUserPropertyOrigin(Text origin, int64_t* failureCode);
  static bool isValidConditionalUserPropertyName(Text name, int64_t* failureCode);
  static bool isValidConditionalUserPropertyValue(const APMObject* value, int64_t* failureCode);

  // Money: an int64 or double value (13011), and a currency code of exactly three letters (13012).
  static bool isValidNumericValue(const APMObject* value, int64_t* failureCode);
  static bool isValidCurrencyCode(const APMObject* value, int64_t* failureCode);
};

// Whether an object is a list of event names that may be safelisted: an array (else 25034) of valid
// internal event names (else 25035 with the first offender).
bool APMSafelistedEventNamesFromArray(const platform::Value& object);

#endif  // MEASUREMENT_FOUNDATION_DATA_TYPE_VALIDATOR_H_
