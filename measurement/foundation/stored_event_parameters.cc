/*
 * Reads stored event messages in protobuf wire format without fully decoding them.
 * APMScanStoredEventMessage accepts a message only in a strict form: single-byte keys, shortest
 * varints, parameter entries sorted strictly by name and containing "_o", then at most one
 * timestamp and at most one previous-timestamp field. It records the byte span of the parameter
 * entries. APMFindStoredParameter and APMDecodeStoredParameters then walk such a span, and they
 * rely on its name order.
 */
#include "measurement/foundation/stored_event_parameters.h"

#include <string>

#include "measurement/foundation/event_parameters.h"
#include "message_runtime/message_runtime.h"
#include "message_runtime/wire_reader.h"

namespace {

using measurement_messages::ReadShortestVarint;

// Keys (field number and wire type) of the stored event message and its parameter messages.
constexpr uint8_t kEventParamsKey = (1 << 3) | 2;
// Each key is field number << 3 | wire type, where 0 is a varint, 1 is a fixed 64-bit value and 2
// is length-delimited. Every key here fits in one byte, so a key is matched by comparing a single
// byte.
constexpr uint8_t kEventTimestampKey = (3 << 3) | 0;
constexpr uint8_t kEventPreviousTimestampKey = (4 << 3) | 0;
constexpr uint8_t kParamNameKey = (1 << 3) | 2;
constexpr uint8_t kParamStringKey = (2 << 3) | 2;
constexpr uint8_t kParamIntKey = (3 << 3) | 0;
constexpr uint8_t kParamDoubleKey = (5 << 3) | 1;

const uint8_t* bytesOf(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// The order of std::string (bytes compared unsigned), for the short parameter names without a
// call per comparison.
int compareNames(std::string_view a, std::string_view b) {
  // The bytes are compared unsigned to match std::string's order. For example, 0xC3 sorts after
  // 'a' (195 > 97), and "ab" sorts before "abc" because of its length once the shared prefix ties.
  const size_t shorter = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < shorter; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// A length-delimited field with the one-byte key `key`, its length in its shortest form: its body.
bool readDelimited(const uint8_t*& p, const uint8_t* end, uint8_t key, std::string_view* body) {
  if (p == end || *p != key) return false;
  ++p;
  uint64_t size = 0;
  // The size is checked against the bytes left, so the body never reaches past end. On success, p
  // ends just past the body.
  if (!ReadShortestVarint(p, end, &size) || size > static_cast<uint64_t>(end - p)) return false;
  *body = std::string_view(reinterpret_cast<const char*>(p), size);
  p += size;
  return true;
}

// A varint field with the one-byte key `key`, in its shortest form.
bool readVarintField(const uint8_t*& p, const uint8_t* end, uint8_t key, uint64_t* value) {
  if (p == end || *p != key) return false;
  ++p;
  return ReadShortestVarint(p, end, value);
}

// The value field that ends a parameter entry (all of [p, end)); `check` also judges a text.
bool readValue(const uint8_t* p, const uint8_t* end, bool check, APMParameterView* value) {
  // The value field must fill the rest of the entry exactly. Trailing bytes fail the final p ==
  // end check.
  if (p == end) return false;
  switch (*p) {
    case kParamStringKey:
      if (!readDelimited(p, end, kParamStringKey, &value->text)) return false;
      // Only the scan passes check = true. The lookup and decode helpers trust a span the scan
      // already accepted.
      if (check && (value->text.size() > kAPMPBMaxStringFieldSize ||
                    !APMPBIsValidUTF8(value->text.data(), value->text.size()))) {
        return false;
      }
      value->type = APMValue::ValueType::kString;
      break;
    case kParamIntKey: {
      uint64_t integer = 0;
      if (!readVarintField(p, end, kParamIntKey, &integer)) return false;
      value->type = APMValue::ValueType::kInt64;
      // The varint is reinterpreted as int64_t, so encodings above INT64_MAX come back as negative
      // numbers.
      value->integer = static_cast<int64_t>(integer);
      break;
    }
    case kParamDoubleKey:
      // Needs 9 bytes: 1 key byte plus 8 bytes of fixed 64-bit payload.
      if (end - p < 9) return false;
      value->type = APMValue::ValueType::kDouble;
      value->real = measurement_messages::WireDouble(
          std::string_view(reinterpret_cast<const char*>(p + 1), 8));
      p += 9;
      break;
    default:
      return false;
  }
  return p == end;
}

// The parameter entry at `p`: its name and where its value field starts and ends.
bool readEntry(const uint8_t*& p, const uint8_t* end, std::string_view* name,
               const uint8_t** valueStart, const uint8_t** valueEnd) {
  std::string_view entry;
  // An entry is a field-1 message that must start with its name field. valueStart points just
  // after the name, and valueEnd points at the entry's end.
  if (!readDelimited(p, end, kEventParamsKey, &entry)) return false;
  const uint8_t* q = bytesOf(entry);
  *valueEnd = q + entry.size();
  if (!readDelimited(q, *valueEnd, kParamNameKey, name)) return false;
  *valueStart = q;
  return true;
}

}  // namespace

bool APMScanStoredEventMessage(std::string_view message, std::string_view eventName,
                               APMStoredEventScan* scan) {
  // A rule beyond sanitising may change the parameters of these events when they are decoded.
  if (APMValueRuleNames::isEvent(eventName)) return false;
  APMSanitizedInternalParametersCheck sanitized(eventName);
  const uint8_t* p = bytesOf(message);
  const uint8_t* const end = p + message.size();
  std::string_view previousName;
  bool first = true;
  std::optional<std::string_view> origin;
  // Parameter entries form the leading run of field-1 fields. The first other byte must start a
  // timestamp field.
  while (p != end && *p == kEventParamsKey) {
    std::string_view name;
    const uint8_t* valueStart = nullptr;
    const uint8_t* valueEnd = nullptr;
    APMParameterView value;
    if (!readEntry(p, end, &name, &valueStart, &valueEnd) ||
        !readValue(valueStart, valueEnd, true, &value)) {
      return false;
    }
    // Names must strictly increase, so a duplicate name compares as 0 and is refused, just like a
    // name out of order.
    if (!first && compareNames(previousName, name) >= 0) return false;
    first = false;
    previousName = name;
    if (APMValueRuleNames::isParameter(name)) return false;
    // The origin must be a non-empty string. Its view points into the message.
    if (name == "_o") {
      if (!value.isString() || value.text.empty()) return false;
      origin = value.text;
    }
    if (!sanitized.add(name, value.isString() ? &value.text : nullptr)) return false;
  }
  // A message without "_o", or one the sanitizing check does not accept at the end, is refused.
  if (!origin || !sanitized.finish()) return false;
  // The span runs from the start of the message to the end of the last parameter entry.
  scan->parameters = message.substr(0, p - bytesOf(message));
  scan->origin = *origin;
  bool timestamp = false;
  std::optional<int64_t> previous;
  // Each of the two timestamp fields may appear at most once, in either order. A repeated field or
  // any other field refuses the message.
  while (p != end) {
    uint64_t number = 0;
    if (*p == kEventTimestampKey && !timestamp) {
      if (!readVarintField(p, end, kEventTimestampKey, &number)) return false;
      timestamp = true;
    } else if (*p == kEventPreviousTimestampKey && !previous) {
      if (!readVarintField(p, end, kEventPreviousTimestampKey, &number)) return false;
      previous = static_cast<int64_t>(number);
    } else {
      return false;
    }
  }
  // With no previous timestamp, 0 is stored.
  scan->previousTimestampMillis = previous.value_or(0);
  return true;
}

std::optional<APMParameterView> APMFindStoredParameter(std::string_view parameters,
                                                       std::string_view name) {
  const uint8_t* p = bytesOf(parameters);
  const uint8_t* const end = p + parameters.size();
  std::string_view entryName;
  const uint8_t* valueStart = nullptr;
  const uint8_t* valueEnd = nullptr;
  // Stops at the first malformed entry and returns nullopt.
  while (p != end && readEntry(p, end, &entryName, &valueStart, &valueEnd)) {
    const int order = compareNames(name, entryName);
    if (order == 0) {
      APMParameterView value;
      if (!readValue(valueStart, valueEnd, false, &value)) break;
      return value;
    }
    // Since names are sorted, the first larger name ends the search. For example, looking up "b"
    // in "a","c" stops at "c".
    if (order < 0) break;  // in name order
  }
  return std::nullopt;
}

APMParameters APMDecodeStoredParameters(std::string_view parameters) {
  APMParameters decoded;
  const uint8_t* p = bytesOf(parameters);
  const uint8_t* const end = p + parameters.size();
  std::string_view name;
  const uint8_t* valueStart = nullptr;
  const uint8_t* valueEnd = nullptr;
  APMParameterView value;
  // Decoding stops at the first malformed entry and keeps the entries before it.
  while (p != end && readEntry(p, end, &name, &valueStart, &valueEnd) &&
         readValue(valueStart, valueEnd, false, &value)) {
    // readValue sets only three types, so a value that is neither string nor double is the
    // integer.
    APMValue converted = value.isString()   ? APMValue(std::string(value.text))
                         : value.isDouble() ? APMValue(value.real)
                                            : APMValue(value.integer);
    // In name order: each goes in at the end.
    decoded.emplace_hint(decoded.end(), std::string(name), std::move(converted));
  }
  return decoded;
}
