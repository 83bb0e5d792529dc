/*
 * Keeps one MessageInfo record per message object, made, copied and freed through the functions of
 * the object's schema, and makes records for a class from another record or from bytes. An object
 * owns its record unless borrowed_ is set; owned records are freed by the destructor, and by move
 * assignment before it takes another object's record. Copies deep-copy, a borrowed source
 * included. Moves hand over the record and the borrowed flag, leaving the source with neither.
 */
#include "message_runtime/nano_message.h"

#include <cstdlib>
#include <cstring>

using measurement_messages::MessageSchema;

NANOMessageBase::NANOMessageBase(const MessageSchema& schema)
    : schema_(&schema), messageInfo_(measurement_messages::MessageNew(schema)) {}

// borrowed_ keeps its default false, so a copy owns its record. If copying fails, any partial
// record is freed and the object is left without one, as if moved from.
NANOMessageBase::NANOMessageBase(const NANOMessageBase& other)
    : schema_(other.schema_), messageInfo_(nullptr) {
  if (other.messageInfo_ != nullptr && !schema_->copy(&messageInfo_, other.messageInfo_)) {
    if (messageInfo_ != nullptr) schema_->free(messageInfo_);
    messageInfo_ = nullptr;
  }
}

NANOMessageBase& NANOMessageBase::operator=(const NANOMessageBase& other) {
  if (this == &other) return *this;
  // Copy first, then move: the old record is freed only inside the move assignment, and a failed
  // copy leaves this object without a record.
  NANOMessageBase copy(other);
  return *this = std::move(copy);
}

NANOMessageBase& NANOMessageBase::operator=(NANOMessageBase&& other) noexcept {
  if (this == &other) return *this;
  if (messageInfo_ != nullptr && !borrowed_) schema_->free(messageInfo_);
  schema_ = other.schema_;
  messageInfo_ = std::exchange(other.messageInfo_, nullptr);
  borrowed_ = std::exchange(other.borrowed_, false);
  return *this;
}

NANOMessageBase::~NANOMessageBase() {
  if (messageInfo_ != nullptr && !borrowed_) schema_->free(messageInfo_);
}

MessageInfo* NANOMessageBase::releaseMessageInfo() {
  // An owned record is handed out and the object keeps none. A borrowed object keeps reading the
  // other message's record, and the caller gets a deep copy, or null when copying fails.
  if (!borrowed_) return std::exchange(messageInfo_, nullptr);
  // The record belongs to another message: the caller gets its own copy.
  MessageInfo* copy = nullptr;
  if (!schema_->copy(&copy, messageInfo_)) {
    if (copy != nullptr) schema_->free(copy);
    return nullptr;
  }
  return copy;
}

bool NANOMessageBase::equals(const NANOMessageBase& other) const {
  return schema_ == other.schema_ &&
         measurement_messages::MessageEqual(*schema_, messageInfo_, other.messageInfo_);
}

std::optional<std::string> NANOMessageBase::protoBuffer() const {
  if (messageInfo_ == nullptr) return std::nullopt;
  std::string bytes;
  if (!measurement_messages::MessageEncodeToString(*schema_, messageInfo_, &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

namespace measurement_messages {

bool IsRecordOf(const MessageSchema& schema, const MessageInfo* info) {
  // The IDs are compared as strings, so a record matches by message name, not by schema address.
  return info != nullptr && info->fields != nullptr && info->messageID != nullptr &&
         std::strcmp(info->messageID, schema.messageID) == 0;
}

MessageInfo* CopyRecordForClass(const MessageSchema& schema, const MessageInfo* info) {
  if (info == nullptr) return MessageNew(schema);
  if (info->messageID == nullptr || std::strcmp(info->messageID, schema.messageID) != 0) {
    return nullptr;
  }
  MessageInfo* copy = nullptr;
  if (!schema.copy(&copy, info)) {
    if (copy != nullptr) schema.free(copy);
    return nullptr;
  }
  return copy;
}

MessageInfo* DecodeRecordForClass(const MessageSchema& schema, std::string_view data,
                                  const DecodeLimits& limits, bool* pastLimits) {
  // Cleared first, so a null result from a failed allocation leaves it false.
  if (pastLimits != nullptr) *pastLimits = false;
  MessageInfo* info = MessageNew(schema);
  if (info == nullptr) return nullptr;
  if (!MessageDecode(schema, reinterpret_cast<const uint8_t*>(data.data()), data.size(), info,
                     limits, pastLimits)) {
    // A failed decode frees the partly filled record, so nothing leaks on refusal.
    schema.free(info);
    return nullptr;
  }
  // The decoded record becomes the object's own: nothing else refers to it, so it needs no copy.
  return info;
}

}  // namespace measurement_messages
