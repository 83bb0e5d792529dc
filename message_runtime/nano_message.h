// The message object: a thin owner of one MessageInfo record (message_runtime.h).
//
// Every message class of a protocol (APMPBEvent, APMPBMeasurementBundle, ... and the membership
// messages) derives from NANOMessage<itself>. A message object is a value: copying it deep-copies
// the record, and every message handed into or out of an accessor is a copy, so two objects never
// share memory. Fields are read and written only through the by-id accessors
// (message_accessors.h for the measurement messages, nano_accessors.h for the membership ones).
//
// Making messages:
//   APMPBEvent event;                                  an empty message
//   APMPBEvent::initWithMessageInfo(nullptr)           the same, as the design spells it
//   APMPBEvent::initWithMessageInfo(info)              a deep copy of a record of this message;
//                                                      nullopt for a record of another message
//   APMPBEvent::initWithBuffer(bytes, limits)          decoded within the caller's limits
//                                                      (message_schema.h); empty bytes give an
//                                                      empty message, bytes that do not decode
//                                                      or pass the limits nullopt
//   event.protoBuffer()                                the encoding, nullopt when it fails
//
// Messages moved into a repeated field (APMPBMessageSetArray with an rvalue vector) are handed
// over without a copy: their records leave the elements, which are left without records.
//
// A moved-from object holds no record (as an object made with plain `init` in the original
// design): the accessors log that the message "hasn't been initialized" and do nothing.
//
// A borrowed object (APMPBMessageGetItems, APMPBMessageBorrowMessage) reads a record that another
// message owns, without a copy, and never frees it; the accessors hand such objects out only as
// const, so nothing writes through them. Copying one makes an ordinary deep copy.
#ifndef MESSAGE_RUNTIME_NANO_MESSAGE_H_
#define MESSAGE_RUNTIME_NANO_MESSAGE_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "message_runtime/message_runtime.h"
#include "message_runtime/message_schema.h"

class NANOMessageBase {
 public:
  // The message name, without the class prefix ("Event").
  const char* messageID() const { return schema_->messageID; }
  // The class name ("APMPBEvent").
  const char* className() const { return schema_->className; }
  // The live record (not a copy), or null for an object without one.
  MessageInfo* messageInfo() const { return messageInfo_; }
  InitMessageInfoFn initMessageInfoFn() const { return schema_->init; }
  DeallocMessageFieldFn deallocMessageFieldFn() const { return schema_->deallocField; }
  CopyMessageInfoFn copyMessageInfoFn() const { return schema_->copy; }
  const measurement_messages::MessageSchema& schema() const { return *schema_; }

  // The encoded message; nullopt when the object has no record or encoding fails. An empty
  // message encodes to an empty string.
  std::optional<std::string> protoBuffer() const;

  // Hands the record, with the arena it heads, to the caller, leaving the object without one (as
  // a moved-from object). Used by the accessors that move messages into a field.
  // A borrowed object hands out a copy of the record it reads.
  MessageInfo* releaseMessageInfo();

  // Whether the object reads a record that another message owns.
  bool isBorrowed() const { return borrowed_; }

  // Tag of the constructor that takes over a record (null: an object without a record).
  struct AdoptRecord {};
  // Tag of the constructor that reads a record another message owns (see above).
  struct BorrowRecord {};

 protected:
  NANOMessageBase(const measurement_messages::MessageSchema& schema, AdoptRecord, MessageInfo* info)
      : schema_(&schema), messageInfo_(info) {}
  NANOMessageBase(const measurement_messages::MessageSchema& schema, BorrowRecord,
                  MessageInfo* info)
      : schema_(&schema), messageInfo_(info), borrowed_(info != nullptr) {}
  explicit NANOMessageBase(const measurement_messages::MessageSchema& schema);
  NANOMessageBase(const NANOMessageBase& other);
  NANOMessageBase(NANOMessageBase&& other) noexcept
      : schema_(other.schema_),
        messageInfo_(std::exchange(other.messageInfo_, nullptr)),
        borrowed_(std::exchange(other.borrowed_, false)) {}
  NANOMessageBase& operator=(const NANOMessageBase& other);
  NANOMessageBase& operator=(NANOMessageBase&& other) noexcept;
  ~NANOMessageBase();

  bool equals(const NANOMessageBase& other) const;

 private:
  const measurement_messages::MessageSchema* schema_;
  MessageInfo* messageInfo_;
  bool borrowed_ = false;
};

namespace measurement_messages {
// A deep copy of `info` when it is a record of `schema`'s message; null otherwise (or when memory
// runs out). A null `info` gives a new empty record.
MessageInfo* CopyRecordForClass(const MessageSchema& schema, const MessageInfo* info);
// Whether `info` is a record (with fields) of `schema`'s message.
bool IsRecordOf(const MessageSchema& schema, const MessageInfo* info);
// A new record decoded from `data` within `limits`; null when the bytes do not decode or pass the
// limits (the decoder has printed why; *pastLimits, when given, tells which).
MessageInfo* DecodeRecordForClass(const MessageSchema& schema, std::string_view data,
                                  const DecodeLimits& limits, bool* pastLimits = nullptr);
}  // namespace measurement_messages

template <class Derived>
class NANOMessage : public NANOMessageBase {
 public:
  NANOMessage() : NANOMessageBase(Derived::classSchema()) {}
  NANOMessage(AdoptRecord tag, MessageInfo* info)
      : NANOMessageBase(Derived::classSchema(), tag, info) {}
  NANOMessage(BorrowRecord tag, MessageInfo* info)
      : NANOMessageBase(Derived::classSchema(), tag, info) {}

  static std::optional<Derived> initWithMessageInfo(const MessageInfo* info) {
    MessageInfo* copy = measurement_messages::CopyRecordForClass(Derived::classSchema(), info);
    if (copy == nullptr) return std::nullopt;
    return Derived(AdoptRecord{}, copy);
  }

  // A borrowed object over `info` (see above); nullopt for a record of another message.
  static std::optional<const Derived> borrowMessageInfo(const MessageInfo* info) {
    if (!measurement_messages::IsRecordOf(Derived::classSchema(), info)) return std::nullopt;
    return std::optional<const Derived>(std::in_place, BorrowRecord{},
                                        const_cast<MessageInfo*>(info));
  }

  // `limits` has no default: whoever hands in the bytes says what they may become.
  // With `pastLimits`, a refusal tells whether one of the limits refused the bytes (true) or the
  // bytes do not make the message (false).
  static std::optional<Derived> initWithBuffer(std::string_view data,
                                               const measurement_messages::DecodeLimits& limits,
                                               bool* pastLimits = nullptr) {
    MessageInfo* info = measurement_messages::DecodeRecordForClass(Derived::classSchema(), data,
                                                                   limits, pastLimits);
    if (info == nullptr) return std::nullopt;
    return Derived(AdoptRecord{}, info);
  }

  friend bool operator==(const Derived& a, const Derived& b) { return a.equals(b); }
};

#endif  // MESSAGE_RUNTIME_NANO_MESSAGE_H_
