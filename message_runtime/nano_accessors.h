// Field access by field id for the membership messages (the private-set-membership messages and
// the on-device conversion client's serialisation), over the same records as the measurement
// accessors (message_accessors.h).
//
// The differences: there are bytes accessors; there are no has, bool, double or string accessors;
// and a field of the wrong kind (or an id outside the message) in the integer, message and array
// accessors is a programming error reported as a failed assertion: the assertion handler gets
// the function's name, the source unit "NANO" and the same "<Nano/Failure> ..." description the
// measurement accessors log. The default handler logs the failure and, in debug builds, aborts;
// when it returns, the getter gives 0 or nullopt and the setter changes nothing. Either way the
// field is never read or written. An object without a record logs its "hasn't been initialized"
// text as the measurement accessors do.
#ifndef MESSAGE_RUNTIME_NANO_ACCESSORS_H_
#define MESSAGE_RUNTIME_NANO_ACCESSORS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message_runtime/field_access.h"
#include "message_runtime/nano_message.h"

using NANOAssertionHandler = std::function<void(
    std::string_view function, std::string_view sourceUnit, std::string_view description)>;

// Replaces the assertion handler (an empty function restores the default); returns the previous.
NANOAssertionHandler NANOSetAssertionHandler(NANOAssertionHandler handler);

void NANOClearField(NANOMessageBase& message, int32_t fieldID);
int32_t NANOGetInt32(const NANOMessageBase& message, int32_t fieldID);
void NANOSetInt32(NANOMessageBase& message, int32_t fieldID, int32_t value);
int64_t NANOGetInt64(const NANOMessageBase& message, int32_t fieldID);
void NANOSetInt64(NANOMessageBase& message, int32_t fieldID, int64_t value);

// A copy of a bytes (or string) field's bytes; nullopt when absent. No kind test: the caller names
// a bytes field.
std::optional<std::string> NANOGetBytes(const NANOMessageBase& message, int32_t fieldID);
// nullopt makes the field absent.
void NANOSetBytes(NANOMessageBase& message, int32_t fieldID, std::optional<std::string_view> value);

template <measurement_messages::MessageClass T>
std::optional<T> NANOGetMessage(const NANOMessageBase& message, int32_t fieldID) {
  const MessageInfo* record = measurement_messages::SubMessageRecord(
      message, fieldID, measurement_messages::Policy::kAssert, "NANOGetMessage");
  if (record == nullptr) return std::nullopt;
  return T::initWithMessageInfo(record);
}
void NANOSetMessage(NANOMessageBase& message, int32_t fieldID, const NANOMessageBase& value);

template <measurement_messages::ArrayElement T>
std::optional<std::vector<T>> NANOGetArray(const NANOMessageBase& message, int32_t fieldID) {
  return measurement_messages::GetArray<T>(message, fieldID, measurement_messages::Policy::kAssert,
                                           "NANOGetArray");
}
template <measurement_messages::ArrayElement T>
void NANOSetArray(NANOMessageBase& message, int32_t fieldID, const std::vector<T>& array) {
  measurement_messages::SetArray<T>(message, fieldID, array, measurement_messages::Policy::kAssert,
                                    "NANOSetArray");
}

// The item conversions of the two array accessors, as functions of their own. NANOValueToObject
// gives nullopt for an item that does not convert; NANOObjectToValue stores one element into an
// item slot (allocating in the arena of the record that holds it) and answers whether it could.
template <measurement_messages::ArrayElement T>
std::optional<T> NANOValueToObject(const void* item, int32_t kind) {
  std::optional<T> out;
  if (measurement_messages::ValueToObject<T>(item, kind, &out) ==
      measurement_messages::ItemResult::kMismatch) {
    measurement_messages::LogInvalidObjectType(kind,
                                               measurement_messages::DesignedClassName<T>(nullptr));
  }
  return out;
}
template <measurement_messages::ArrayElement T>
bool NANOObjectToValue(MessageArena* arena, const T& element, int32_t kind, void** slot) {
  measurement_messages::FieldSchema field{};
  field.kind = kind;
  return measurement_messages::ObjectToValue(arena, element, field, slot);
}

#endif  // MESSAGE_RUNTIME_NANO_ACCESSORS_H_
