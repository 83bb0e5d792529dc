#include "message_runtime/message_schema.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "message_runtime/message_log.h"
#include "message_runtime/wire_reader.h"

namespace measurement_messages {
namespace {

// What is left of a decode's limits, shared by every message of one decode.
struct DecodeBudget {
  size_t fieldsLeft;
  size_t textBytesLeft;
  int maxDepth;
  // The bytes of keys, lengths and numbers (everything but texts): kMaxWireBytesPerField for each
  // field of the limit.
  size_t wireBytesLeft;
  // A limit (fields, texts, key and number bytes, nesting) is what refused the bytes.
  bool pastLimits = false;
};

// What a decoding callback is handed. String and repeated scalar fields use only `field` (the
// runtime's callbacks take it as their APMPBFieldBinding); a repeated sub-message field also needs
// its item type, the nesting depth and the decode's budget.
struct ItemBinding {
  APMPBFieldBinding field;  // the record's arena and the field's slot address or ArrayRecord
  const MessageSchema* item;
  int depth;  // nesting depth of the message that holds the field
  DecodeBudget* budget;
};

ArrayRecord* arrayOf(const ItemBinding* binding) {
  return static_cast<ArrayRecord*>(binding->field.target);
}

// Bindings live as long as one decode of one message; their addresses go into nanopb
// callback arguments, so they never move.
class BindingPool {
 public:
  ItemBinding* add(ItemBinding binding) {
    if (used_ < kInline) {
      inline_[used_] = binding;
      return &inline_[used_++];
    }
    more_.push_back(binding);
    return &more_.back();
  }

 private:
  static constexpr size_t kInline = 8;
  ItemBinding inline_[kInline];
  size_t used_ = 0;
  std::list<ItemBinding> more_;
};

// A zeroed nanopb struct: on the stack when small, on the heap otherwise.
class StructBuffer {
 public:
  explicit StructBuffer(size_t size) {
    if (size <= sizeof(inline_)) {
      data_ = inline_;
      std::memset(inline_, 0, size);
    } else {
      heap_.reset(new (std::nothrow) uint64_t[(size + 7) / 8]());
      data_ = heap_.get();
    }
  }
  void* data() const { return data_; }

