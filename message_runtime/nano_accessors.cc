/*
 * Implements the NANO accessors for integer, bytes and message fields, and the assertion handler
 * behind them. Each accessor starts with BeginFieldAccess under the assert policy, which hands
 * back the record only when the field may be used. When it gives null, a getter returns 0 or
 * nullopt and a setter changes nothing. Misuse goes through ReportFieldMisuse, which either logs
 * or calls the installed handler. The handler lives in one process-wide slot guarded by a mutex.
 */
#include "message_runtime/nano_accessors.h"

#include <cstdlib>
#include <cstring>

#include "absl/synchronization/mutex.h"

using measurement_messages::BeginFieldAccess;
using measurement_messages::Operation;
using measurement_messages::Policy;
using measurement_messages::ReadCell;

namespace {

// A null handler means the default one is used.
struct HandlerSlot {
  absl::Mutex mu;
  std::shared_ptr<const NANOAssertionHandler> handler ABSL_GUARDED_BY(mu);
};

HandlerSlot& handlerSlot() {
  // Allocated once and never destroyed, so the slot still exists for reports made while static
  // objects are being torn down.
  static HandlerSlot* slot = new HandlerSlot;
  return *slot;
}

void defaultAssertionHandler(std::string_view function, std::string_view sourceUnit,
                             std::string_view description) {
  APMPBLog(
      {APMPBLogChannel::kAssertion,
       0,
       0,
       absl::StrFormat("*** Assertion failure in %s, %s: %s", function, sourceUnit, description),
       {}});
#ifndef NDEBUG
  // Release builds only log and return, so the accessor goes on to give 0 or nullopt.
  std::abort();
#endif
}

MessageInfo* beginAsserted(const NANOMessageBase& message, int32_t fieldID, Operation operation,
                           const char* function) {
  return BeginFieldAccess(message, fieldID, operation, Policy::kAssert, function);
}

}  // namespace

NANOAssertionHandler NANOSetAssertionHandler(NANOAssertionHandler handler) {
  // An empty std::function is stored as null, which restores the default handler.
  auto next = handler ? std::make_shared<const NANOAssertionHandler>(std::move(handler)) : nullptr;
  HandlerSlot& slot = handlerSlot();
  absl::MutexLock lock(&slot.mu);
  auto previous = std::exchange(slot.handler, std::move(next));
  // While the default is in place this returns an empty function, so passing the result back
  // restores that state.
  return previous ? *previous : NANOAssertionHandler();
}

namespace measurement_messages {

void ReportFieldMisuse(Policy policy, const char* function, std::string text) {
  if (policy == Policy::kLog) {
    APMPBLog({APMPBLogChannel::kSystemLog, 0, 0, std::move(text), {}});
    return;
  }
  std::shared_ptr<const NANOAssertionHandler> handler;
  {
    HandlerSlot& slot = handlerSlot();
    absl::MutexLock lock(&slot.mu);
    // The shared_ptr is copied under the lock and the handler is called outside it. A handler that
    // calls NANOSetAssertionHandler therefore does not deadlock, and a replaced handler stays
    // alive until its call ends.
    handler = slot.handler;
  }
  if (handler) {
    (*handler)(function, "NANO", text);
  } else {
    defaultAssertionHandler(function, "NANO", text);
  }
}

}  // namespace measurement_messages

void NANOClearField(NANOMessageBase& message, int32_t fieldID) {
  // The message's own dealloc function makes a singular field absent and leaves a repeated one
  // with an empty record.
  MessageInfo* info = beginAsserted(message, fieldID, Operation::kClearField, "NANOClearField");
  if (info == nullptr) return;
  message.deallocMessageFieldFn()(info, fieldID);
}

int32_t NANOGetInt32(const NANOMessageBase& message, int32_t fieldID) {
  MessageInfo* info = beginAsserted(message, fieldID, Operation::kGetInt32, "NANOGetInt32");
  // An absent field (null slot) reads as 0.
  if (info == nullptr || info->fields[fieldID] == nullptr) return 0;
  // Keeps the low 32 bits and reads them as signed: -1 stored as 0xFFFFFFFF comes back as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(ReadCell(info->fields[fieldID])));
}

