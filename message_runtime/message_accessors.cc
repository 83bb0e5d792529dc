/*
 * Implements field access by field id on a message's record. Every entry point first calls
 * BeginFieldAccess with its own operation and name; when that gives null, a getter returns its
 * neutral value and a setter does nothing. Each field's slot in info->fields is null when the
 * field is absent. Strings hang there as a ByteRecord, repeated fields as an ArrayRecord, and
 * scalars as cells written by the APMPBSet helpers into the record's arena. Clearing or replacing
 * a field goes through the message's deallocMessageFieldFn, so the old value is released before a
 * new one is stored.
 */
#include "message_runtime/message_accessors.h"

#include <cstdlib>
#include <cstring>

#include "message_runtime/array_lookup.h"

using measurement_messages::BeginFieldAccess;
using measurement_messages::Operation;
using measurement_messages::Policy;
using measurement_messages::ReadCell;

namespace {

// Fixes the policy to Policy::kLog, so every public accessor here reports misuse under the
// function name it passes.
MessageInfo* beginLogged(const NANOMessageBase& message, int32_t fieldID, Operation operation,
                         const char* function) {
  return BeginFieldAccess(message, fieldID, operation, Policy::kLog, function);
}

}  // namespace

bool APMPBMessageHasField(const NANOMessageBase& message, int32_t fieldID) {
  MessageInfo* info = beginLogged(message, fieldID, Operation::kHasField, "APMPBMessageHasField");
  if (info == nullptr) return false;
  // A repeated field counts as present even when it holds no items; its slot is never looked at.
  if (info->kinds[fieldID] & KindRepeated) return true;
  return info->fields[fieldID] != nullptr;
}

APMPBFieldSize APMPBMessageGetFieldSize(const NANOMessageBase& message, int32_t fieldID,
                                        size_t sumBytesUpTo) {
  MessageInfo* info =
      beginLogged(message, fieldID, Operation::kHasField, "APMPBMessageGetFieldSize");
  APMPBFieldSize size;
  // An absent field gives count 0 and bytes 0.
  if (info == nullptr || info->fields[fieldID] == nullptr) return size;
  const int32_t kind = info->kinds[fieldID];
  const bool text = (kind & (KindString | KindBytes)) != 0;
  if (!(kind & KindRepeated)) {
    size.count = 1;
    // A single field counts as one item; only a string or bytes slot is read as a ByteRecord, so a
    // number field reports 0 bytes.
    if (text) size.bytes = static_cast<const ByteRecord*>(info->fields[fieldID])->size;
    return size;
  }
  const auto* array = static_cast<const ArrayRecord*>(info->fields[fieldID]);
  if (array->items == nullptr) return size;
  size.count = array->count;
  // Items are summed only when count is at most sumBytesUpTo. For example, 5 items with
  // sumBytesUpTo 3 give count 5, bytes 0, and no item is read.
  if (!text || size.count > sumBytesUpTo) return size;
  for (uint32_t i = 0; i < array->count; ++i) {
    // Null items are skipped and add nothing to the sum.
    if (const auto* item = static_cast<const ByteRecord*>(array->items[i]))
      size.bytes += item->size;
  }
  return size;
}

void APMPBMessageClearField(NANOMessageBase& message, int32_t fieldID) {
  MessageInfo* info =
      beginLogged(message, fieldID, Operation::kClearField, "APMPBMessageClearField");
  if (info == nullptr) return;
  message.deallocMessageFieldFn()(info, fieldID);
}

bool APMPBMessageGetBool(const NANOMessageBase& message, int32_t fieldID) {
  MessageInfo* info = beginLogged(message, fieldID, Operation::kGetBool, "APMPBMessageGetBool");
  if (info == nullptr || info->fields[fieldID] == nullptr) return false;
  // Only the lowest byte of the cell counts.
  return *static_cast<const uint8_t*>(info->fields[fieldID]) != 0;
}

void APMPBMessageSetBool(NANOMessageBase& message, int32_t fieldID, bool value) {
  MessageInfo* info = beginLogged(message, fieldID, Operation::kSetBool, "APMPBMessageSetBool");
  if (info == nullptr) return;
  // A bool is stored through the 32-bit setter as 1 or 0; the getter tests only the first byte of
  // that cell.
  APMPBSetUInt32(measurement_messages::ArenaOf(info), &info->fields[fieldID], value ? 1 : 0);
}

int32_t APMPBMessageGetInt32(const NANOMessageBase& message, int32_t fieldID) {
  MessageInfo* info = beginLogged(message, fieldID, Operation::kGetInt32, "APMPBMessageGetInt32");
  if (info == nullptr || info->fields[fieldID] == nullptr) return 0;
  // The cell is narrowed to its low 32 bits and reinterpreted as signed, so a stored 0xFFFFFFFF
  // reads back as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(ReadCell(info->fields[fieldID])));
}