 private:
  alignas(16) uint64_t inline_[64];
  std::unique_ptr<uint64_t[]> heap_;
  void* data_;
};

char* at(void* base, size_t offset) { return static_cast<char*>(base) + offset; }
const char* at(const void* base, size_t offset) { return static_cast<const char*>(base) + offset; }

pb_callback_t* callbackAt(void* nanopbStruct, const FieldSchema& field) {
  return reinterpret_cast<pb_callback_t*>(at(nanopbStruct, field.dataOffset));
}

const char* errorText(const pb_istream_t* stream) {
  const char* text = PB_GET_ERROR(stream);
  return text != nullptr && std::strcmp(text, "(none)") != 0 ? text : "(none)";
}

uint64_t readCell64(const void* cell) {
  uint64_t value;
  std::memcpy(&value, cell, sizeof(value));
  return value;
}

size_t cellSize(int32_t kind) { return (kind & KindFloat) ? kAPMPBFloatCellSize : kAPMPBCellSize; }

// Gives one item of a repeated field, or the value of a singular field, back to the arena.
void releaseValue(MessageArena* arena, const FieldSchema& field, void* value) {
  if (value == nullptr) return;
  if (field.kind & KindMessage) {
    MessageFree(*field.message, static_cast<MessageInfo*>(value));
  } else if (field.kind & (KindString | KindBytes)) {
    APMPBStringFieldFree(arena, static_cast<ByteRecord*>(value));
    arena->release(value, sizeof(ByteRecord));
  } else {
    arena->release(value, cellSize(field.kind));
  }
}

size_t slotArraySize(const MessageSchema& schema) {
  return static_cast<size_t>(schema.fieldCount > 0 ? schema.fieldCount : 1) * sizeof(void*);
}

// A record block: the arena's address, then the MessageInfo.
struct RecordBlock {
  MessageArena* arena;
  MessageInfo info;
};

bool decodeAt(const MessageSchema& schema, const uint8_t* bytes, size_t length, MessageInfo* info,
              int depth, DecodeBudget& budget);

// Whether the stream reads straight from memory (its state is the read position).
bool isBufferStream(const pb_istream_t* stream) {
  static const auto bufferRead = [] {
    static const uint8_t byte = 0;
    return pb_istream_from_buffer(&byte, 1).callback;
  }();
  return stream->callback == bufferRead;
}

// nanopb callback of a repeated sub-message field: decodes each item on its own, into the array
// the walk counted.
bool decodeRepeatedItem(pb_istream_t* stream, const pb_field_t* /*field*/, void** arg) {
  auto* binding = arg != nullptr ? static_cast<ItemBinding*>(*arg) : nullptr;
  if (binding == nullptr || binding->field.target == nullptr) {
    APMPBPrint("<ERROR> %s decoder failed: Invalid arg parameter\n",
               binding != nullptr ? binding->item->messageID : "(unknown)");
    return false;
  }
  ArrayRecord* array = arrayOf(binding);
  const MessageSchema& item = *binding->item;
  if (array->cursor >= array->count) return false;  // the walk counted what nanopb reads
  size_t length = stream->bytes_left;
  // The item is decoded by its own Decode over its own bytes. Over a buffer (always, here) those
  // bytes are read where they are; any other stream is copied out first.
  const uint8_t* itemBytes = nullptr;
  std::unique_ptr<uint8_t, decltype(&std::free)> buffer(nullptr, &std::free);
  if (isBufferStream(stream)) {
    itemBytes = static_cast<const uint8_t*>(stream->state);
  } else {
    buffer.reset(static_cast<uint8_t*>(std::malloc(length > 0 ? length : 1)));
    if (buffer == nullptr || !pb_read(stream, buffer.get(), length)) {
      APMPBPrint("<ERROR> %s decoder failed: Unable to extract buffer from stream\n",
                 item.messageID);
      return false;
    }
    itemBytes = buffer.get();
  }
  MessageInfo* info = AllocateRecord(binding->field.arena);
  if (info == nullptr) return false;
  array->items[array->cursor] = info;
  if (!MessageInit(item, info)) {
    MessageFree(item, info);
    array->items[array->cursor] = nullptr;
    APMPBPrint("<ERROR> %s decoder failed: Unable to initialize MessageInfo\n", item.messageID);
    return false;
  }
  if (!decodeAt(item, itemBytes, length, info, binding->depth + 1, *binding->budget)) {
    APMPBPrint("<ERROR> %s decoder failed: Unable to decode repeated %s\n", item.messageID,
               item.messageID);
    return false;
  }
  if (buffer == nullptr && !pb_read(stream, nullptr, length)) {
    APMPBPrint("<ERROR> %s decoder failed: Unable to extract buffer from stream\n", item.messageID);
    return false;
  }
  ++array->cursor;
  return true;
}

// Points every callback field of the struct at its slot or record, in the single sub-message
// fields the walk met too (it made their records); a field the walk did not meet is not on the
// wire, and nanopb calls none of its callbacks.
bool setDecoders(const MessageSchema& schema, MessageInfo* info, void* nanopbStruct,
                 BindingPool& pool, int depth, DecodeBudget& budget) {
  if (info == nullptr || nanopbStruct == nullptr) return false;
  MessageArena* arena = ArenaOf(info);
  for (int32_t id = 0; id < schema.fieldCount; ++id) {
    const FieldSchema& field = schema.fields[id];
    if (IsRepeatedKind(field.kind)) {
      auto* array = static_cast<ArrayRecord*>(info->fields[id]);
      pb_callback_t* callback = callbackAt(nanopbStruct, field);
      ItemBinding* binding = pool.add({{arena, array}, field.message, depth, &budget});
      if (field.kind & KindMessage) {
        callback->funcs.decode = &decodeRepeatedItem;
      } else if (field.kind & (KindString | KindBytes)) {
        callback->funcs.decode = &APMPBDecodeRepeatedStringCallback;
      } else {
        callback->funcs.decode = &APMPBDecodeRepeatedVarintCallback;
      }
      callback->arg = binding;
    } else if (field.kind & (KindString | KindBytes)) {
      pb_callback_t* callback = callbackAt(nanopbStruct, field);
      callback->funcs.decode = &APMPBDecodeStringCallback;
      callback->arg = &pool.add({{arena, &info->fields[id]}, nullptr, depth, &budget})->field;
    } else if (field.kind & KindMessage) {
      auto* sub = static_cast<MessageInfo*>(info->fields[id]);
      if (sub == nullptr) continue;
      if (!setDecoders(*field.message, sub, at(nanopbStruct, field.dataOffset), pool, depth,
                       budget)) {
        return false;
      }
    }
  }
  return true;
}

void storeScalar(MessageArena* arena, const FieldSchema& field, const void* value, void** slot) {
  uint64_t raw = 0;
  std::memcpy(&raw, value, field.dataSize);  // little-endian: the low bytes hold the value
  if (field.kind & KindBool) {
    APMPBSetBool(arena, slot, (raw & 0xFF) != 0);
  } else if (field.kind & (KindEnum | KindInt32 | KindUInt32)) {
    APMPBSetUInt32(arena, slot, static_cast<uint32_t>(raw));
  } else if (field.kind & (KindInt64 | KindUInt64)) {
    APMPBSetUInt64(arena, slot, raw);
  } else if (field.kind & KindFloat) {
    float f;
    std::memcpy(&f, value, sizeof(f));
    APMPBSetFloat(arena, slot, f);
  } else if (field.kind & KindDouble) {
    double d;
    std::memcpy(&d, value, sizeof(d));
    APMPBSetDouble(arena, slot, d);
  }
}

// Stores the scalars nanopb left in the struct, and checks that every item array was filled to
// the count the walk made it for.
bool storeDecodedValues(const MessageSchema& schema, const void* nanopbStruct, MessageInfo* info) {
  for (int32_t id = 0; id < schema.fieldCount; ++id) {
    const FieldSchema& field = schema.fields[id];
    if (IsRepeatedKind(field.kind)) {
      auto* array = static_cast<ArrayRecord*>(info->fields[id]);
      if (array->cursor != array->count) return false;
      array->cursor = 0;
      continue;
    }
    if (field.hasOffset < 0) continue;  // strings and bytes were stored by their callbacks
    bool present = *reinterpret_cast<const bool*>(at(nanopbStruct, field.hasOffset));
    if (field.kind & KindMessage) {
      auto* sub = static_cast<MessageInfo*>(info->fields[id]);
      if (present && sub != nullptr) {
        if (!storeDecodedValues(*field.message, at(nanopbStruct, field.dataOffset), sub)) {
          return false;
        }
      } else if (sub != nullptr) {
        MessageFree(*field.message, sub);
        info->fields[id] = nullptr;
      }
    } else if (present) {
      storeScalar(ArenaOf(info), field, at(nanopbStruct, field.dataOffset), &info->fields[id]);
    }
  }
  return true;
}

const FieldSchema* fieldForTag(const MessageSchema& schema, uint32_t tag) {
  // Most messages number their tags 1, 2, 3, ... so the tag's position is usually its place.
  if (tag >= 1 && tag <= static_cast<uint32_t>(schema.fieldCount)) {
    const FieldSchema& guess = schema.fields[schema.idsByTag[tag - 1]];
    if (guess.tag == tag) return &guess;
  }
  int32_t low = 0;
  int32_t high = schema.fieldCount - 1;
  while (low <= high) {
    int32_t mid = (low + high) / 2;
    const FieldSchema& field = schema.fields[schema.idsByTag[mid]];
    if (field.tag == tag) return &field;
    if (field.tag < tag) {
      low = mid + 1;
    } else {
      high = mid - 1;
    }
  }
  return nullptr;
}

bool wireTypeFits(int32_t kind, pb_wire_type_t wireType) {
  if (kind & (KindString | KindBytes | KindMessage)) return wireType == PB_WT_STRING;
  if (IsRepeatedKind(kind) && wireType == PB_WT_STRING) return true;  // a packed run
  if (kind & KindDouble) return wireType == PB_WT_64BIT;
  if (kind & KindFloat) return wireType == PB_WT_32BIT;
  return wireType == PB_WT_VARINT;
}

// The values of a packed run of a repeated number field, as the decode will make them, in
// *values; the count stops once past `atMost`. Refuses a varint longer than kMaxVarintBytes where
// it meets it.
const char* packedValues(int32_t kind, const uint8_t* p, size_t size, size_t atMost,
                         size_t* values) {
  if (kind & KindDouble) {
    *values = size / 8;
    return nullptr;
  }
  if (kind & KindFloat) {
    *values = size / 4;
    return nullptr;
  }
  size_t count = 0;  // a varint ends at each byte without its high bit
  size_t run = 0;    // continuation bytes in a row
  for (size_t i = 0; i < size && count <= atMost; ++i) {
    if ((p[i] & 0x80) == 0) {
      ++count;
      run = 0;
    } else if (++run == kMaxVarintBytes) {
      return kVarintTooLong;
    }
  }
  *values = count;
  return nullptr;
}

// Takes `fields` from the budget; false (taking nothing) when fewer are left.
bool takeFields(DecodeBudget& budget, size_t fields) {
  if (fields > budget.fieldsLeft) {
    budget.pastLimits = true;
    return false;
  }
  budget.fieldsLeft -= fields;
  return true;
}
bool takeWireBytes(DecodeBudget& budget, size_t bytes) {
  if (bytes > budget.wireBytesLeft) {
    budget.pastLimits = true;
    return false;
  }
  budget.wireBytesLeft -= bytes;
  return true;
}
bool takeTextBytes(DecodeBudget& budget, size_t bytes) {
  if (bytes > budget.textBytesLeft) {
    budget.pastLimits = true;
    return false;
  }
  budget.textBytesLeft -= bytes;
  return true;
}

constexpr const char* kTooManyFields = "More fields than the decode allows";
constexpr const char* kTooManyTextBytes = "More text than the decode allows";
constexpr const char* kTooManyWireBytes = "More bytes of keys and numbers than the decode allows";

// Adds `items` to the count of a repeated field's items; false past what a record can hold.
bool countItems(ArrayRecord* array, size_t items) {
  if (items > std::numeric_limits<uint32_t>::max() - array->count) return false;
  array->count += static_cast<uint32_t>(items);
  return true;
}

// nanopb checks the wire type of static fields itself but hands callback fields whatever arrived
// (a varint sent for a string would be read as the string's bytes). This walk over the keys
// refuses a known tag with the wrong wire type before decoding starts; single sub-messages are
// walked too, repeated items when their own Decode runs. It reads the bytes directly, with
// nanopb's rules for keys, lengths and skipping, and answers the reason it refuses (null when the
// bytes pass). Every key it meets (and every value of a packed run) is taken from the decode's
// budget: each field of the whole tree is walked here exactly once, before its message's records
// are made. It also counts the items of every repeated field of `info` (and of the single
// sub-messages it walks into, whose records it makes once their key is taken), so that the item
// arrays are made at their size before nanopb's one pass fills them.
const char* checkWireTypes(const MessageSchema& schema, MessageInfo* info, const uint8_t* p,
                           const uint8_t* end, int nesting, DecodeBudget& budget) {
  while (p != end) {
    const uint8_t* const fieldStart = p;
    uint32_t key;
    if (const char* error = ReadShortVarint32(p, end, &key)) return error;
    if (key == 0) return "(none)";  // nanopb reads a zero key as the end of the input
    const auto wireType = static_cast<pb_wire_type_t>(key & 7);
    const FieldSchema* field = fieldForTag(schema, key >> 3);
    if (field != nullptr && !wireTypeFits(field->kind, wireType)) return "wrong wire type";
    const bool repeated = field != nullptr && IsRepeatedKind(field->kind);
    const bool item = repeated && (field->kind & KindMessage);
    const size_t weight = item               ? kDecodeFieldsPerItem
                          : field == nullptr ? kDecodeFieldsPerUnknownField
                                             : 1;
    if (!takeFields(budget, weight)) return kTooManyFields;
    size_t items = 1;  // of a repeated field
    switch (wireType) {
      case PB_WT_VARINT:
        // At most 10 bytes: nanopb would skip an unknown one however long.
        if (const char* error = SkipVarint(p, end)) return error;
        if (!takeWireBytes(budget, static_cast<size_t>(p - fieldStart))) return kTooManyWireBytes;
        break;
      case PB_WT_64BIT:
        if (end - p < 8) return "end-of-stream";
        p += 8;
        if (!takeWireBytes(budget, static_cast<size_t>(p - fieldStart))) return kTooManyWireBytes;
        break;
      case PB_WT_32BIT:
        if (end - p < 4) return "end-of-stream";
        p += 4;
        if (!takeWireBytes(budget, static_cast<size_t>(p - fieldStart))) return kTooManyWireBytes;
        break;
      case PB_WT_STRING: {
        uint32_t size;
        if (const char* error = ReadShortVarint32(p, end, &size)) return error;
        // The key and the length; the body is a text, a message's fields, or a packed run's
        // numbers, counted below.
        if (!takeWireBytes(budget, static_cast<size_t>(p - fieldStart))) return kTooManyWireBytes;
        const bool walkInto = field != nullptr && (field->kind & KindMessage) && !repeated &&
                              nesting < kMaxMessageNestingDepth;
        if (static_cast<size_t>(end - p) < size) {
          return walkInto ? "parent stream too short" : "end-of-stream";
        }
        if (walkInto) {
          // A field met again merges into the record the first made, as nanopb merges it.
          void*& slot = info->fields[field - schema.fields];
          if (slot == nullptr) slot = MessageNewIn(*field->message, ArenaOf(info));
          if (slot == nullptr) return "Unable to make a sub-message record";
          if (const char* error = checkWireTypes(*field->message, static_cast<MessageInfo*>(slot),
                                                 p, p + size, nesting + 1, budget)) {
            return error;
          }
        } else if (field == nullptr || (field->kind & (KindString | KindBytes))) {
          // A text is copied; a field the message does not define is stepped over, and its bytes
          // count as well, like every byte the reply brings.
          if (!takeTextBytes(budget, size)) return kTooManyTextBytes;
        } else if (repeated && !(field->kind & KindMessage)) {
          // A packed run: one key, a value per item. The key was taken above.
          const size_t atMost = budget.fieldsLeft < SIZE_MAX ? budget.fieldsLeft + 1 : SIZE_MAX;
          if (const char* error = packedValues(field->kind, p, size, atMost, &items)) {
            return error;
          }
          if (items > 1 && !takeFields(budget, items - 1)) return kTooManyFields;
          if (!takeWireBytes(budget, size)) return kTooManyWireBytes;
        }
        p += size;
        break;
      }
      default:
        return "invalid wire_type";
    }
    if (repeated &&
        !countItems(static_cast<ArrayRecord*>(info->fields[field - schema.fields]), items)) {
      return "More items than a field holds";
    }
  }
  return nullptr;
}

bool decodeAt(const MessageSchema& schema, const uint8_t* bytes, size_t length, MessageInfo* info,
              int depth, DecodeBudget& budget) {
  if (info == nullptr) {
    APMPBPrint("<ERROR> %s decoder failed: message_info is NULL\n", schema.messageID);
    return false;
  }
  if (depth > budget.maxDepth) {
    budget.pastLimits = true;
    APMPBPrint("<ERROR> %s decoder failed: Nesting deeper than %d\n", schema.messageID,
               budget.maxDepth);
    return false;
  }
  static const uint8_t kEmpty = 0;
  const uint8_t* input = bytes != nullptr ? bytes : &kEmpty;
  // The keys are walked (and counted) before anything of this message is made; the walk also
  // counts the items of every repeated field, so one pass of nanopb fills arrays made at their
  // size.
  if (const char* error =
          checkWireTypes(schema, info, input, input + (bytes != nullptr ? length : 0), 0, budget)) {
    APMPBPrint("<ERROR> %s decoder failed: %s\n", schema.messageID, error);
    return false;
  }
  if (schema.hasArrays && !MessageAllocateArrays(schema, info)) {
    APMPBPrint("<ERROR> %s decoder failed: Unable to allocate arrays\n", schema.messageID);
    return false;
  }
  StructBuffer buffer(schema.structSize);
  BindingPool pool;
  if (buffer.data() == nullptr || !setDecoders(schema, info, buffer.data(), pool, depth, budget)) {
    APMPBPrint("<ERROR> %s decoder failed: Unable to set decoders\n", schema.messageID);
    return false;
  }
  // The struct is zeroed: every field absent, as nanopb's own initialisation would leave it for
  // what is read back from it (the presence flags and the values of present fields).
  pb_istream_t stream = pb_istream_from_buffer(input, bytes != nullptr ? length : 0);
  if (!pb_decode_ex(&stream, schema.descriptor, buffer.data(), PB_DECODE_NOINIT)) {
    APMPBPrint("<ERROR> %s decoder failed: %s\n", schema.messageID, errorText(&stream));
    return false;
  }
  if (!storeDecodedValues(schema, buffer.data(), info)) {
    APMPBPrint("<ERROR> %s decoder failed: Items other than counted\n", schema.messageID);
    return false;
  }
  return true;
}

// ---- encoding ----
//
// The encoder writes the wire format straight from the records, field by field in ascending tag
// order: the bytes nanopb writes for the same message, without filling a nanopb struct per
// message. One pass sizes every sub-message (and fails on a record it cannot encode), keeping the
// sizes in the order the second pass meets them; the second pass writes into a buffer of exactly
// the total size.

constexpr uint32_t kWireVarint = 0;
constexpr uint32_t kWire64Bit = 1;
constexpr uint32_t kWireLength = 2;
constexpr uint32_t kWire32Bit = 5;

uint8_t* putVarint(uint8_t* out, uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<uint8_t>(value) | 0x80;
    value >>= 7;
  }
  *out++ = static_cast<uint8_t>(value);
  return out;
}

uint8_t* putFixed(uint8_t* out, const void* cell, size_t size) {
  std::memcpy(out, cell, size);  // cells are little-endian, like the wire
  return out + size;
}

uint32_t wireTypeOf(int32_t kind) {
  if (kind & (KindString | KindBytes | KindMessage)) return kWireLength;
  if (IsRepeatedKind(kind)) return kWireVarint;  // repeated numbers are varints, unpacked
  if (kind & KindDouble) return kWire64Bit;
  if (kind & KindFloat) return kWire32Bit;
  return kWireVarint;
}

// The varint a singular number field is written as: its value read at the field's size, signed
// kinds (and enums with negative values) sign-extended to 64 bits, a bool as 0 or 1.
uint64_t varintOf(const FieldSchema& field, const void* cell) {
  if (field.kind & KindBool) return (*static_cast<const uint8_t*>(cell)) != 0 ? 1 : 0;
  const uint64_t raw = readCell64(cell);
  const size_t size = field.dataSize == 0 || field.dataSize > 8 ? 8 : field.dataSize;
  if (size == 8) return raw;
  const unsigned bits = static_cast<unsigned>(size * 8);
  const uint64_t value = raw & ((uint64_t{1} << bits) - 1);
  if ((field.kind & (KindInt32 | KindInt64)) || ((field.kind & KindEnum) && !field.unsignedEnum)) {
    const uint64_t sign = uint64_t{1} << (bits - 1);
    return (value ^ sign) - sign;
  }
  return value;
}

class RecordEncoder {
 public:
  // The encoded size of the record, or nullopt when it cannot be encoded. Remembers the size of
  // every sub-message for write().
  std::optional<uint64_t> size(const MessageSchema& schema, const MessageInfo* info) {
    uint64_t total = 0;
    if (!sizeRecord(schema, info, &total)) return std::nullopt;
    return total;
  }