void NANOSetInt32(NANOMessageBase& message, int32_t fieldID, int32_t value) {
  MessageInfo* info = beginAsserted(message, fieldID, Operation::kSetInt32, "NANOSetInt32");
  if (info == nullptr) return;
  // The value is stored as its unsigned bit pattern, with the cell allocated in the record's own
  // arena.
  NANOSetUInt32(measurement_messages::ArenaOf(info), &info->fields[fieldID],
                static_cast<uint32_t>(value));
}

int64_t NANOGetInt64(const NANOMessageBase& message, int32_t fieldID) {
  MessageInfo* info = beginAsserted(message, fieldID, Operation::kGetInt64, "NANOGetInt64");
  if (info == nullptr || info->fields[fieldID] == nullptr) return 0;
  return static_cast<int64_t>(ReadCell(info->fields[fieldID]));
}

void NANOSetInt64(NANOMessageBase& message, int32_t fieldID, int64_t value) {
  MessageInfo* info = beginAsserted(message, fieldID, Operation::kSetInt64, "NANOSetInt64");
  if (info == nullptr) return;
  NANOSetUInt64(measurement_messages::ArenaOf(info), &info->fields[fieldID],
                static_cast<uint64_t>(value));
}

std::optional<std::string> NANOGetBytes(const NANOMessageBase& message, int32_t fieldID) {
  MessageInfo* info = beginAsserted(message, fieldID, Operation::kGetBytes, "NANOGetBytes");
  if (info == nullptr) return std::nullopt;
  // Only a singular bytes or string field holds a ByteRecord in its slot.
  if (!(info->kinds[fieldID] & (KindBytes | KindString)) || (info->kinds[fieldID] & KindRepeated)) {
    // The slot would hold something else than a byte record.
    measurement_messages::ReportFieldMisuse(
        Policy::kAssert, "NANOGetBytes",
        absl::StrFormat("<Nano/Failure> Field type isn't a scalar BYTES. Message: %s, field ID: %d",
                        info->messageID, fieldID));
    return std::nullopt;
  }
  auto* record = static_cast<const ByteRecord*>(info->fields[fieldID]);
  // A field that is absent, or whose record holds no bytes, gives nullopt, unlike a present empty
  // value, which gives an empty string.
  if (record == nullptr || record->bytes == nullptr) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(record->bytes), record->size);
}

void NANOSetBytes(NANOMessageBase& message, int32_t fieldID,
                  std::optional<std::string_view> value) {
  MessageInfo* info = beginAsserted(message, fieldID, Operation::kSetBytes, "NANOSetBytes");
  if (info == nullptr) return;
  if (!(info->kinds[fieldID] & (KindBytes | KindString)) || (info->kinds[fieldID] & KindRepeated)) {
    measurement_messages::ReportFieldMisuse(
        Policy::kAssert, "NANOSetBytes",
        absl::StrFormat("<Nano/Failure> Field type isn't a scalar BYTES. Message: %s, field ID: %d",
                        info->messageID, fieldID));
    return;
  }
  if (!value.has_value()) {
    NANOClearField(message, fieldID);
    return;
  }
  MessageArena* arena = measurement_messages::ArenaOf(info);
  void** slot = &info->fields[fieldID];
  // The first set allocates the ByteRecord in the record's arena. If that allocation fails, the
  // field is silently left absent.
  if (*slot == nullptr) *slot = arena->allocate(sizeof(ByteRecord));
  auto* record = static_cast<ByteRecord*>(*slot);
  if (record == nullptr) return;
  // The old bytes go back to the arena before the new ones are stored.
  if (record->bytes != nullptr) NANOStringFieldFree(arena, record);
  std::string copy(*value);
  NANOBytesRecordFromNSData(arena, &copy, record);
}

void NANOSetMessage(NANOMessageBase& message, int32_t fieldID, const NANOMessageBase& value) {
  measurement_messages::SetMessage(message, fieldID, value, Policy::kAssert, "NANOSetMessage");
}
