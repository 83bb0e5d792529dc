/*
 * Encodes an event straight into protobuf wire bytes in two passes. collect checks each
 * parameter's shape and records its encoded size in fields_, and eventSize adds those sizes to the
 * name and time fields. writeEvent then fills exactly that many bytes reserved in the output.
 * append resets the writer's state and runs these steps in that order, so one writer can be reused
 * across events. Parameters the event still holds as stored bytes are copied whole instead of
 * walked, and any value the size pass cannot encode makes the call fail before anything is
 * written.
 */
#include "measurement/foundation/event_wire.h"

#include <cfloat>
#include <cstring>

#include "measurement/foundation/numeric_util.h"
#include "message_runtime/message_runtime.h"
#include "message_runtime/wire_reader.h"

namespace {

using measurement_messages::VarintSize;

// Event and parameter field numbers (the .proto's).
constexpr uint32_t kEventParams = 1;
constexpr uint32_t kEventName = 2;
constexpr uint32_t kEventTimestampMillis = 3;
constexpr uint32_t kEventPreviousTimestampMillis = 4;
constexpr uint32_t kEventEltMillis = 6;
constexpr uint32_t kParamName = 1;
constexpr uint32_t kParamStringValue = 2;
constexpr uint32_t kParamIntValue = 3;
constexpr uint32_t kParamDoubleValue = 5;
constexpr uint32_t kParamParamValue = 6;
// Protobuf wire types: 0 is a varint, 1 is eight fixed bytes lowest first, 2 is a length followed
// by that many bytes.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed64 = 1;
constexpr uint32_t kLengthDelimited = 2;

// The writers write at `p`, into room sized beforehand, and move it on.
void putVarint(char*& p, uint64_t value) {
  // Seven bits per byte, lowest group first, with the high bit set on every byte but the last: 300
  // becomes 0xAC 0x02.
  while (value >= 0x80) {
    *p++ = static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  *p++ = static_cast<char>(value);
}
void putTag(char*& p, uint32_t field, uint32_t wireType) {
  // The key is the field number shifted left three bits with the wire type in the low bits: field
  // 2 length-delimited gives (2 << 3) | 2 = 18, one byte.
  putVarint(p, (uint64_t{field} << 3) | wireType);
}
void putText(char*& p, uint32_t field, std::string_view text) {
  putTag(p, field, kLengthDelimited);
  putVarint(p, text.size());
  // Empty text skips memcpy, since its data pointer may be null.
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p += text.size();
}
// Every field number written here is below 16: its key is one byte.
size_t textSize(std::string_view text) { return 1 + VarintSize(text.size()) + text.size(); }
size_t delimitedSize(size_t size) { return 1 + VarintSize(size) + size; }

bool isText(std::string_view text) { return APMPBIsValidUTF8(text.data(), text.size()); }

// The size of a scalar parameter message; false for a value that is not one.
bool scalarSize(std::string_view name, const platform::Value& value, size_t* size) {
  size_t valueSize = 0;
  switch (value.type()) {
    case platform::Value::Type::kDouble:
      // The key byte plus eight fixed bytes.
      valueSize = 1 + 8;
      break;
    case platform::Value::Type::kInt:
      // A negative int is cast to its 64-bit two's-complement pattern, so it takes ten varint
      // bytes: -1 costs 1 + 10 = 11.
      valueSize = 1 + VarintSize(static_cast<uint64_t>(*value.asInt()));
      break;
    case platform::Value::Type::kString:
      if (!isText(*value.asString())) return false;
      valueSize = textSize(*value.asString());
      break;
    // Any other kind of value fails the size, and the caller then refuses the whole event.
    default:
      return false;
  }
  *size = textSize(name) + valueSize;
  return true;
}

// Must be given only values scalarSize accepted, because every kind other than double and int is
// written as a string.
void writeScalar(char*& p, std::string_view name, const platform::Value& value) {
  putText(p, kParamName, name);
  switch (value.type()) {
    case platform::Value::Type::kDouble: {
      putTag(p, kParamDoubleValue, kFixed64);
      const double real = *value.asDouble();
      uint64_t bits = 0;
      // memcpy takes the double's bits without conversion, so negative zero and NaN keep their
      // exact pattern, and the loop emits them lowest byte first as fixed64 requires.
      std::memcpy(&bits, &real, sizeof(bits));
      for (int i = 0; i < 8; ++i) {
        *p++ = static_cast<char>(bits & 0xFF);
        bits >>= 8;
      }
      break;
    }
    case platform::Value::Type::kInt:
      putTag(p, kParamIntValue, kVarint);
      putVarint(p, static_cast<uint64_t>(*value.asInt()));
      break;
    default:
      putText(p, kParamStringValue, *value.asString());
  }
}

// An array item's size: a message of one parameter message per field.
bool itemSize(const platform::Value& item, size_t* size) {
  const platform::Value::Dictionary* fields = item.asDictionary();
  // An item whose dictionary is null is refused.
  if (fields == nullptr) return false;
  *size = 0;
  // Each field becomes one length-delimited param_value entry of the item message, so the item's
  // size is the sum of those entries, and an empty map gives 0.
  for (const auto& [name, value] : *fields) {
    size_t fieldSize = 0;
    if (!isText(name) || !scalarSize(name, value, &fieldSize)) return false;
    *size += delimitedSize(fieldSize);
  }
  return true;
}

}  // namespace

bool APMEventWireWriter::append(const APMEvent& event, const Options& options, std::string* out) {
  // Clearing the previous call's parameters and stored bytes lets one writer be reused.
  fields_.clear();
  storedParameters_ = nullptr;
  if (!collect(event, options)) return false;
  const size_t size = eventSize();
  const size_t start = out->size();
  // With an entry field the message is wrapped as key, length, body. The key is sized with
  // VarintSize because fields from 16 on take two bytes: (16 << 3) | 2 = 130.
  const size_t entrySize =
      options.entryField != 0 ? VarintSize((uint64_t{options.entryField} << 3) | kLengthDelimited) +
                                    VarintSize(size) + size
                              : size;
  // The output grows once, and writeEvent then writes through a raw pointer into exactly this
  // room.
  out->resize(start + entrySize);
  char* p = out->data() + start;
  char* const end = p + entrySize;
  if (options.entryField != 0) {
    putTag(p, options.entryField, kLengthDelimited);
    putVarint(p, size);
  }
  writeEvent(p);
  // If the bytes written differ from the computed size, the appended region is cut off again, so
  // `out` ends as it was before the call.
  if (p != end) {
    out->resize(start);
    return false;
  }
  return true;
}

bool APMEventWireWriter::collect(const APMEvent& event, const Options& options) {
  name_ = event.name();
  withName_ = options.withName;
  // The name is checked only when it will be written.
  if (withName_ && !isText(name_)) return false;
  timestampMillis_ = APMMillisecondsFromSeconds(event.timestamp());
  previousMillis_.reset();
  // A previous time at or below DBL_EPSILON counts as unset, so 0 or DBL_EPSILON itself writes no
  // field 4.
  if (event.previousTimestamp() > DBL_EPSILON) {
    previousMillis_ = APMMillisecondsFromSeconds(event.previousTimestamp());
  }
  eltMillis_ = options.eltMillis;
  // Parameters still as stored are encoded exactly as they would be written here: they go in
  // as they are (unless "_elt" has to be taken out of them).
  if (!eltMillis_) storedParameters_ = event.storedParameters();
  // Stored bytes replace the walk over the parameters, and fields_ stays empty.
  if (storedParameters_ != nullptr) return true;
  for (const auto& [name, value] : event.parameters()) {
    // With eltMillis set, "_elt" is dropped because its value goes into field 6 instead.
    if (eltMillis_ && name == "_elt") continue;
    if (!isText(name)) return false;
    Param param;
    param.name = name;
    // An array parameter is its name plus one param_value entry per item. Every item is sized
    // here, so a bad item refuses the event before any byte is written.
    if (const platform::Value::Array* items = value.arrayValue()) {
      param.items = items;
      param.size = textSize(name);
      for (const platform::Value& item : *items) {
        size_t size = 0;
        if (!itemSize(item, &size)) return false;
        param.size += delimitedSize(size);
      }
    } else {
      param.value = &value.toValue();
      if (!scalarSize(name, *param.value, &param.size)) return false;
    }
    fields_.push_back(param);
  }
  return true;
}

// Counts the same pieces writeEvent emits: each parameter as key, length and body, then the name
// and the time varints, all with one-byte keys.
size_t APMEventWireWriter::eventSize() const {
  size_t size = storedParameters_ != nullptr ? storedParameters_->size() : 0;
  for (const Param& param : fields_) size += delimitedSize(param.size);
  if (withName_) size += textSize(name_);
  // The timestamp field is written even when it is zero: 0 ms still costs 1 + 1 = 2 bytes.
  size += 1 + VarintSize(static_cast<uint64_t>(timestampMillis_));
  if (previousMillis_) size += 1 + VarintSize(static_cast<uint64_t>(*previousMillis_));
  if (eltMillis_) size += 1 + VarintSize(static_cast<uint64_t>(*eltMillis_));
  return size;
}

// Fields go out in ascending field order: parameters (1), name (2), times (3, 4), elapsed time
// (6).
void APMEventWireWriter::writeEvent(char*& p) const {
  if (storedParameters_ != nullptr && !storedParameters_->empty()) {
    std::memcpy(p, storedParameters_->data(), storedParameters_->size());
    p += storedParameters_->size();
  }
  for (const Param& param : fields_) {
    putTag(p, kEventParams, kLengthDelimited);
    putVarint(p, param.size);
    if (param.items == nullptr) {
      writeScalar(p, param.name, *param.value);
      continue;
    }
    putText(p, kParamName, param.name);
    for (const platform::Value& item : *param.items) {
      size_t size = 0;
      // Item and field sizes are recomputed rather than kept. collect already accepted them, so
      // the return values are not checked.
      itemSize(item, &size);
      putTag(p, kParamParamValue, kLengthDelimited);
      putVarint(p, size);
      // Each field of an item is another param_value entry (field 6) holding a full parameter
      // message.
      for (const auto& [name, value] : *item.asDictionary()) {
        size_t fieldSize = 0;
        scalarSize(name, value, &fieldSize);
        putTag(p, kParamParamValue, kLengthDelimited);
        putVarint(p, fieldSize);
        writeScalar(p, name, value);
      }
    }
  }
  if (withName_) putText(p, kEventName, name_);
  putTag(p, kEventTimestampMillis, kVarint);
  putVarint(p, static_cast<uint64_t>(timestampMillis_));
  if (previousMillis_) {
    putTag(p, kEventPreviousTimestampMillis, kVarint);
    putVarint(p, static_cast<uint64_t>(*previousMillis_));
  }
  if (eltMillis_) {
    putTag(p, kEventEltMillis, kVarint);
    putVarint(p, static_cast<uint64_t>(*eltMillis_));
  }
}
