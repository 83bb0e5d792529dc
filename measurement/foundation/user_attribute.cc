/*
 * Builds a user property only after the data type validator accepts its name as an internal user
 * attribute name and accepts its value for that name. Turns the property into its wire message:
 * the name, exactly one value field chosen by the value's kind, and the set time in milliseconds.
 */
#include "measurement/foundation/user_attribute.h"

#include "measurement/foundation/data_type_validator.h"
#include "measurement/foundation/numeric_util.h"
#include "message_runtime/message_accessors.h"

std::optional<APMUserAttribute> APMUserAttribute::initWithOrigin(std::string_view origin,
                                                                 std::string_view name,
                                                                 APMValue value,
                                                                 double lastSetTimestamp) {
  // Name validation comes first, so a bad name is rejected before its value is checked. The null
  // pointer argument is passed as is.
  if (!APMDataTypeValidator::isValidInternalUserAttributeName(name, nullptr)) return std::nullopt;
  APMObject object = value;
  if (!APMDataTypeValidator::isValidInternalUserAttributeValue(&object, name, nullptr)) {
    return std::nullopt;
  }
  // The attribute keeps the caller's value, not the copy that was handed to the validator.
  return APMUserAttribute(std::string(origin), std::string(name), std::move(value),
                          lastSetTimestamp);
}

APMPBUserAttribute APMUserAttribute::protoUserAttribute() const {
  APMPBUserAttribute proto;
  APMPBMessageSetString(proto, APMPBUserAttribute::kName, name_);
  // The kind is tested as double, then int64, then string. A value that is none of these, such as
  // an array, leaves every value field unset.
  if (value_.isDouble()) {
    APMPBMessageSetDouble(proto, APMPBUserAttribute::kDoubleValue, value_.doubleValue());
  } else if (value_.isInt64()) {
    APMPBMessageSetInt64(proto, APMPBUserAttribute::kIntValue, value_.int64Value());
  } else if (const std::string* text = value_.stringValue()) {
    APMPBMessageSetString(proto, APMPBUserAttribute::kStringValue, *text);
  }
  // Fractional seconds become whole milliseconds. The tests expect 1.9999 s to give 1999, 0.002 s
  // to give 2, and 1e300 s to saturate at the int64 maximum instead of overflowing.
  APMPBMessageSetInt64(proto, APMPBUserAttribute::kSetTimestampMillis,
                       APMMillisecondsFromSeconds(lastSetTimestamp_));
  return proto;
}
