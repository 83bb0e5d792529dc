// Field access by field id for the measurement messages.
//
// Every reader and writer of a measurement message uses these with the field-id constants of the
// message classes (measurement/messages/measurement_messages.h), for example
//   APMPBMessageSetString(event, APMPBEvent::kName, "_f");
//   auto params = APMPBMessageGetArray<APMPBEventParam>(event, APMPBEvent::kParams);
//
// Misuse never throws and never touches another field: an object without a record, a field id
// outside the message or a field of the wrong kind logs one fixed text (message_log.h, system-log
// channel) and the getter returns its neutral value (false, 0, 0.0, nullopt) while the setter
// changes nothing. An absent scalar reads as 0 without a log; only APMPBMessageHasField tells an
// absent field from a stored zero. A repeated field always counts as present.
//
// Values are copied in and out: a sub-message or array read here is a copy, and changing it
// changes the parent only when it is stored back with the setter.
#ifndef MESSAGE_RUNTIME_MESSAGE_ACCESSORS_H_
#define MESSAGE_RUNTIME_MESSAGE_ACCESSORS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "message_runtime/field_access.h"
#include "message_runtime/nano_message.h"

bool APMPBMessageHasField(const NANOMessageBase& message, int32_t fieldID);
void APMPBMessageClearField(NANOMessageBase& message, int32_t fieldID);

bool APMPBMessageGetBool(const NANOMessageBase& message, int32_t fieldID);
void APMPBMessageSetBool(NANOMessageBase& message, int32_t fieldID, bool value);
// Enum, int32 and uint32 fields (the same 32 bits).
int32_t APMPBMessageGetInt32(const NANOMessageBase& message, int32_t fieldID);
void APMPBMessageSetInt32(NANOMessageBase& message, int32_t fieldID, int32_t value);
// Int64 and uint64 fields.
int64_t APMPBMessageGetInt64(const NANOMessageBase& message, int32_t fieldID);
void APMPBMessageSetInt64(NANOMessageBase& message, int32_t fieldID, int64_t value);
double APMPBMessageGetDouble(const NANOMessageBase& message, int32_t fieldID);
void APMPBMessageSetDouble(NANOMessageBase& message, int32_t fieldID, double value);

// nullopt for an absent field, or one whose bytes are not UTF-8.
std::optional<std::string> APMPBMessageGetString(const NANOMessageBase& message, int32_t fieldID);
// The same text read in place, nothing copied: valid while `message` lives and is not changed.
std::optional<std::string_view> APMPBMessageBorrowString(const NANOMessageBase& message,
                                                         int32_t fieldID);
// nullopt makes the field absent; an empty string makes it present and empty. A value that is not
// valid UTF-8 is refused with a log line and the field keeps what it held.
void APMPBMessageSetString(NANOMessageBase& message, int32_t fieldID,
                           std::optional<std::string_view> value);

// The sub-message as a new object of class T; nullopt when absent or when it is not a T.
template <measurement_messages::MessageClass T>
std::optional<T> APMPBMessageGetMessage(const NANOMessageBase& message, int32_t fieldID);
// Stores a deep copy of `value`. A value of another message type than the field's is refused.
void APMPBMessageSetMessage(NANOMessageBase& message, int32_t fieldID,
                            const NANOMessageBase& value);

// The size of a field, read in place (nothing is copied): how many items a repeated field holds
// (1 for a present single field, 0 for an absent one), and the bytes of its texts when it is a
// string or bytes field holding at most `sumBytesUpTo` items (a longer one gives its count alone,
// without walking its items). Misuse gives zero and logs as the getters do. For a reader that
// bounds what a message holds before it copies any of it.
struct APMPBFieldSize {
  size_t count = 0;
  size_t bytes = 0;
};
APMPBFieldSize APMPBMessageGetFieldSize(const NANOMessageBase& message, int32_t fieldID,
                                        size_t sumBytesUpTo = SIZE_MAX);

// The items of a repeated field, converted to T (an arithmetic type for number fields, std::string
// for string and bytes fields, a message class for message fields). A field without items gives
// an empty vector; misuse gives nullopt. Items that do not convert (strings that are not UTF-8,
// messages of another type) are left out.
template <measurement_messages::ArrayElement T>
std::optional<std::vector<T>> APMPBMessageGetArray(const NANOMessageBase& message,
                                                   int32_t fieldID) {
  return measurement_messages::GetArray<T>(message, fieldID, measurement_messages::Policy::kLog,
                                           "APMPBMessageGetArray");
}
// Replaces the field's items. At the first element that does not suit the field, its text is
// logged and the field is left empty.
template <measurement_messages::ArrayElement T>
void APMPBMessageSetArray(NANOMessageBase& message, int32_t fieldID, const std::vector<T>& array) {
  measurement_messages::SetArray<T>(message, fieldID, array, measurement_messages::Policy::kLog,
                                    "APMPBMessageSetArray");
}
// The same for messages that may be moved from: they are handed over instead of copied (large
// ones keep their memory) and the elements are left without records. On a refusal nothing moves.
template <measurement_messages::MessageClass T>
void APMPBMessageSetArray(NANOMessageBase& message, int32_t fieldID, std::vector<T>&& array) {
  measurement_messages::SetArray<T>(message, fieldID, std::move(array),
                                    measurement_messages::Policy::kLog, "APMPBMessageSetArray");
}