void APMPBMessageSetInt32(NANOMessageBase& message, int32_t fieldID, int32_t value) {
  MessageInfo* info = beginLogged(message, fieldID, Operation::kSetInt32, "APMPBMessageSetInt32");
  if (info == nullptr) return;
  // A negative value is stored as its unsigned bit pattern: -1 becomes 0xFFFFFFFF, which the
  // getter turns back into -1.
  APMPBSetUInt32(measurement_messages::ArenaOf(info), &info->fields[fieldID],
                 static_cast<uint32_t>(value));
}

int64_t APMPBMessageGetInt64(const NANOMessageBase& message, int32_t fieldID) {
  MessageInfo* info = beginLogged(message, fieldID, Operation::kGetInt64, "APMPBMessageGetInt64");
  if (info == nullptr || info->fields[fieldID] == nullptr) return 0;
  return static_cast<int64_t>(ReadCell(info->fields[fieldID]));
}

void APMPBMessageSetInt64(NANOMessageBase& message, int32_t fieldID, int64_t value) {
  MessageInfo* info = beginLogged(message, fieldID, Operation::kSetInt64, "APMPBMessageSetInt64");
  if (info == nullptr) return;
  APMPBSetUInt64(measurement_messages::ArenaOf(info), &info->fields[fieldID],
                 static_cast<uint64_t>(value));
}

double APMPBMessageGetDouble(const NANOMessageBase& message, int32_t fieldID) {
  MessageInfo* info = beginLogged(message, fieldID, Operation::kGetDouble, "APMPBMessageGetDouble");
  if (info == nullptr || info->fields[fieldID] == nullptr) return 0.0;
  double value;
  // The cell's bytes are copied into a double rather than dereferenced as one, so no alignment or
  // aliasing is assumed of the slot.
  std::memcpy(&value, info->fields[fieldID], sizeof(value));
  return value;
}

void APMPBMessageSetDouble(NANOMessageBase& message, int32_t fieldID, double value) {
  MessageInfo* info = beginLogged(message, fieldID, Operation::kSetDouble, "APMPBMessageSetDouble");
  if (info == nullptr) return;
  APMPBSetDouble(measurement_messages::ArenaOf(info), &info->fields[fieldID], value);
}

namespace {

// Shared by the copying and borrowing getters; the view points into the record's own bytes and
// lasts only as long as they do.
std::optional<std::string_view> stringAt(const NANOMessageBase& message, int32_t fieldID,
                                         const char* function) {
  MessageInfo* info = beginLogged(message, fieldID, Operation::kGetString, function);
  if (info == nullptr) return std::nullopt;
  auto* record = static_cast<const ByteRecord*>(info->fields[fieldID]);
  // A present record with no byte buffer reads the same as an absent field.
  if (record == nullptr || record->bytes == nullptr) return std::nullopt;
  if (!APMPBIsValidUTF8(record->bytes, record->size)) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(record->bytes), record->size);
}

}  // namespace

std::optional<std::string> APMPBMessageGetString(const NANOMessageBase& message, int32_t fieldID) {
  std::optional<std::string_view> text = stringAt(message, fieldID, "APMPBMessageGetString");
  if (!text) return std::nullopt;
  // Copied so the result outlives the message; APMPBMessageBorrowString hands out the view itself.
  return std::string(*text);
}

std::optional<std::string_view> APMPBMessageBorrowString(const NANOMessageBase& message,
                                                         int32_t fieldID) {
  return stringAt(message, fieldID, "APMPBMessageBorrowString");
}

void APMPBAppendLengthDelimitedEntry(uint32_t fieldNumber, std::string_view bytes,
                                     std::string* out) {
  // The field number sits above the three low bits that carry the wire type. For example, field 3
  // becomes 24 ORed with the wire type.
  const uint64_t tag = (uint64_t{fieldNumber} << 3) | PB_WT_STRING;
  for (uint64_t value : {tag, static_cast<uint64_t>(bytes.size())}) {
    // Each value is written as a varint: seven bits per byte, low bits first, with the high bit
    // set on every byte but the last. For example, 300 gives 0xAC then 0x02.
    while (value >= 0x80) {
      out->push_back(static_cast<char>((value & 0x7F) | 0x80));
      value >>= 7;
    }
    out->push_back(static_cast<char>(value));
  }
  // The payload follows its length unchanged. `out` is only appended to and never cleared.
  out->append(bytes);
}