  // Writes the record sized last; `out` has room for exactly its size. Returns the end.
  uint8_t* write(const MessageSchema& schema, const MessageInfo* info, uint8_t* out) {
    next_ = 0;
    return writeRecord(schema, info, out);
  }

 private:
  static uint64_t keyOf(const FieldSchema& field) {
    return (uint64_t{field.tag} << 3) | wireTypeOf(field.kind);
  }

  bool sizeMessage(const FieldSchema& field, const void* item, uint64_t* total) {
    const size_t index = sizes_.size();
    sizes_.push_back(0);
    uint64_t size = 0;
    if (!sizeRecord(*field.message, static_cast<const MessageInfo*>(item), &size) ||
        size > std::numeric_limits<uint32_t>::max()) {
      return false;
    }
    sizes_[index] = static_cast<uint32_t>(size);
    *total += VarintSize(keyOf(field)) + VarintSize(size) + size;
    return true;
  }

  static bool sizeBytes(const FieldSchema& field, const void* item, uint64_t* total) {
    auto* record = static_cast<const ByteRecord*>(item);
    if (record->bytes == nullptr) return false;
    *total += VarintSize(keyOf(field)) + VarintSize(record->size) + record->size;
    return true;
  }

  bool sizeRecord(const MessageSchema& schema, const MessageInfo* info, uint64_t* total) {
    if (info == nullptr || info->fields == nullptr) return false;
    for (int32_t i = 0; i < schema.fieldCount; ++i) {
      const int32_t id = schema.idsByTag[i];
      const FieldSchema& field = schema.fields[id];
      const void* slot = info->fields[id];
      if (IsRepeatedKind(field.kind)) {
        auto* array = static_cast<const ArrayRecord*>(slot);
        if (array == nullptr) {
          APMPBPrint("<ERROR> %s Encoder: '%s' should have been allocated\n", schema.messageID,
                     field.name);
          return false;
        }
        if (array->count == 0) continue;
        if (array->items == nullptr) return false;
        for (uint32_t n = 0; n < array->count; ++n) {
          const void* item = array->items[n];
          if (item == nullptr) return false;
          if (field.kind & KindMessage) {
            if (!sizeMessage(field, item, total)) return false;
          } else if (field.kind & (KindString | KindBytes)) {
            if (!sizeBytes(field, item, total)) return false;
          } else {
            *total += VarintSize(keyOf(field)) + VarintSize(readCell64(item));
          }
        }
        continue;
      }
      if (slot == nullptr) continue;
      if (field.kind & KindMessage) {
        if (!sizeMessage(field, slot, total)) return false;
      } else if (field.kind & (KindString | KindBytes)) {
        if (!sizeBytes(field, slot, total)) return false;
      } else if (field.kind & KindDouble) {
        *total += VarintSize(keyOf(field)) + 8;
      } else if (field.kind & KindFloat) {
        *total += VarintSize(keyOf(field)) + 4;
      } else {
        *total += VarintSize(keyOf(field)) + VarintSize(varintOf(field, slot));
      }
    }
    return true;
  }