// The items of a repeated message field, or a sub-message, read in place: borrowed objects over
// the records `message` holds (nano_message.h), for a reader that walks a large message once
// without copying its subtrees. They are valid while `message` lives and is not changed. Items of
// another message type are left out; misuse gives nothing and logs as the copying getters do.
template <measurement_messages::MessageClass T>
class APMPBMessageItems {
 public:
  APMPBMessageItems() = default;
  APMPBMessageItems(APMPBMessageItems&&) = default;
  APMPBMessageItems& operator=(APMPBMessageItems&&) = default;

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](size_t i) const { return items_[i]; }
  typename std::vector<T>::const_iterator begin() const { return items_.begin(); }
  typename std::vector<T>::const_iterator end() const { return items_.end(); }
  std::span<const T> span() const { return items_; }

 private:
  template <measurement_messages::MessageClass U>
  friend APMPBMessageItems<U> APMPBMessageGetItems(const NANOMessageBase& message, int32_t fieldID);
  std::vector<T> items_;
};
template <measurement_messages::MessageClass T>
APMPBMessageItems<T> APMPBMessageGetItems(const NANOMessageBase& message, int32_t fieldID);
template <measurement_messages::MessageClass T>
std::optional<const T> APMPBMessageBorrowMessage(const NANOMessageBase& message, int32_t fieldID);
// The same items, each lent to `each(item, index)` in turn (the index counts the items lent) until
// it returns false, without a vector of them: for a reader that walks a few items many times.
// False when `each` stopped the walk.
template <measurement_messages::MessageClass T, typename Each>
bool APMPBMessageVisitItems(const NANOMessageBase& message, int32_t fieldID, const Each& each);

// A copy of `message` without one of its fields (absent in the copy, or empty when repeated): for
// a reader that reads a large field in place and keeps the rest as a message of its own. nullopt
// for misuse (logged as the getters do) or when memory runs out.
template <measurement_messages::MessageClass T>
std::optional<T> APMPBMessageCopyWithoutField(const T& message, int32_t fieldID);

// ---- implementation of the template ----

template <measurement_messages::MessageClass T>
std::optional<T> APMPBMessageCopyWithoutField(const T& message, int32_t fieldID) {
  if (measurement_messages::BeginFieldAccess(
          message, fieldID, measurement_messages::Operation::kHasField,
          measurement_messages::Policy::kLog, "APMPBMessageCopyWithoutField") == nullptr) {
    return std::nullopt;
  }
  MessageInfo* copy = nullptr;
  if (!measurement_messages::MessageCopyWithout(T::classSchema(), &copy, message.messageInfo(),
                                                fieldID)) {
    if (copy != nullptr) T::classSchema().free(copy);
    return std::nullopt;
  }
  return T(NANOMessageBase::AdoptRecord{}, copy);
}

template <measurement_messages::MessageClass T>
std::optional<T> APMPBMessageGetMessage(const NANOMessageBase& message, int32_t fieldID) {
  const MessageInfo* record = measurement_messages::SubMessageRecord(
      message, fieldID, measurement_messages::Policy::kLog, "APMPBMessageGetMessage");
  if (record == nullptr) return std::nullopt;
  return T::initWithMessageInfo(record);
}

template <measurement_messages::MessageClass T>
APMPBMessageItems<T> APMPBMessageGetItems(const NANOMessageBase& message, int32_t fieldID) {
  APMPBMessageItems<T> out;
  std::span<void* const> records = measurement_messages::MessageItemRecords(
      message, fieldID, measurement_messages::Policy::kLog, "APMPBMessageGetItems");
  out.items_.reserve(records.size());
  for (void* item : records) {
    if (!measurement_messages::IsRecordOf(T::classSchema(), static_cast<MessageInfo*>(item))) {
      continue;
    }
    out.items_.emplace_back(NANOMessageBase::BorrowRecord{}, static_cast<MessageInfo*>(item));
  }
  return out;
}

template <measurement_messages::MessageClass T, typename Each>
bool APMPBMessageVisitItems(const NANOMessageBase& message, int32_t fieldID, const Each& each) {
  std::span<void* const> records = measurement_messages::MessageItemRecords(
      message, fieldID, measurement_messages::Policy::kLog, "APMPBMessageGetItems");
  size_t index = 0;
  for (void* item : records) {
    if (!measurement_messages::IsRecordOf(T::classSchema(), static_cast<MessageInfo*>(item))) {
      continue;
    }
    const T lent(NANOMessageBase::BorrowRecord{}, static_cast<MessageInfo*>(item));
    if (!each(lent, index++)) return false;
  }
  return true;
}

template <measurement_messages::MessageClass T>
std::optional<const T> APMPBMessageBorrowMessage(const NANOMessageBase& message, int32_t fieldID) {
  const MessageInfo* record = measurement_messages::SubMessageRecord(
      message, fieldID, measurement_messages::Policy::kLog, "APMPBMessageBorrowMessage");
  return T::borrowMessageInfo(record);
}

#endif  // MESSAGE_RUNTIME_MESSAGE_ACCESSORS_H_
