// An event's parameters kept as the parameter messages the store holds them in, read in place.
//
// A raw event read back for bundling mostly travels into the bundle untouched: its parameter
// messages can go there as they are, without being decoded into a map and encoded again. Only a
// stored message in exactly the form that decoding, sanitising in internal mode and encoding again
// would give back byte for byte is kept as its bytes (APMScanStoredEventMessage); every other one
// is decoded as before. Parameter bytes accepted by the scan are what the readers below take.
#ifndef MEASUREMENT_FOUNDATION_STORED_EVENT_PARAMETERS_H_
#define MEASUREMENT_FOUNDATION_STORED_EVENT_PARAMETERS_H_

#include <cstdint>
#include <optional>
#include <string_view>

#include "measurement/foundation/value.h"

// One parameter's value as it is stored: a text (pointing into the stored bytes), an integer or a
// double; `type` kArray for an array parameter of a decoded map (never of stored bytes).
struct APMParameterView {
  APMValue::ValueType type = APMValue::ValueType::kInt64;
  int64_t integer = 0;
  double real = 0;
  std::string_view text;

  bool isInt64() const { return type == APMValue::ValueType::kInt64; }
  bool isDouble() const { return type == APMValue::ValueType::kDouble; }
  bool isString() const { return type == APMValue::ValueType::kString; }
};

// What the scan of a stored event message found.
struct APMStoredEventScan {
  std::string_view parameters;  // the parameter entries: the front of the message
  std::string_view origin;      // the text of "_o"
  int64_t previousTimestampMillis = 0;
};

// Whether `message`, a stored event message without its name (the event `eventName`), can be kept
// as its bytes: its parameter entries first, each exactly a name and one text, integer or double
// (every length and integer in its shortest form, texts valid UTF-8 of at most the message
// runtime's text size), in strictly increasing name order, "_o" among them as a non-empty text,
// neither the event nor a parameter named by a rule beyond sanitising (APMValueRuleNames: "_c",
// "ad_impression", "_ai", whose value rule could change them), names and values that sanitising
// in internal mode keeps as they are; then the timestamp and at most one previous timestamp,
// nothing else. False only means that the message has to be decoded the full way (which also
// judges bad rows).
bool APMScanStoredEventMessage(std::string_view message, std::string_view eventName,
                               APMStoredEventScan* scan);

// The value of the parameter `name` in parameter bytes the scan accepted; nullopt when absent.
std::optional<APMParameterView> APMFindStoredParameter(std::string_view parameters,
                                                       std::string_view name);

// The parameters of bytes the scan accepted, as a map ("_o" among them).
APMParameters APMDecodeStoredParameters(std::string_view parameters);

#endif  // MEASUREMENT_FOUNDATION_STORED_EVENT_PARAMETERS_H_
