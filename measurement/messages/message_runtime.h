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
// A record owns everything reachable from it. All memory is malloc'd so that the generic coder
// (message_schema.h) and nanopb's callbacks can hand pointers around without ownership wrappers.
//
// The helpers come in two names: APMPB* for the measurement messages and NANO* for the membership
// messages. They behave the same and print the same texts; the two sets exist because the two kinds
// of message code never call each other's helpers.
#ifndef MEASUREMENT_MESSAGES_MESSAGE_RUNTIME_H_
#define MEASUREMENT_MESSAGES_MESSAGE_RUNTIME_H_

#include <pb.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <cstddef>
#include <cstdint>
#include <string>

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
  uint32_t cursor;  // next item to fill during the second decoding pass; 0 at all other times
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

// ---- Cells and records. A null slot address prints an "<ERROR>" line and does nothing. ----
void APMPBSetBool(void** slot, bool value);
void APMPBSetUInt32(void** slot, uint32_t value);
void APMPBSetUInt64(void** slot, uint64_t value);
void APMPBSetFloat(void** slot, float value);
void APMPBSetDouble(void** slot, double value);
// Copies `length` bytes into a new or reused ByteRecord, with one zero byte after them.
void APMPBSetString(void** slot, const void* bytes, size_t length);
// Frees the record's bytes and zeroes it; the record itself stays.
void APMPBStringFieldFree(ByteRecord* record);
// Frees the item array (not the items) and zeroes the record.
void APMPBArrayInit(ArrayRecord* record);
// Fill an empty record from a string (null: nothing to do, success). The string conversion fails,
// leaving the record untouched, when the bytes are not valid UTF-8.
bool APMPBStringRecordFromNSString(const std::string* value, ByteRecord* record);
bool APMPBBytesRecordFromNSData(const std::string* value, ByteRecord* record);

// ---- nanopb callbacks ----
// Argument: the address of the field's slot (a singular string or bytes field).
bool APMPBDecodeStringCallback(pb_istream_t* stream, const pb_field_t* field, void** arg);
// Argument: the field's ArrayRecord. Each counts items in the first pass and fills them in the
// second.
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
void NANOSetBool(void** slot, bool value);
void NANOSetUInt32(void** slot, uint32_t value);
void NANOSetUInt64(void** slot, uint64_t value);
void NANOSetFloat(void** slot, float value);
void NANOSetDouble(void** slot, double value);
void NANOSetString(void** slot, const void* bytes, size_t length);
void NANOArrayInit(ArrayRecord* record);
void NANOStringFieldFree(ByteRecord* record);
bool NANOStringRecordFromNSString(const std::string* value, ByteRecord* record);
bool NANOBytesRecordFromNSData(const std::string* value, ByteRecord* record);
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

#endif  // MEASUREMENT_MESSAGES_MESSAGE_RUNTIME_H_