bool APMPBMessageArrayHasItemWithString(const NANOMessageBase& message, int32_t fieldID,
                                        int32_t itemFieldID, std::string_view value) {
  MessageInfo* info = beginLogged(message, fieldID, Operation::kGetArray, "APMPBMessageGetArray");
  if (info == nullptr) return false;
  const measurement_messages::FieldSchema& field = message.schema().fields[fieldID];
  auto* array = static_cast<const ArrayRecord*>(info->fields[fieldID]);
  // Only a repeated message field that has an item array can match.
  if (array == nullptr || array->items == nullptr || !(field.kind & KindMessage)) return false;
  const measurement_messages::MessageSchema& item = *field.message;
  // The kind must equal an optional string exactly; a string field carrying any other flag is
  // refused.
  if (itemFieldID < 0 || itemFieldID >= item.fieldCount ||
      item.fields[itemFieldID].kind != (KindString | KindOptional)) {
    return false;
  }
  for (uint32_t i = 0; i < array->count; ++i) {
    auto* record = static_cast<const MessageInfo*>(array->items[i]);
    // Null items and items without a field table are skipped instead of ending the search.
    if (record == nullptr || record->fields == nullptr) continue;
    auto* text = static_cast<const ByteRecord*>(record->fields[itemFieldID]);
    // Size and bytes are compared first, and UTF-8 is checked only for a match. An item whose
    // bytes equal `value` but are not UTF-8 does not count, and an empty `value` matches a
    // present, empty text.
    if (text != nullptr && text->bytes != nullptr && text->size == value.size() &&
        std::memcmp(text->bytes, value.data(), value.size()) == 0 &&
        APMPBIsValidUTF8(text->bytes, text->size)) {
      return true;
    }
  }
  return false;
}

void APMPBMessageSetString(NANOMessageBase& message, int32_t fieldID,
                           std::optional<std::string_view> value) {
  MessageInfo* info = beginLogged(message, fieldID, Operation::kSetString, "APMPBMessageSetString");
  if (info == nullptr) return;
  if (!value.has_value()) {
    message.deallocMessageFieldFn()(info, fieldID);
    return;
  }
  // A field left present without bytes would make every later encode of the message fail, so a
  // value that is not a string is refused before the field is touched.
  if (!APMPBIsValidUTF8(value->data(), value->size())) {
    APMPBLogSystem("<ERROR> String is not valid UTF-8. Message: %s, field ID: %d", info->messageID,
                   fieldID);
    return;
  }
  MessageArena* arena = measurement_messages::ArenaOf(info);
  void** slot = &info->fields[fieldID];
  // The record is created on first use. Arena memory comes back zeroed, so a new record has null
  // bytes and nothing is freed below.
  if (*slot == nullptr) *slot = arena->allocate(sizeof(ByteRecord));
  auto* record = static_cast<ByteRecord*>(*slot);
  // If the allocation fails, the slot stays as it was and the call returns silently.
  if (record == nullptr) return;
  // The old text is released before the new one is built into the same record.
  if (record->bytes != nullptr) APMPBStringFieldFree(arena, record);
  // The converter takes a std::string pointer, so the view is copied into one first.
  std::string copy(*value);
  APMPBStringRecordFromNSString(arena, &copy, record);
}

namespace measurement_messages {

// Shared by both runtimes' message setters.
void SetMessage(NANOMessageBase& message, int32_t fieldID, const NANOMessageBase& value,
                Policy policy, const char* function) {
  // The policy is the caller's, so each runtime decides how misuse is reported.
  MessageInfo* info = BeginFieldAccess(message, fieldID, Operation::kSetMessage, policy, function);
  if (info == nullptr) return;
  const FieldSchema& field = message.schema().fields[fieldID];
  // The design stores any message here; one of another type would later be encoded with the
  // wrong field table, so it is refused.
  if (value.messageInfo() == nullptr || field.message != &value.schema()) {
    APMPBLogSystem("<ERROR> Invalid message type. Field expects %s. Type: %s",
                   field.message != nullptr ? field.message->className : "(none)",
                   value.className());
    return;
  }
  // The old sub-message goes only after the type check passes: a refused value leaves it in place,
  // but a failed copy leaves the field absent.
  message.deallocMessageFieldFn()(info, fieldID);
  // The copy is made in the parent's arena; one that fails part way is released again.
  auto** slot = reinterpret_cast<MessageInfo**>(&info->fields[fieldID]);
  // A copy that fails with a partly built record frees it and clears the slot, so the field is
  // never left half-copied.
  if (!MessageCopyInto(value.schema(), ArenaOf(info), slot, value.messageInfo()) &&
      *slot != nullptr) {
    MessageFree(value.schema(), *slot);
    *slot = nullptr;
  }
}

}  // namespace measurement_messages

void APMPBMessageSetMessage(NANOMessageBase& message, int32_t fieldID,
                            const NANOMessageBase& value) {
  // The public setter always uses Policy::kLog.
  measurement_messages::SetMessage(message, fieldID, value, Policy::kLog, "APMPBMessageSetMessage");
}
