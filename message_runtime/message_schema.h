// The field tables of a message and the generic coder that works from them.
//
// Each message of a protocol has one MessageSchema, generated from its .proto by
// generate_schema.py: the message ID, the kind and tag of every field id, and where nanopb keeps
// each field in the message's generated struct. The functions below are the message family that
// every message class relies on (init, decode, encode, copy, release a field, free), written once
// over the schema instead of once per message:
//
// - Strings, bytes and repeated fields are nanopb callback fields; scalars and single sub-messages
//   are static fields with a presence flag, a single sub-message embedding its struct.
// - Decode walks the keys first (checking wire types, counting fields against the caller's
//   limits and the items of every repeated field), allocates the item arrays at their exact size,
//   and runs nanopb over the bytes once to fill them. Each repeated sub-message item is decoded on
//   its own by its type's full Decode, so nesting is bounded by kMaxMessageNestingDepth.
// - Encode writes the wire format straight from the record, in ascending tag order, the bytes
//   nanopb would write for the same message: one pass sizes the message and remembers every
//   sub-message's size, the second writes into a buffer of exactly that size. Time is linear in the
//   message's size at any nesting depth.
//
// Failures print one "<ERROR>" line through the message log (message_log.h) and return 0 / false
// (Encode: -1). Used by the message classes (nano_message.h) and the generated schema files.
#ifndef MESSAGE_RUNTIME_MESSAGE_SCHEMA_H_
#define MESSAGE_RUNTIME_MESSAGE_SCHEMA_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "message_runtime/message_runtime.h"