  uint8_t* writeMessage(const FieldSchema& field, const void* item, uint8_t* out) {
    const uint32_t size = sizes_[next_++];
    out = putVarint(putVarint(out, keyOf(field)), size);
    return writeRecord(*field.message, static_cast<const MessageInfo*>(item), out);
  }

  static uint8_t* writeBytes(const FieldSchema& field, const void* item, uint8_t* out) {
    auto* record = static_cast<const ByteRecord*>(item);
    out = putVarint(putVarint(out, keyOf(field)), record->size);
    if (record->size > 0) std::memcpy(out, record->bytes, record->size);
    return out + record->size;
  }

  // Only over a record that size() accepted: every check has passed.
  uint8_t* writeRecord(const MessageSchema& schema, const MessageInfo* info, uint8_t* out) {
    for (int32_t i = 0; i < schema.fieldCount; ++i) {
      const int32_t id = schema.idsByTag[i];
      const FieldSchema& field = schema.fields[id];
      const void* slot = info->fields[id];
      if (IsRepeatedKind(field.kind)) {
        auto* array = static_cast<const ArrayRecord*>(slot);
        for (uint32_t n = 0; n < array->count; ++n) {
          const void* item = array->items[n];
          if (field.kind & KindMessage) {
            out = writeMessage(field, item, out);
          } else if (field.kind & (KindString | KindBytes)) {
            out = writeBytes(field, item, out);
          } else {
            out = putVarint(putVarint(out, keyOf(field)), readCell64(item));
          }
        }
        continue;
      }
      if (slot == nullptr) continue;
      if (field.kind & KindMessage) {
        out = writeMessage(field, slot, out);
      } else if (field.kind & (KindString | KindBytes)) {
        out = writeBytes(field, slot, out);
      } else if (field.kind & KindDouble) {
        out = putFixed(putVarint(out, keyOf(field)), slot, 8);
      } else if (field.kind & KindFloat) {
        out = putFixed(putVarint(out, keyOf(field)), slot, 4);
      } else {
        out = putVarint(putVarint(out, keyOf(field)), varintOf(field, slot));
      }
    }
    return out;
  }

