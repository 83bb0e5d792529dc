#include "measurement/foundation/stored_event_parameters.h"

#include <string>

#include "measurement/foundation/event_parameters.h"
#include "measurement/messages/message_runtime.h"
#include "measurement/messages/wire_reader.h"

namespace {

using measurement_messages::ReadWireField;
using measurement_messages::WireField;

// Keys (field number and wire type) of the stored event message and its parameter messages.
constexpr char kEventParamsKey = (1 << 3) | 2;
constexpr char kEventTimestampKey = (3 << 3) | 0;
constexpr char kEventPreviousTimestampKey = (4 << 3) | 0;
constexpr char kParamNameKey = (1 << 3) | 2;
constexpr char kParamStringKey = (2 << 3) | 2;
constexpr char kParamIntKey = (3 << 3) | 0;
constexpr char kParamDoubleKey = (5 << 3) | 1;

size_t varintLength(uint64_t value) {
  size_t length = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++length;
  }
  return length;
}

// The next field, which must have the one-byte key `key` and be written in its shortest form.
bool readShortestField(std::string_view* bytes, char key, WireField* field) {
  if (bytes->empty() || bytes->front() != key || !ReadWireField(bytes, field)) return false;
  switch (field->wireType) {
    case PB_WT_STRING:
      return field->whole.size() == 1 + varintLength(field->value.size()) + field->value.size();
    case PB_WT_VARINT: {
      const auto* p = reinterpret_cast<const uint8_t*>(field->value.data());
      uint64_t value = 0;
      return measurement_messages::ReadVarint64(p, p + field->value.size(), &value) == nullptr &&
             field->value.size() == varintLength(value);
    }
    default:
      return true;  // fixed size
  }
}

uint64_t varintValue(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  uint64_t value = 0;
  measurement_messages::ReadVarint64(p, p + bytes.size(), &value);
  return value;
}

// One parameter entry at the front of `*bytes`, in the kept form: false when it is not one.
bool readParameter(std::string_view* bytes, std::string_view* name, APMParameterView* value) {
  WireField entry;
  if (!readShortestField(bytes, kEventParamsKey, &entry)) return false;
  std::string_view fields = entry.value;
  WireField field;
  if (!readShortestField(&fields, kParamNameKey, &field)) return false;
  *name = field.value;
  if (fields.empty()) return false;
  const char key = fields.front();
  if (!readShortestField(&fields, key, &field) || !fields.empty()) return false;
  switch (key) {
    case kParamStringKey:
      if (field.value.size() > kAPMPBMaxStringFieldSize ||
          !APMPBIsValidUTF8(field.value.data(), field.value.size())) {
        return false;
      }
      value->type = APMValue::ValueType::kString;
      value->text = field.value;
      return true;
    case kParamIntKey:
      value->type = APMValue::ValueType::kInt64;
      value->integer = static_cast<int64_t>(varintValue(field.value));
      return true;
    case kParamDoubleKey:
      value->type = APMValue::ValueType::kDouble;
      value->real = measurement_messages::WireDouble(field.value);
      return true;
    default:
      return false;
  }
}

}  // namespace

bool APMScanStoredEventMessage(std::string_view message, std::string_view eventName,
                               APMStoredEventScan* scan) {
  APMSanitizedInternalParametersCheck sanitized(eventName);
  std::string_view bytes = message;
  std::string_view previousName;
  bool first = true;
  std::optional<std::string_view> origin;
  while (!bytes.empty() && bytes.front() == kEventParamsKey) {
    std::string_view name;
    APMParameterView value;
    if (!readParameter(&bytes, &name, &value)) return false;
    if (!first && !(previousName < name)) return false;
    first = false;
    previousName = name;
    if (name == "_c") return false;
    if (name == "_o") {
      if (!value.isString() || value.text.empty()) return false;
      origin = value.text;
    }
    if (!sanitized.add(name, value.isString() ? &value.text : nullptr)) return false;
  }
  if (!origin || !sanitized.finish()) return false;
  scan->parameters = message.substr(0, message.size() - bytes.size());
  scan->origin = *origin;
  bool timestamp = false;
  std::optional<int64_t> previous;
  WireField field;
  while (!bytes.empty()) {
    const char key = bytes.front();
    if (key == kEventTimestampKey && !timestamp) {
      if (!readShortestField(&bytes, key, &field)) return false;
      timestamp = true;
    } else if (key == kEventPreviousTimestampKey && !previous) {
      if (!readShortestField(&bytes, key, &field)) return false;
      previous = static_cast<int64_t>(varintValue(field.value));
    } else {
      return false;
    }
  }
  scan->previousTimestampMillis = previous.value_or(0);
  return true;
}

std::optional<APMParameterView> APMFindStoredParameter(std::string_view parameters,
                                                       std::string_view name) {
  std::string_view entryName;
  APMParameterView value;
  while (!parameters.empty() && readParameter(&parameters, &entryName, &value)) {
    if (entryName == name) return value;
    if (name < entryName) break;  // in name order
  }
  return std::nullopt;
}

APMParameters APMDecodeStoredParameters(std::string_view parameters) {
  APMParameters decoded;
  std::string_view name;
  APMParameterView value;
  while (!parameters.empty() && readParameter(&parameters, &name, &value)) {
    APMValue converted = value.isString()   ? APMValue(std::string(value.text))
                         : value.isDouble() ? APMValue(value.real)
                                            : APMValue(value.integer);
    // In name order: each goes in at the end.
    decoded.emplace_hint(decoded.end(), std::string(name), std::move(converted));
  }
  return decoded;
}
