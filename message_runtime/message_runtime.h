// The in-memory form of a wire message and the low-level helpers around it.
//
// Every message of the measurement protocol (and of the membership protocol) lives in memory as a
// MessageInfo record: one pointer-sized slot per field id, the message's kind table and its message
// ID. A null slot is an absent field. What a present slot points to depends on the field's kind:
//   bool, enum, int32, uint32   an 8-byte cell, the value in the low 32 bits, the high half zero
//   int64, uint64, double       an 8-byte cell
//   float                       a 4-byte cell
//   string, bytes               a ByteRecord
//   single sub-message          the sub-message's own MessageInfo
//   repeated (any type)         an ArrayRecord, created with the record and never null
// A record owns everything reachable from it. All of it is taken from the MessageArena of the
// message object that owns the top record (message_arena.h): the helpers below that create or
// release anything take that arena first. A record is allocated with its arena's address just in
// front of it (AllocateRecord in message_schema.h), so whoever holds a record can find its arena.
//
// The helpers come in two names: APMPB* for the measurement messages and NANO* for the membership
// messages. They behave the same and print the same texts; the two sets exist because the two kinds
// of message code never call each other's helpers.
#ifndef MESSAGE_RUNTIME_MESSAGE_RUNTIME_H_
#define MESSAGE_RUNTIME_MESSAGE_RUNTIME_H_

#include <pb.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "message_runtime/message_arena.h"

struct MessageInfo {
  void** fields;          // one slot per field id
  const int32_t* kinds;   // the message's kind table (static)
  const char* messageID;  // the message name without its class prefix (static)
};
using APMPBMessageInfo = MessageInfo;

// Same layout as ArrayRecord; the cursor of a byte record is always 0.
struct ByteRecord {
  uint32_t cursor;
  uint32_t size;
  uint8_t* bytes;
};

struct ArrayRecord {
  uint32_t cursor;  // next item to fill while decoding; 0 at all other times
  uint32_t count;
  void** items;  // count item pointers, or null while the field is empty
};

// Kind bits: exactly one type bit and one cardinality bit per field.
enum APMPBFieldKind : int32_t {
  KindOptional = 0x02,
  KindRepeated = 0x08,
  KindBool = 0x20,
  KindEnum = 0x40,
  KindInt32 = 0x80,
  KindUInt32 = 0x100,
  KindInt64 = 0x200,
  KindUInt64 = 0x400,
  KindFloat = 0x800,
  KindDouble = 0x1000,
  KindString = 0x2000,
  KindMessage = 0x4000,
  KindBytes = 0x8000,
};

using InitMessageInfoFn = bool (*)(MessageInfo* info);
using DeallocMessageFieldFn = bool (*)(MessageInfo* info, int32_t fieldID);
using CopyMessageInfoFn = bool (*)(MessageInfo** destination, const MessageInfo* source);

// The longest string or bytes field that decoding accepts.
inline constexpr size_t kAPMPBMaxStringFieldSize = 1048576;

// Sizes of what the helpers allocate, for giving it back to the arena. The bytes of a string or
// bytes field always carry one zero byte after them.
inline constexpr size_t kAPMPBCellSize = 8;
inline constexpr size_t kAPMPBFloatCellSize = 4;
inline size_t APMPBStringAllocationSize(uint32_t size) { return size_t{size} + 1; }