  std::vector<uint32_t> sizes_;  // every sub-message's size, in the order write() meets them
  size_t next_ = 0;
};

// Encodes into the buffer that `allocate(size)` gives; false when the record cannot be encoded
// (or is larger than 2 GB) or the buffer is not given.
template <typename Allocate>
bool encodeRecord(const MessageSchema& schema, const MessageInfo* info, Allocate allocate) {
  RecordEncoder encoder;
  std::optional<uint64_t> size = encoder.size(schema, info);
  if (!size || *size > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
  uint8_t* out = allocate(static_cast<size_t>(*size));
  if (out == nullptr) return false;
  return encoder.write(schema, info, out) == out + *size;
}

}  // namespace

MessageInfo* AllocateRecord(MessageArena* arena) {
  if (arena == nullptr) return nullptr;
  auto* block = static_cast<RecordBlock*>(arena->allocate(sizeof(RecordBlock)));
  if (block == nullptr) return nullptr;
  block->arena = arena;
  return &block->info;
}

MessageArena* ArenaOf(const MessageInfo* info) {
  const char* block = reinterpret_cast<const char*>(info) - offsetof(RecordBlock, info);
  return reinterpret_cast<const RecordBlock*>(block)->arena;
}

bool MessageInit(const MessageSchema& schema, MessageInfo* info) {
  if (info == nullptr) return false;
  MessageArena* arena = ArenaOf(info);
  info->messageID = schema.messageID;
  info->kinds = schema.kinds;
  info->fields = static_cast<void**>(arena->allocate(slotArraySize(schema)));
  if (info->fields == nullptr) return false;
  for (int32_t id = 0; id < schema.fieldCount; ++id) {
    if (IsRepeatedKind(schema.fields[id].kind)) {
      info->fields[id] = arena->allocate(sizeof(ArrayRecord));
      if (info->fields[id] == nullptr) return false;
    }
  }
  return true;
}

MessageInfo* MessageNew(const MessageSchema& schema) {
  MessageArena* arena = MessageArena::Create();
  MessageInfo* info = AllocateRecord(arena);
  if (info == nullptr) {
    MessageArena::Destroy(arena);
    return nullptr;
  }
  arena->setRoot(info);
  if (!MessageInit(schema, info)) {
    MessageArena::Destroy(arena);
    return nullptr;
  }
  return info;
}

MessageInfo* MessageNewIn(const MessageSchema& schema, MessageArena* arena) {
  MessageInfo* info = AllocateRecord(arena);
  if (info == nullptr) return nullptr;
  if (!MessageInit(schema, info)) {
    MessageFree(schema, info);
    return nullptr;
  }
  return info;
}

bool MessageAllocateArrays(const MessageSchema& schema, MessageInfo* info) {
  if (info == nullptr) return false;
  for (int32_t id = 0; id < schema.fieldCount; ++id) {
    const FieldSchema& field = schema.fields[id];
    if (!IsRepeatedKind(field.kind)) continue;
    auto* array = static_cast<ArrayRecord*>(info->fields[id]);
    if (array == nullptr) {
      APMPBPrint("<ERROR> Cannot allocate %s arrays. Missing params field (%s)\n", schema.messageID,
                 field.name);
      return false;
    }
    if (array->count > 0) {
      array->items = static_cast<void**>(ArenaOf(info)->allocate(array->count * sizeof(void*)));
      if (array->items == nullptr) return false;
    }
    array->cursor = 0;
  }
  for (int32_t id = 0; id < schema.fieldCount; ++id) {
    const FieldSchema& field = schema.fields[id];
    if (IsRepeatedKind(field.kind) || !(field.kind & KindMessage) || !field.message->hasArrays) {
      continue;
    }
    if (auto* sub = static_cast<MessageInfo*>(info->fields[id])) {
      if (!MessageAllocateArrays(*field.message, sub)) return false;
    }
  }
  return true;
}

bool MessageDecode(const MessageSchema& schema, const uint8_t* bytes, size_t length,
                   MessageInfo* info, const DecodeLimits& limits, bool* pastLimits) {
  const size_t wireBytes = limits.maxFields > SIZE_MAX / kMaxWireBytesPerField
                               ? SIZE_MAX
                               : limits.maxFields * kMaxWireBytesPerField;
  DecodeBudget budget{limits.maxFields, limits.maxTextBytes, limits.maxDepth, wireBytes};
  const bool decoded = decodeAt(schema, bytes, length, info, 0, budget);
  if (pastLimits != nullptr) *pastLimits = !decoded && budget.pastLimits;
  return decoded;
}

int32_t MessageEncode(const MessageSchema& schema, const MessageInfo* info, uint8_t** buffer) {
  if (buffer == nullptr) return -1;
  *buffer = nullptr;
  uint8_t* bytes = nullptr;
  size_t written = 0;
  const bool ok = encodeRecord(schema, info, [&](size_t size) {
    bytes = static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1));
    written = size;
    return bytes;
  });
  if (!ok) {
    std::free(bytes);
    return -1;
  }
  *buffer = bytes;
  return static_cast<int32_t>(written);
}

