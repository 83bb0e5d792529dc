/*
 * Turns loose caller values into experiment flag messages and reads a flag's value back out.
 * APMPBFlagFromNameAndValue checks the name and then the value, logging each refusal to the
 * experiment monitor. Only after both checks does it build a flag and store the value in the field
 * matching its kind. APMPBFlagValueAsNumber returns the first present value field, so a bool
 * stored by the builder reads back as an int64_t.
 */
#include "measurement/messages/flag_helpers.h"

#include "message_runtime/message_log.h"

namespace {

const char* className(const APMPBFlagInput& input) {
  // All three number kinds (bool, int64_t, double) fall through to "NSNumber", so a name given as
  // 3 logs that as its context.
  if (std::holds_alternative<std::monostate>(input)) return "(null)";
  if (std::holds_alternative<std::string>(input)) return "NSString";
  if (const auto* other = std::get_if<APMPBOtherObject>(&input)) return other->className.c_str();
  return "NSNumber";
}

void logToMonitor(int code, const char* text, std::string context) {
  APMPBLog({APMPBLogChannel::kExperimentMonitor, 1, code, text, std::move(context)});
}

}  // namespace

std::optional<APMPBFlagValue> APMPBFlagValueAsNumber(const APMPBFlag* flag) {
  if (flag == nullptr) return std::nullopt;
  if (APMPBMessageHasField(*flag, APMPBFlag::kIntValue)) {
    return APMPBMessageGetInt64(*flag, APMPBFlag::kIntValue);
  }
  if (APMPBMessageHasField(*flag, APMPBFlag::kDoubleValue)) {
    return APMPBMessageGetDouble(*flag, APMPBFlag::kDoubleValue);
  }
  // Once string_value is present, its read decides the result: if it yields nothing, nullopt comes
  // back without bool_value being tried.
  if (APMPBMessageHasField(*flag, APMPBFlag::kStringValue)) {
    std::optional<std::string> text = APMPBMessageGetString(*flag, APMPBFlag::kStringValue);
    if (text.has_value()) return *std::move(text);
    return std::nullopt;
  }
  if (APMPBMessageHasField(*flag, APMPBFlag::kBoolValue)) {
    return APMPBMessageGetBool(*flag, APMPBFlag::kBoolValue);
  }
  return std::nullopt;
}

std::optional<APMPBFlag> APMPBFlagFromNameAndValue(const APMPBFlagInput& name,
                                                   const APMPBFlagInput& value) {
  if (std::holds_alternative<std::monostate>(name)) {
    logToMonitor(850000, "Flag name must not be nil", "");
    return std::nullopt;
  }
  const auto* nameText = std::get_if<std::string>(&name);
  if (nameText == nullptr) {
    logToMonitor(850001, "Flag name must be a string", className(name));
    return std::nullopt;
  }
  if (std::holds_alternative<std::monostate>(value) ||
      std::holds_alternative<APMPBOtherObject>(value)) {
    logToMonitor(850002, "Flag value is invalid", className(value));
    return std::nullopt;
  }
  // The empty flag comes from decoding zero bytes; if that fails, nullopt is returned and nothing
  // is logged.
  std::optional<APMPBFlag> flag =
      APMPBFlag::initWithBuffer("", measurement_messages::kDecodeLimitsForOwnBytes);
  if (!flag.has_value()) return std::nullopt;
  APMPBMessageSetString(*flag, APMPBFlag::kName, *nameText);
  if (const auto* text = std::get_if<std::string>(&value)) {
    APMPBMessageSetString(*flag, APMPBFlag::kStringValue, *text);
  } else if (const auto* number = std::get_if<double>(&value)) {
    APMPBMessageSetDouble(*flag, APMPBFlag::kDoubleValue, *number);
  } else if (const auto* integer = std::get_if<int64_t>(&value)) {
    APMPBMessageSetInt64(*flag, APMPBFlag::kIntValue, *integer);
  } else {
    // Only bool is left here, and it goes into int_value as 1 or 0, so reading it back gives an
    // int64_t, not a bool.
    APMPBMessageSetInt64(*flag, APMPBFlag::kIntValue, std::get<bool>(value) ? 1 : 0);
  }
  return flag;
}