namespace measurement_messages {

struct MessageSchema;

struct FieldSchema {
  uint32_t tag;
  int32_t kind;
  const char* name;
  const MessageSchema* message;  // the sub-message or item type of a message field
  size_t dataOffset;             // the value, embedded struct or pb_callback_t in the nanopb struct
  int32_t hasOffset;             // the presence flag of a static field; -1 for callback fields
  size_t dataSize;               // size of a static scalar value; 0 otherwise
  bool unsignedEnum;             // an enum without negative values (written unsigned, like uint32)
};

struct MessageSchema {
  const char* messageID;  // "Event"
  const char* className;  // "APMPBEvent"
  int32_t fieldCount;
  const int32_t* kinds;
  const FieldSchema* fields;
  const int32_t* idsByTag;  // field ids in ascending tag order
  const pb_msgdesc_t* descriptor;
  size_t structSize;
  bool hasArrays;  // it, or a message in one of its single sub-message fields, has a repeated field
  // The per-message entry points handed out by the message classes.
  InitMessageInfoFn init;
  DeallocMessageFieldFn deallocField;
  CopyMessageInfoFn copy;
  bool (*free)(MessageInfo* info);
};

// Deeper nesting of repeated sub-messages (an event parameter holding parameters, a program node
// holding nodes) fails the decode instead of exhausting the stack.
inline constexpr int kMaxMessageNestingDepth = 100;

// What one decode may build, named by whoever hands the bytes in. Every field the bytes hold counts
// against `maxFields`: each key on the wire, at every depth, and each value of a packed run, by
// what it costs the decoder. A field the message defines counts one; a field it does not define
// counts kDecodeFieldsPerUnknownField (the decoder looks for it among the message's fields and
// skips it: several times a known one's work); an item of a repeated message field counts
// kDecodeFieldsPerItem, as the record it becomes costs what about that many fields do (an empty
// item is the costliest field to send). The decoder walks every byte of a key, a length
// or a number one at a time, so those bytes are held too: kMaxWireBytesPerField for each field of
// the limit, over the whole decode (a short field takes 2 bytes of it; one of a 5-byte key and a
// 10-byte number, 15). The bytes of every string and bytes field count against `maxTextBytes`,
// and so do the bytes of every length-delimited field the message does not define (skipped, not
// copied, but brought all the same). A key or a length longer than 5 bytes, and a varint longer
// than 10 (a value, a skipped field, an item of a packed run), fail where they are met, so every
// byte walked belongs to a counted field or text. A message's fields are counted before any of its
// records are made, and a decode that meets one field or byte more than its limit fails there; so
// the records, the copied texts and the time a decode spends are all bounded by the caller's
// limits, whatever the bytes. Nesting of repeated sub-messages past `maxDepth` fails as well. There
// is no default for `maxFields` or `maxTextBytes`: a limit left out is zero, never "no limit".
inline constexpr size_t kDecodeFieldsPerItem = 5;
inline constexpr size_t kDecodeFieldsPerUnknownField = 4;
struct DecodeLimits {
  size_t maxFields = 0;
  size_t maxTextBytes = 0;
  int maxDepth = kMaxMessageNestingDepth;
};

// The bytes of keys, lengths and numbers a decode takes for each field of its limit, and so the
// most bytes a message read within `limits` can take on the wire: those, and the texts. Bytes past
// this cannot be read within the limits, so a request may cap its reply there.
inline constexpr size_t kMaxWireBytesPerField = 4;
constexpr size_t MaxEncodedBytes(const DecodeLimits& limits) {
  if (limits.maxFields > (SIZE_MAX - limits.maxTextBytes) / kMaxWireBytesPerField) return SIZE_MAX;
  return limits.maxFields * kMaxWireBytesPerField + limits.maxTextBytes;
}

// For bytes this library encoded itself and kept (its database, its own encodings): the limits
// their writer applied hold. Never for bytes that came from the network.
inline constexpr DecodeLimits kDecodeLimitsForOwnBytes{.maxFields = SIZE_MAX,
                                                       .maxTextBytes = SIZE_MAX};

inline bool IsRepeatedKind(int32_t kind) { return (kind & KindRepeated) != 0; }

// Records and their arena (message_arena.h). Every record is allocated by AllocateRecord, which
// keeps the arena's address in front of it: that is how Init, Copy, DeallocField and Free, given
// only a record, allocate and release in the right arena.
MessageInfo* AllocateRecord(MessageArena* arena);  // zeroed; null when memory runs out
MessageArena* ArenaOf(const MessageInfo* info);

// Fills a zeroed record from AllocateRecord: message ID, kinds, zeroed slots, an empty
// ArrayRecord per repeated field, all in the record's arena.
bool MessageInit(const MessageSchema& schema, MessageInfo* info);
// A new, initialised top record with a new arena of its own (a message object's record); freeing
// it frees the arena. Null when memory runs out.
MessageInfo* MessageNew(const MessageSchema& schema);
// A new, initialised record in `arena`, to be held by a field of a record of that arena.
MessageInfo* MessageNewIn(const MessageSchema& schema, MessageArena* arena);
// Allocates each repeated field's item array at its counted size and resets its cursor, then does
// the same in single sub-message fields.
bool MessageAllocateArrays(const MessageSchema& schema, MessageInfo* info);
// Decodes into a freshly initialised record, within `limits`. On failure the record is partly
// filled; its owner frees it, and *pastLimits (when given) tells whether one of the limits (a
// field, a text byte, a key or number byte, a level) refused the bytes, rather than bytes that do
// not make the message.
bool MessageDecode(const MessageSchema& schema, const uint8_t* bytes, size_t length,
                   MessageInfo* info, const DecodeLimits& limits, bool* pastLimits = nullptr);
// The one encoder of the runtime: sizes the message once (each sub-message's size is computed
// once and remembered), allocates exactly that many bytes and writes them. Returns the byte count
// with a new malloc'd buffer in *buffer (the caller frees it), or -1 with *buffer null. A record
// that cannot be encoded (a present string without bytes, a missing item, a message over 2 GB)
// fails.
int32_t MessageEncode(const MessageSchema& schema, const MessageInfo* info, uint8_t** buffer);
// The same encoding into *out; false, with *out untouched, when it fails.
bool MessageEncodeToString(const MessageSchema& schema, const MessageInfo* info, std::string* out);
// Frees what *destination holds, then stores a deep copy of `source` there: in the same arena when
// the old record was held inside a message, else as a new top record.
bool MessageCopy(const MessageSchema& schema, MessageInfo** destination, const MessageInfo* source);
// A deep copy of `source` as a new top record in *destination (freeing what it held), without the
// field `skippedFieldID`: absent in the copy, or empty when repeated.
bool MessageCopyWithout(const MessageSchema& schema, MessageInfo** destination,
                        const MessageInfo* source, int32_t skippedFieldID);
// Frees what *destination holds, then stores a deep copy of `source` there, made in `arena` (to be
// held by a field of a record of that arena), or as a new top record when `arena` is null.
bool MessageCopyInto(const MessageSchema& schema, MessageArena* arena, MessageInfo** destination,
                     const MessageInfo* source);
// Empties one field: a singular field becomes absent, a repeated field keeps an empty record.
bool MessageDeallocField(const MessageSchema& schema, MessageInfo* info, int32_t fieldID);
// Frees the record and everything it owns: a top record with its whole arena, a record held in a
// message by giving its blocks back to the arena.
bool MessageFree(const MessageSchema& schema, MessageInfo* info);
// Field-by-field comparison of two records of the same message.
bool MessageEqual(const MessageSchema& schema, const MessageInfo* a, const MessageInfo* b);

}  // namespace measurement_messages

#endif  // MESSAGE_RUNTIME_MESSAGE_SCHEMA_H_