bool MessageEncodeToString(const MessageSchema& schema, const MessageInfo* info, std::string* out) {
  if (out == nullptr) return false;
  std::string bytes;
  const bool ok = encodeRecord(schema, info, [&](size_t size) {
    bytes.resize(size);
    return reinterpret_cast<uint8_t*>(bytes.data());
  });
  if (!ok) return false;
  *out = std::move(bytes);
  return true;
}

bool MessageCopy(const MessageSchema& schema, MessageInfo** destination,
                 const MessageInfo* source) {
  if (destination == nullptr || source == nullptr || source->fields == nullptr) return false;
  if (*destination == source) return true;
  // A record inside a message is replaced in that message's arena; a top record (or none) by a
  // new top record with an arena of its own.
  MessageArena* arena = nullptr;
  if (*destination != nullptr) {
    MessageArena* held = ArenaOf(*destination);
    if (held->root() != *destination) {
      arena = held;
    } else if (held->adopter() != nullptr) {
      arena = held->adopter();  // a record handed over into a field: replaced in the holder's arena
    }
  }
  return MessageCopyInto(schema, arena, destination, source);
}

namespace {
bool copyInto(const MessageSchema& schema, MessageArena* arena, MessageInfo** destination,
              const MessageInfo* source, int32_t skippedFieldID);
}  // namespace