// ---- Cells and records, allocated in `arena`. A null slot address prints an "<ERROR>" line and
// does nothing. ----
void APMPBSetBool(MessageArena* arena, void** slot, bool value);
void APMPBSetUInt32(MessageArena* arena, void** slot, uint32_t value);
void APMPBSetUInt64(MessageArena* arena, void** slot, uint64_t value);
void APMPBSetFloat(MessageArena* arena, void** slot, float value);
void APMPBSetDouble(MessageArena* arena, void** slot, double value);
// Copies `length` bytes into a new or reused ByteRecord, with one zero byte after them.
void APMPBSetString(MessageArena* arena, void** slot, const void* bytes, size_t length);
// Gives the record's bytes back and zeroes it; the record itself stays.
void APMPBStringFieldFree(MessageArena* arena, ByteRecord* record);
// Gives the item array (not the items) back and zeroes the record.
void APMPBArrayInit(MessageArena* arena, ArrayRecord* record);
// Fill an empty record from a string (null: nothing to do, success). The string conversion fails,
// leaving the record untouched, when the bytes are not valid UTF-8.
bool APMPBStringRecordFromNSString(MessageArena* arena, const std::string* value,
                                   ByteRecord* record);
bool APMPBBytesRecordFromNSData(MessageArena* arena, const std::string* value, ByteRecord* record);

// ---- nanopb callbacks ----
// What a decoding callback is handed: where the value goes and the arena of the record that
// holds the field.
struct APMPBFieldBinding {
  MessageArena* arena;
  void* target;  // the field's slot address (single string), or its ArrayRecord (repeated)
};
// Argument: a binding to the address of the field's slot (a singular string or bytes field).
bool APMPBDecodeStringCallback(pb_istream_t* stream, const pb_field_t* field, void** arg);
// Argument: a binding to the field's ArrayRecord, its items already allocated at the count the
// decode found before: each call fills the next item, and fails past the count.
bool APMPBDecodeRepeatedStringCallback(pb_istream_t* stream, const pb_field_t* field, void** arg);
bool APMPBDecodeRepeatedVarintCallback(pb_istream_t* stream, const pb_field_t* field, void** arg);
// Argument: the field's ByteRecord.
bool APMPBEncodeStringCallback(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
// Argument: the field's ArrayRecord. Integers are written unpacked, one tag per item.
bool APMPBEncodeRepeatedStringCallback(pb_ostream_t* stream, const pb_field_t* field,
                                       void* const* arg);
bool APMPBEncodeRepeatedVarintCallback(pb_ostream_t* stream, const pb_field_t* field,
                                       void* const* arg);

// Encodes a filled nanopb struct into a new malloc'd buffer of exactly the encoded size, stored
// through `buffer` (the caller frees it). Returns the byte count, or -1 with *buffer null.
int32_t APMPBEncodeMessageToData(const pb_msgdesc_t* fields, const void* source, uint8_t** buffer);

// ---- The membership runtime's names for the same helpers. ----
void NANOSetBool(MessageArena* arena, void** slot, bool value);
void NANOSetUInt32(MessageArena* arena, void** slot, uint32_t value);
void NANOSetUInt64(MessageArena* arena, void** slot, uint64_t value);
void NANOSetFloat(MessageArena* arena, void** slot, float value);
void NANOSetDouble(MessageArena* arena, void** slot, double value);
void NANOSetString(MessageArena* arena, void** slot, const void* bytes, size_t length);
void NANOArrayInit(MessageArena* arena, ArrayRecord* record);
void NANOStringFieldFree(MessageArena* arena, ByteRecord* record);
bool NANOStringRecordFromNSString(MessageArena* arena, const std::string* value,
                                  ByteRecord* record);
bool NANOBytesRecordFromNSData(MessageArena* arena, const std::string* value, ByteRecord* record);
bool NANODecodeStringCallback(pb_istream_t* stream, const pb_field_t* field, void** arg);
bool NANODecodeRepeatedStringCallback(pb_istream_t* stream, const pb_field_t* field, void** arg);
bool NANOEncodeStringCallback(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);
bool NANOEncodeRepeatedStringCallback(pb_ostream_t* stream, const pb_field_t* field,
                                      void* const* arg);
int32_t NANOEncodeMessageToData(const pb_msgdesc_t* fields, const void* source, uint8_t** buffer);

// ---- Small shared helpers ----
// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool APMPBIsValidUTF8(const void* bytes, size_t length);

#endif  // MESSAGE_RUNTIME_MESSAGE_RUNTIME_H_
