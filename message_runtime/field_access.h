// What the by-id accessors of both runtimes share: the checks every accessor starts with, and the
// conversions between repeated-field items and C++ values. Included by message_accessors.h and
// nano_accessors.h; not meant for direct use.
//
// Repeated-field elements are C++ values standing in for the design's objects: arithmetic types for
// numbers, std::string for strings and bytes, and message classes for messages. An element that
// does not suit the field's kind is refused with the design's "Invalid object type" texts, naming
// the element by the class it stands for ("NSNumber", "NSString", "NSData" for bytes that are not
// UTF-8 text, or the message class).
#ifndef MESSAGE_RUNTIME_FIELD_ACCESS_H_
#define MESSAGE_RUNTIME_FIELD_ACCESS_H_

#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "message_runtime/message_log.h"
#include "message_runtime/message_runtime.h"
#include "message_runtime/nano_message.h"

namespace measurement_messages {

enum class Policy {
  kLog,     // measurement accessors: log the text, return the neutral value
  kAssert,  // membership accessors: a kind mismatch is a failed assertion
};

enum class Operation {
  kHasField,
  kClearField,
  kGetBool,
  kSetBool,
  kGetInt32,
  kSetInt32,
  kGetInt64,
  kSetInt64,
  kGetDouble,
  kSetDouble,
  kGetString,
  kSetString,
  kGetMessage,
  kSetMessage,
  kGetArray,
  kSetArray,
  kGetBytes,
  kSetBytes,
};

// The common start of every accessor: the object must hold a record, the field id must belong to
// the message, and the field's kind must suit the operation. On failure the reason has been
// logged (or asserted) and null is returned; otherwise the record.
MessageInfo* BeginFieldAccess(const NANOMessageBase& message, int32_t fieldID, Operation operation,
                              Policy policy, const char* function);

// Logs a misuse text (kLog) or fails an assertion with it (kAssert, see nano_accessors.h).
void ReportFieldMisuse(Policy policy, const char* function, std::string text);

// The sub-message's record after the accessor's checks, or null.
const MessageInfo* SubMessageRecord(const NANOMessageBase& message, int32_t fieldID, Policy policy,
                                    const char* function);

// The item records of a repeated message field after the accessor's checks (the field must hold
// messages); empty on misuse.
std::span<void* const> MessageItemRecords(const NANOMessageBase& message, int32_t fieldID,
                                          Policy policy, const char* function);

// The sub-message setter of both runtimes.
void SetMessage(NANOMessageBase& message, int32_t fieldID, const NANOMessageBase& value,
                Policy policy, const char* function);

// The texts for an element that does not suit the field, by the field's kind.
void LogInvalidObjectType(int32_t kind, const char* elementClass);

template <typename T>
concept MessageClass = std::derived_from<T, NANOMessageBase>;

template <typename T>
concept ArrayElement = std::is_arithmetic_v<T> || std::same_as<T, std::string> || MessageClass<T>;

// What the design's object for a value of type T would be.
template <ArrayElement T>
const char* DesignedClassName(const T* value) {
  if constexpr (std::is_arithmetic_v<T>) {
    return "NSNumber";
  } else if constexpr (std::same_as<T, std::string>) {
    return value == nullptr || APMPBIsValidUTF8(value->data(), value->size()) ? "NSString"
                                                                              : "NSData";
  } else {
    return value != nullptr ? value->className() : T::classSchema().className;
  }
}

// Conversion between numbers as the design's number objects do it: a floating-point value goes to
// an integer by truncation (NaN to 0, out-of-range values to the nearest bound) instead of the
// undefined behaviour of a plain cast.
template <typename To, typename From>
To NumberCast(From value) {
  if constexpr (std::is_same_v<To, bool>) {
    return value != From{};
  } else if constexpr (std::is_floating_point_v<From> && std::is_integral_v<To>) {
    if (std::isnan(value)) return 0;
    if constexpr (std::is_signed_v<To>) {
      if (value <= static_cast<From>(std::numeric_limits<int64_t>::min())) {
        return static_cast<To>(std::numeric_limits<int64_t>::min());
      }
      if (value >= static_cast<From>(std::numeric_limits<int64_t>::max())) {
        return static_cast<To>(std::numeric_limits<int64_t>::max());
      }
      return static_cast<To>(static_cast<int64_t>(value));
    } else {
      // Through the signed value, as a negative number converts to an unsigned one.
      if (value <= -static_cast<From>(std::numeric_limits<int64_t>::max())) {
        return static_cast<To>(static_cast<uint64_t>(std::numeric_limits<int64_t>::min()));
      }
      if (value >= static_cast<From>(std::numeric_limits<uint64_t>::max())) {
        return std::numeric_limits<To>::max();
      }
      if (value < 0) return static_cast<To>(static_cast<int64_t>(value));
      return static_cast<To>(static_cast<uint64_t>(value));
    }
  } else {
    return static_cast<To>(value);
  }
}

inline uint64_t ReadCell(const void* cell) {
  uint64_t value;
  std::memcpy(&value, cell, sizeof(value));
  return value;
}

enum class ItemResult { kValue, kSkip, kMismatch };

// Converts one item of a repeated field into T, testing the kind bits in the design's order.
template <ArrayElement T>
ItemResult ValueToObject(const void* item, int32_t kind, std::optional<T>* out) {
  if (item == nullptr) {
    APMPBLogSystem("<ERROR> Unable to convert NULL data to an ObjC object");
    return ItemResult::kSkip;
  }
  auto number = [&](auto value) {
    if constexpr (std::is_arithmetic_v<T>) {
      out->emplace(NumberCast<T>(value));
      return ItemResult::kValue;
    } else {
      return ItemResult::kMismatch;
    }
  };
  if (kind & KindBool) return number((*static_cast<const uint8_t*>(item)) != 0);
  if (kind & KindInt32) return number(static_cast<int32_t>(static_cast<uint32_t>(ReadCell(item))));
  if (kind & KindUInt32) return number(static_cast<uint32_t>(ReadCell(item)));
  if (kind & KindInt64) return number(static_cast<int64_t>(ReadCell(item)));
  if (kind & KindUInt64) return number(ReadCell(item));
  if (kind & KindFloat) {
    float f;
    std::memcpy(&f, item, sizeof(f));
    return number(f);
  }
  if (kind & KindDouble) {
    double d;
    std::memcpy(&d, item, sizeof(d));
    return number(d);
  }
  if (kind & KindEnum) return number(static_cast<int32_t>(static_cast<uint32_t>(ReadCell(item))));
  if (kind & (KindString | KindBytes)) {
    if constexpr (std::same_as<T, std::string>) {
      auto* record = static_cast<const ByteRecord*>(item);
      if (record->bytes == nullptr) return ItemResult::kSkip;
      if ((kind & KindString) && !APMPBIsValidUTF8(record->bytes, record->size)) {
        return ItemResult::kSkip;  // not a string: the design's conversion gives nil
      }
      out->emplace(reinterpret_cast<const char*>(record->bytes), record->size);
      return ItemResult::kValue;
    } else {
      return ItemResult::kMismatch;
    }
  }
  if (kind & KindMessage) {
    if constexpr (MessageClass<T>) {
      *out = T::initWithMessageInfo(static_cast<const MessageInfo*>(item));
      return out->has_value() ? ItemResult::kValue : ItemResult::kSkip;
    } else {
      return ItemResult::kMismatch;
    }
  }
  APMPBLogSystem("<ERROR> Unable to convert byte data to an ObjC object. Unknown type. %d", kind);
  return ItemResult::kSkip;
}

// Stores one element into an item slot by the field's kind, allocating in `arena` (the arena of
// the record that holds the field); false (after logging the text) when the element does not suit
// it.
template <ArrayElement T>
bool ObjectToValue(MessageArena* arena, const T& element, const FieldSchema& field, void** slot) {
  const int32_t kind = field.kind;
  auto refuse = [&] {
    LogInvalidObjectType(kind, DesignedClassName(&element));
    return false;
  };
  if constexpr (std::is_arithmetic_v<T>) {
    if (kind & KindBool) return APMPBSetBool(arena, slot, NumberCast<bool>(element)), true;
    if (kind & (KindInt32 | KindUInt32)) {
      return APMPBSetUInt32(arena, slot, NumberCast<uint32_t>(element)), true;
    }
    if (kind & (KindInt64 | KindUInt64)) {
      return APMPBSetUInt64(arena, slot, static_cast<uint64_t>(NumberCast<int64_t>(element))), true;
    }
    if (kind & KindFloat) return APMPBSetFloat(arena, slot, NumberCast<float>(element)), true;
    if (kind & KindDouble) return APMPBSetDouble(arena, slot, NumberCast<double>(element)), true;
    if (kind & KindEnum) return APMPBSetUInt32(arena, slot, NumberCast<uint32_t>(element)), true;
  } else if constexpr (std::same_as<T, std::string>) {
    if (kind & (KindString | KindBytes)) {
      if (*slot == nullptr) *slot = arena->allocate(sizeof(ByteRecord));
      auto* record = static_cast<ByteRecord*>(*slot);
      if (record == nullptr) return false;
      bool ok = (kind & KindString) ? APMPBStringRecordFromNSString(arena, &element, record)
                                    : APMPBBytesRecordFromNSData(arena, &element, record);
      return ok ? true : refuse();
    }
  } else {
    if (kind & KindMessage) {
      // A message of another type would be read with the wrong field table: refused.
      if (element.messageInfo() == nullptr ||
          (field.message != nullptr && field.message != &element.schema())) {
        return refuse();
      }
      return MessageCopyInto(element.schema(), arena, reinterpret_cast<MessageInfo**>(slot),
                             element.messageInfo());
    }
  }
  if (kind & (KindBool | KindInt32 | KindUInt32 | KindInt64 | KindUInt64 | KindFloat | KindDouble |
              KindEnum | KindString | KindBytes | KindMessage)) {
    return refuse();
  }
  APMPBLogSystem("<ERROR> Unable to convert ObjC object to byte data. Unknown type. %d", kind);
  return false;
}

template <ArrayElement T>
std::optional<std::vector<T>> GetArray(const NANOMessageBase& message, int32_t fieldID,
                                       Policy policy, const char* function) {
  MessageInfo* info = BeginFieldAccess(message, fieldID, Operation::kGetArray, policy, function);
  if (info == nullptr) return std::nullopt;
  auto* array = static_cast<const ArrayRecord*>(info->fields[fieldID]);
  if (array == nullptr) {
    APMPBLogSystem("<ERROR> Repeated field should have been allocated");
    return std::nullopt;
  }
  std::vector<T> out;
  if (array->items == nullptr) return out;
  const int32_t kind = info->kinds[fieldID];
  out.reserve(array->count);
  for (uint32_t i = 0; i < array->count; ++i) {
    std::optional<T> value;
    switch (ValueToObject<T>(array->items[i], kind, &value)) {
      case ItemResult::kValue:
        out.push_back(std::move(*value));
        break;
      case ItemResult::kSkip:
        break;
      case ItemResult::kMismatch:
        LogInvalidObjectType(kind, DesignedClassName<T>(nullptr));
        return std::nullopt;
    }
  }
  return out;
}

template <ArrayElement T>
void SetArray(NANOMessageBase& message, int32_t fieldID, const std::vector<T>& elements,
              Policy policy, const char* function) {
  MessageInfo* info = BeginFieldAccess(message, fieldID, Operation::kSetArray, policy, function);
  if (info == nullptr) return;
  auto* array = static_cast<ArrayRecord*>(info->fields[fieldID]);
  if (array == nullptr) {
    APMPBLogSystem("<ERROR> Repeated field should have been allocated");
    return;
  }
  message.deallocMessageFieldFn()(info, fieldID);
  if (elements.empty()) return;
  MessageArena* arena = ArenaOf(info);
  auto** items = static_cast<void**>(arena->allocate(elements.size() * sizeof(void*)));
  if (items == nullptr) {
    APMPBLogSystem("<ERROR> Unable to set NULL data to an ObjC object");
    return;
  }
  array->items = items;
  array->count = static_cast<uint32_t>(elements.size());
  const FieldSchema& field = message.schema().fields[fieldID];
  for (size_t i = 0; i < elements.size(); ++i) {
    if (!ObjectToValue(arena, elements[i], field, &items[i])) {
      message.deallocMessageFieldFn()(info, fieldID);
      return;
    }
  }
}

// Stores a message element's record in an item slot of a record of `arena` by handing it over
// (message_arena.h): a large message keeps its memory, adopted by `arena`; a small one is copied
// into `arena`, which costs less than an arena of its own. The element is left without a record.
bool MoveMessageInto(MessageArena* arena, NANOMessageBase& element, void** slot);

// SetArray for message elements that may be moved from: the same checks and texts, and on success
// the elements are handed over instead of copied. On a refusal nothing is moved.
template <MessageClass T>
void SetArray(NANOMessageBase& message, int32_t fieldID, std::vector<T>&& elements, Policy policy,
              const char* function) {
  MessageInfo* info = BeginFieldAccess(message, fieldID, Operation::kSetArray, policy, function);
  if (info == nullptr) return;
  auto* array = static_cast<ArrayRecord*>(info->fields[fieldID]);
  if (array == nullptr) {
    APMPBLogSystem("<ERROR> Repeated field should have been allocated");
    return;
  }
  message.deallocMessageFieldFn()(info, fieldID);
  if (elements.empty()) return;
  const FieldSchema& field = message.schema().fields[fieldID];
  for (const T& element : elements) {
    if (!(field.kind & KindMessage) || element.messageInfo() == nullptr ||
        (field.message != nullptr && field.message != &element.schema())) {
      LogInvalidObjectType(field.kind, DesignedClassName(&element));
      return;
    }
  }
  MessageArena* arena = ArenaOf(info);
  auto** items = static_cast<void**>(arena->allocate(elements.size() * sizeof(void*)));
  if (items == nullptr) {
    APMPBLogSystem("<ERROR> Unable to set NULL data to an ObjC object");
    return;
  }
  array->items = items;
  array->count = static_cast<uint32_t>(elements.size());
  for (size_t i = 0; i < elements.size(); ++i) {
    if (!MoveMessageInto(arena, elements[i], &items[i])) {
      message.deallocMessageFieldFn()(info, fieldID);
      return;
    }
  }
}

}  // namespace measurement_messages

#endif  // MESSAGE_RUNTIME_FIELD_ACCESS_H_