bool MessageCopyWithout(const MessageSchema& schema, MessageInfo** destination,
                        const MessageInfo* source, int32_t skippedFieldID) {
  return copyInto(schema, nullptr, destination, source, skippedFieldID);
}

bool MessageCopyInto(const MessageSchema& schema, MessageArena* arena, MessageInfo** destination,
                     const MessageInfo* source) {
  return copyInto(schema, arena, destination, source, -1);
}

namespace {

bool copyInto(const MessageSchema& schema, MessageArena* arena, MessageInfo** destination,
              const MessageInfo* source, int32_t skippedFieldID) {
  if (destination == nullptr || source == nullptr || source->fields == nullptr) return false;
  if (*destination == source) return true;
  if (*destination != nullptr) {
    MessageFree(schema, *destination);
    *destination = nullptr;
  }
  MessageInfo* info = arena != nullptr ? MessageNewIn(schema, arena) : MessageNew(schema);
  if (info == nullptr) return false;
  *destination = info;
  MessageArena* to = ArenaOf(info);
  for (int32_t id = 0; id < schema.fieldCount; ++id) {
    const FieldSchema& field = schema.fields[id];
    const void* slot = source->fields[id];
    if (slot == nullptr || id == skippedFieldID) continue;
    if (IsRepeatedKind(field.kind)) {
      auto* from = static_cast<const ArrayRecord*>(slot);
      auto* array = static_cast<ArrayRecord*>(info->fields[id]);
      if (from->count == 0 || from->items == nullptr) continue;
      array->items = static_cast<void**>(to->allocate(from->count * sizeof(void*)));
      if (array->items == nullptr) return false;
      array->count = from->count;
      for (uint32_t i = 0; i < from->count; ++i) {
        const void* item = from->items[i];
        if (field.kind & KindMessage) {
          if (!MessageCopyInto(*field.message, to,
                               reinterpret_cast<MessageInfo**>(&array->items[i]),
                               static_cast<const MessageInfo*>(item))) {
            return false;
          }
        } else if (item == nullptr) {
          continue;
        } else if (field.kind & (KindString | KindBytes)) {
          auto* record = static_cast<const ByteRecord*>(item);
          APMPBSetString(to, &array->items[i], record->bytes, record->bytes ? record->size : 0);
        } else if (field.kind & KindFloat) {
          float f;
          std::memcpy(&f, item, sizeof(f));
          APMPBSetFloat(to, &array->items[i], f);
        } else {
          APMPBSetUInt64(to, &array->items[i], readCell64(item));
        }
      }
    } else if (field.kind & (KindString | KindBytes)) {
      auto* record = static_cast<const ByteRecord*>(slot);
      APMPBSetString(to, &info->fields[id], record->bytes, record->bytes ? record->size : 0);
    } else if (field.kind & KindMessage) {
      if (!MessageCopyInto(*field.message, to, reinterpret_cast<MessageInfo**>(&info->fields[id]),
                           static_cast<const MessageInfo*>(slot))) {
        return false;
      }
    } else if (field.kind & KindFloat) {
      float f;
      std::memcpy(&f, slot, sizeof(f));
      APMPBSetFloat(to, &info->fields[id], f);
    } else {
      APMPBSetUInt64(to, &info->fields[id], readCell64(slot));
    }
  }
  return true;
}

}  // namespace

