// Conversions between experiment flags (APMPBFlag) and their values, used by the
// experimentation component when clients register default flags and when snapshots are read.
#ifndef MEASUREMENT_MESSAGES_FLAG_HELPERS_H_
#define MEASUREMENT_MESSAGES_FLAG_HELPERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "measurement/messages/measurement_messages.h"

// A value that is neither a number nor a string, named by its class ("NSDate").
struct APMPBOtherObject {
  std::string className;
};

// A flag name or default value as callers hand it over: nil (monostate), a number (boolean,
// integer or floating point), a string, or something else.
using APMPBFlagInput =
    std::variant<std::monostate, bool, int64_t, double, std::string, APMPBOtherObject>;

// A flag's value: an integer, a double, a string or a boolean.
using APMPBFlagValue = std::variant<int64_t, double, std::string, bool>;

// The first present of int_value, double_value, string_value and bool_value; nullopt for a null
// flag or one without a value.
std::optional<APMPBFlagValue> APMPBFlagValueAsNumber(const APMPBFlag* flag);

// A new flag named `name` holding `value`: a string in string_value, a floating-point number in
// double_value, any other number (booleans too) in int_value. A nil name, a name that is not a
// string or a value that is neither number nor string is logged to the experimentation monitor
// (level 1, codes 850000, 850001, 850002) and gives nullopt.
std::optional<APMPBFlag> APMPBFlagFromNameAndValue(const APMPBFlagInput& name,
                                                   const APMPBFlagInput& value);

#endif  // MEASUREMENT_MESSAGES_FLAG_HELPERS_H_
