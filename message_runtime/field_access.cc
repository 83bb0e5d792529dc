/*
 * Checks that run at the start of the by-id field accessors: the message must hold a record, the
 * field id must be in range, and the field's kind must suit the operation. It also holds the
 * wrong-kind texts for array elements and helpers that read sub-message and repeated-message
 * records in place or hand a message's record to another arena. SubMessageRecord and
 * MessageItemRecords read the field table only after BeginFieldAccess returns a record. An
 * uninitialized message is logged directly; a bad id or kind goes through ReportFieldMisuse under
 * the caller's policy.
 */
#include "message_runtime/field_access.h"

#include "message_runtime/nano_accessors.h"

namespace measurement_messages {
namespace {

// Names the operation in the uninitialized-message log. Since the switch covers every enumerator,
// "?" appears only for a value outside the enum.
const char* shortName(Operation operation) {
  switch (operation) {
    case Operation::kHasField:
      return "HasField";
    case Operation::kClearField:
      return "ClearField";
    case Operation::kGetBool:
      return "GetBool";
    case Operation::kSetBool:
      return "SetBool";
    case Operation::kGetInt32:
      return "GetInt32";
    case Operation::kSetInt32:
      return "SetInt32";
    case Operation::kGetInt64:
      return "GetInt64";
    case Operation::kSetInt64:
      return "SetInt64";
    case Operation::kGetDouble:
      return "GetDouble";
    case Operation::kSetDouble:
      return "SetDouble";
    case Operation::kGetString:
      return "GetString";
    case Operation::kSetString:
      return "SetString";
    case Operation::kGetMessage:
      return "GetMessage";
    case Operation::kSetMessage:
      return "SetMessage";
    case Operation::kGetArray:
      return "GetArray";
    case Operation::kSetArray:
      return "SetArray";
    case Operation::kGetBytes:
      return "GetBytes";
    case Operation::kSetBytes:
      return "SetBytes";
  }
  return "?";
}

// The kinds an operation accepts, and the word its wrong-kind text uses; no test when null.
struct KindTest {
  int32_t accepted;
  bool repeated;
  const char* word;
};

KindTest kindTest(Operation operation) {
  switch (operation) {
    case Operation::kGetBool:
    case Operation::kSetBool:
      return {KindBool, false, "BOOL"};
    case Operation::kGetInt32:
    case Operation::kSetInt32:
      // The Int32 operations also serve enum and unsigned 32-bit fields.
      return {KindEnum | KindInt32 | KindUInt32, false, "INT32"};
    case Operation::kGetInt64:
    case Operation::kSetInt64:
      return {KindInt64 | KindUInt64, false, "INT64"};
    case Operation::kGetDouble:
    case Operation::kSetDouble:
      return {KindDouble, false, "DOUBLE"};
    case Operation::kGetString:
    case Operation::kSetString:
      return {KindString, false, "STRING"};
    case Operation::kGetMessage:
    case Operation::kSetMessage:
      return {KindMessage, false, "MESSAGE"};
    case Operation::kGetArray:
    case Operation::kSetArray:
      // For array operations only the repeated bit counts, so a repeated field of any element kind
      // passes.
      return {0, true, "REPEATED"};
    case Operation::kHasField:
    // Has, Clear and the bytes operations are checked only for a record and for the id range.
    case Operation::kClearField:
    case Operation::kGetBytes:
    case Operation::kSetBytes:
      break;
  }
  return {0, false, nullptr};
}

}  // namespace

MessageInfo* BeginFieldAccess(const NANOMessageBase& message, int32_t fieldID, Operation operation,
                              Policy policy, const char* function) {
  MessageInfo* info = message.messageInfo();
  if (info == nullptr || info->fields == nullptr) {
    // HasField gets its own wording, which names the message instead of the operation.
    if (operation == Operation::kHasField) {
      APMPBLogSystem(
          "ProtocolBuffer message hasn't been initialized. HasField operation can't be performed. "
          "Message name %s",
          message.messageID());
    } else {
      APMPBLogSystem("ProtocolBuffer message hasn't been initialized. %s can't be performed",
                     shortName(operation));
    }
    return nullptr;
  }
  // The design leaves ids outside the message unchecked; here they never index the tables.
  if (fieldID < 0 || fieldID >= message.schema().fieldCount) {
    ReportFieldMisuse(policy, function,
                      absl::StrFormat("<Nano/Failure> Field ID is out of range. Message: %s, "
                                      "field ID: %d",
                                      info->messageID, fieldID));
    return nullptr;
  }
  KindTest test = kindTest(operation);
  if (test.word == nullptr) return info;
  int32_t kind = info->kinds[fieldID];
  bool repeated = (kind & KindRepeated) != 0;
  // For example, GetInt32 on a repeated int32 field fails the `!repeated` test and logs "isn't a
  // scalar INT32", while GetArray on a plain field logs "isn't REPEATED".
  bool fits = test.repeated ? repeated : (!repeated && (kind & test.accepted) != 0);
  if (fits) return info;
  std::string text =
      test.repeated
          ? absl::StrFormat("<Nano/Failure> Field type isn't REPEATED. Message: %s, field ID: %d",
                            info->messageID, fieldID)
          : absl::StrFormat(
                "<Nano/Failure> Field type isn't a scalar %s. Message: %s, field ID: %d", test.word,
                info->messageID, fieldID);
  ReportFieldMisuse(policy, function, std::move(text));
  return nullptr;
}

void LogInvalidObjectType(int32_t kind, const char* elementClass) {
  const char* text = nullptr;
  // The first matching bit decides the text, in this order. A kind with no known bit logs the
  // unknown-type text in its place and returns.
  if (kind & KindBool) {
    text = "Boolean fields expect NSNumber";
  } else if (kind & (KindInt32 | KindUInt32)) {
    text = "Int32 fields expect NSNumber";
  } else if (kind & (KindInt64 | KindUInt64)) {
    text = "Int64 fields expect NSNumber";
  } else if (kind & KindFloat) {
    text = "Float fields expect NSNumber";
  } else if (kind & KindDouble) {
    text = "Double fields expect NSNumber";
  } else if (kind & KindEnum) {
    text = "Enum fields expect NSNumber";
  } else if (kind & KindString) {
    text = "String fields expect NSString";
  } else if (kind & KindBytes) {
    text = "Bytes fields expect NSData";
  } else if (kind & KindMessage) {
    text = "Message fields expect NANOMessageBase";
  } else {
    APMPBLogSystem("<ERROR> Unable to convert ObjC object to byte data. Unknown type. %d", kind);
    return;
  }
  APMPBLogSystem("<ERROR> Invalid object type. %s. Type: %s", text, elementClass);
}

bool MoveMessageInto(MessageArena* arena, NANOMessageBase& element, void** slot) {
  // Below this much memory a message is copied: an arena of its own would cost more.
  constexpr size_t kAdoptFrom = 4096;
  MessageInfo* record = element.messageInfo();
  if (record == nullptr) return false;
  MessageArena* own = ArenaOf(record);
  // The record is adopted only when it is the root of its own arena, so that arena holds nothing
  // else, when that arena is at least 4096 bytes, and when the target arena accepts it; the slot
  // then takes the released record.
  if (own->root() == record && own->footprint() >= kAdoptFrom && arena->adopt(own)) {
    *slot = element.releaseMessageInfo();
    return true;
  }
  // Otherwise the record is copied into `arena`, and the element's record is freed whether or not
  // the copy succeeded, so the element never keeps a record.
  const bool copied =
      MessageCopyInto(element.schema(), arena, reinterpret_cast<MessageInfo**>(slot), record);
  element.schema().free(element.releaseMessageInfo());  // the element goes, as when it moves
  return copied;
}

const MessageInfo* SubMessageRecord(const NANOMessageBase& message, int32_t fieldID, Policy policy,
                                    const char* function) {
  // Uses the GetMessage kind check, so a repeated or non-message field gives null.
  MessageInfo* info = BeginFieldAccess(message, fieldID, Operation::kGetMessage, policy, function);
  if (info == nullptr) return nullptr;
  return static_cast<const MessageInfo*>(info->fields[fieldID]);
}

std::span<void* const> MessageItemRecords(const NANOMessageBase& message, int32_t fieldID,
                                          Policy policy, const char* function) {
  MessageInfo* info = BeginFieldAccess(message, fieldID, Operation::kGetArray, policy, function);
  // Besides being repeated, the field must hold messages; a non-message kind, an unallocated array
  // or a missing item list gives an empty span.
  if (info == nullptr || !(info->kinds[fieldID] & KindMessage)) return {};
  auto* array = static_cast<const ArrayRecord*>(info->fields[fieldID]);
  if (array == nullptr || array->items == nullptr) return {};
  // The span views the record's own item array; nothing is copied.
  return std::span<void* const>(array->items, array->count);
}

}  // namespace measurement_messages