bool MessageDeallocField(const MessageSchema& schema, MessageInfo* info, int32_t fieldID) {
  if (info == nullptr || info->fields == nullptr) return false;
  if (fieldID < 0 || fieldID >= schema.fieldCount) {
    APMPBPrint("<ERROR> %s: Cannot deallocate field %d: Unknown field\n", schema.messageID,
               fieldID);
    return false;
  }
  MessageArena* arena = ArenaOf(info);
  const FieldSchema& field = schema.fields[fieldID];
  void*& slot = info->fields[fieldID];
  if (IsRepeatedKind(field.kind)) {
    auto* array = static_cast<ArrayRecord*>(slot);
    if (array == nullptr) return true;
    if (array->items != nullptr) {
      for (uint32_t i = 0; i < array->count; ++i) releaseValue(arena, field, array->items[i]);
    }
    APMPBArrayInit(arena, array);
    return true;
  }
  releaseValue(arena, field, slot);
  slot = nullptr;
  return true;
}

bool MessageFree(const MessageSchema& schema, MessageInfo* info) {
  if (info == nullptr) return false;
  MessageArena* arena = ArenaOf(info);
  // The top record takes the whole arena with it; nothing needs releasing one by one.
  if (arena->root() == info) {
    MessageArena::Destroy(arena);
    return true;
  }
  if (info->fields != nullptr) {
    for (int32_t id = 0; id < schema.fieldCount; ++id) {
      if (!MessageDeallocField(schema, info, id)) return false;
      if (IsRepeatedKind(schema.fields[id].kind)) {
        arena->release(info->fields[id], sizeof(ArrayRecord));
      }
    }
    arena->release(info->fields, slotArraySize(schema));
  }
  arena->release(reinterpret_cast<char*>(info) - offsetof(RecordBlock, info), sizeof(RecordBlock));
  return true;
}

namespace {

bool cellsEqual(int32_t kind, const void* a, const void* b) {
  if (kind & KindBool) {
    return ((*static_cast<const uint8_t*>(a)) != 0) == ((*static_cast<const uint8_t*>(b)) != 0);
  }
  if (kind & KindFloat) return std::memcmp(a, b, 4) == 0;
  if (kind & (KindEnum | KindInt32 | KindUInt32)) {
    return static_cast<uint32_t>(readCell64(a)) == static_cast<uint32_t>(readCell64(b));
  }
  return readCell64(a) == readCell64(b);
}

bool bytesEqual(const void* a, const void* b) {
  auto* x = static_cast<const ByteRecord*>(a);
  auto* y = static_cast<const ByteRecord*>(b);
  if ((x->bytes == nullptr) != (y->bytes == nullptr)) return false;
  return x->size == y->size && (x->size == 0 || std::memcmp(x->bytes, y->bytes, x->size) == 0);
}

bool itemEqual(const FieldSchema& field, const void* a, const void* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (field.kind & KindMessage) {
    return MessageEqual(*field.message, static_cast<const MessageInfo*>(a),
                        static_cast<const MessageInfo*>(b));
  }
  if (field.kind & (KindString | KindBytes)) return bytesEqual(a, b);
  return cellsEqual(field.kind, a, b);
}

}  // namespace

bool MessageEqual(const MessageSchema& schema, const MessageInfo* a, const MessageInfo* b) {
  if (a == nullptr || b == nullptr || a->fields == nullptr || b->fields == nullptr) {
    return (a == nullptr || a->fields == nullptr) == (b == nullptr || b->fields == nullptr);
  }
  for (int32_t id = 0; id < schema.fieldCount; ++id) {
    const FieldSchema& field = schema.fields[id];
    const void* x = a->fields[id];
    const void* y = b->fields[id];
    if (IsRepeatedKind(field.kind)) {
      uint32_t countX = x ? static_cast<const ArrayRecord*>(x)->count : 0;
      uint32_t countY = y ? static_cast<const ArrayRecord*>(y)->count : 0;
      if (countX != countY) return false;
      for (uint32_t i = 0; i < countX; ++i) {
        if (!itemEqual(field, static_cast<const ArrayRecord*>(x)->items[i],
                       static_cast<const ArrayRecord*>(y)->items[i])) {
          return false;
        }
      }
    } else if (!itemEqual(field, x, y)) {
      return false;
    }
  }
  return true;
}

}  // namespace measurement_messages
