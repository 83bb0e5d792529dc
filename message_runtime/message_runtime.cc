/*
 * Fills and reads the field slots of MessageInfo records. Setters put scalar values in arena cells
 * and strings in ByteRecords. nanopb callbacks move string and varint fields between the wire and
 * those records, and one function encodes a whole nanopb struct into a malloc'd buffer. Whatever
 * is created comes from the arena passed in, or the binding's arena for callbacks, and each
 * release passes back the size it was taken with. String bytes are always length plus one, and
 * item arrays are count pointers. Repeated decoding needs the caller to size the ArrayRecord and
 * set its cursor to zero first; each callback call uses one item.
 */
#include "message_runtime/message_runtime.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "message_runtime/message_log.h"

namespace {

// Writes a value into the slot's cell, taking a zeroed cell of `CellSize` bytes on first use.
template <size_t CellSize, typename T>
void storeCell(MessageArena* arena, void** slot, T value) {
  // A value wider than the cell fails to compile, so a uint64 cannot be stored in a 4-byte float
  // cell.
  static_assert(sizeof(T) <= CellSize);
  // A cell is taken only on first use; later stores overwrite it in place. If allocation fails,
  // the slot stays null and the field stays absent without any message.
  if (*slot == nullptr) *slot = arena->allocate(CellSize);
  if (*slot == nullptr) return;
  std::memcpy(*slot, &value, sizeof(T));
}

// Returns the slot's record, taking a zeroed one (size 0, bytes null) when the slot is empty; null
// only when that allocation fails.
ByteRecord* byteRecordIn(MessageArena* arena, void** slot) {
  if (*slot == nullptr) *slot = arena->allocate(sizeof(ByteRecord));
  return static_cast<ByteRecord*>(*slot);
}

// Bytes for a string or bytes field: the length asked for and one zero byte after it.
uint8_t* allocateStringBytes(MessageArena* arena, size_t length) {
  // Refused at UINT32_MAX and above because the size is kept as uint32 and one byte is added:
  // length 5 takes 6 bytes, the last left zero by the arena.
  if (length >= std::numeric_limits<uint32_t>::max()) return nullptr;
  return static_cast<uint8_t*>(
      arena->allocate(APMPBStringAllocationSize(static_cast<uint32_t>(length))));
}

}  // namespace

void APMPBSetBool(MessageArena* arena, void** slot, bool value) {
  if (slot == nullptr) {
    APMPBPrint("<ERROR> Unable to set bool. Destination pointer is NULL");
    return;
  }
  // Widened to 64 bits so all eight bytes of the cell are written: true becomes 1 with the high
  // half zero, the layout the varint encoder reads.
  storeCell<kAPMPBCellSize>(arena, slot, uint64_t{value ? 1u : 0u});
}

void APMPBSetUInt32(MessageArena* arena, void** slot, uint32_t value) {
  if (slot == nullptr) {
    APMPBPrint("<ERROR> Unable to set uint32. Destination pointer is NULL");
    return;
  }
  storeCell<kAPMPBCellSize>(arena, slot, uint64_t{value});
}

void APMPBSetUInt64(MessageArena* arena, void** slot, uint64_t value) {
  if (slot == nullptr) {
    APMPBPrint("<ERROR> Unable to set uint64. Destination pointer is NULL");
    return;
  }
  storeCell<kAPMPBCellSize>(arena, slot, value);
}

void APMPBSetFloat(MessageArena* arena, void** slot, float value) {
  if (slot == nullptr) {
    APMPBPrint("<ERROR> Unable to set float. Destination pointer is NULL");
    return;
  }
  // Floats take the 4-byte cell, so releasing one must pass kAPMPBFloatCellSize.
  storeCell<kAPMPBFloatCellSize>(arena, slot, value);
}

void APMPBSetDouble(MessageArena* arena, void** slot, double value) {
  if (slot == nullptr) {
    APMPBPrint("<ERROR> Unable to set double. Destination pointer is NULL");
    return;
  }
  storeCell<kAPMPBCellSize>(arena, slot, value);
}

void APMPBSetString(MessageArena* arena, void** slot, const void* bytes, size_t length) {
  if (slot == nullptr) {
    APMPBPrint("<ERROR> Unable to set string. Destination array is NULL");
    return;
  }
  // An existing record is reused and its old bytes released first. If the new allocation then
  // fails, the field stays present but empty (bytes null, size 0).
  ByteRecord* record = byteRecordIn(arena, slot);
  if (record == nullptr) return;
  if (record->bytes != nullptr) APMPBStringFieldFree(arena, record);
  uint8_t* copy = allocateStringBytes(arena, length);
  if (copy == nullptr) return;
  // An empty value still gets a one-byte block, so its bytes are non-null; skipping the copy
  // leaves a null source of length 0 untouched.
  if (length > 0) std::memcpy(copy, bytes, length);
  record->bytes = copy;
  record->size = static_cast<uint32_t>(length);
}

void APMPBStringFieldFree(MessageArena* arena, ByteRecord* record) {
  if (record == nullptr) {
    APMPBPrint("<ERROR> Unable to dealloc string field. String struct is NULL");
    return;
  }
  if (record->bytes != nullptr) {
    // Released with size plus one, the size allocateStringBytes took.
    arena->release(record->bytes, APMPBStringAllocationSize(record->size));
  }
  *record = ByteRecord{};
}

void APMPBArrayInit(MessageArena* arena, ArrayRecord* record) {
  if (record == nullptr) {
    APMPBPrint("<ERROR> Unable to initialize the array. Array pointer is NULL");
    return;
  }
  // Only the pointer block of count entries is released. The items stay allocated until the caller
  // releases them or the arena is freed.
  if (record->items != nullptr) arena->release(record->items, record->count * sizeof(void*));
  *record = ArrayRecord{};
}

namespace {

// Copies without any check; both callers test the uint32 limit before calling.
bool fillByteRecord(MessageArena* arena, const std::string& value, ByteRecord* record) {
  uint8_t* bytes = allocateStringBytes(arena, value.size());
  if (bytes == nullptr) return false;
  std::memcpy(bytes, value.data(), value.size());
  record->bytes = bytes;
  record->size = static_cast<uint32_t>(value.size());
  return true;
}

}  // namespace

bool APMPBStringRecordFromNSString(MessageArena* arena, const std::string* value,
                                   ByteRecord* record) {
  // A null string succeeds without allocating. An oversized or invalid value fails before anything
  // is allocated, leaving the record as it was.
  if (value == nullptr) return true;
  if (record == nullptr || value->size() >= std::numeric_limits<uint32_t>::max()) return false;
  if (!APMPBIsValidUTF8(value->data(), value->size())) return false;
  return fillByteRecord(arena, *value, record);
}

// The same as the string conversion without the UTF-8 check, so any byte sequence is accepted.
bool APMPBBytesRecordFromNSData(MessageArena* arena, const std::string* value, ByteRecord* record) {
  if (value == nullptr) return true;
  if (record == nullptr || value->size() >= std::numeric_limits<uint32_t>::max()) return false;
  return fillByteRecord(arena, *value, record);
}

bool APMPBDecodeStringCallback(pb_istream_t* stream, const pb_field_t* /*field*/, void** arg) {
  // The binding's target is the address of the field's slot; a missing binding or target fails the
  // whole decode.
  auto* binding = arg != nullptr ? static_cast<APMPBFieldBinding*>(*arg) : nullptr;
  if (binding == nullptr || binding->target == nullptr) return false;
  void** slot = static_cast<void**>(binding->target);
  if (*slot != nullptr) {
    // The field occurred before: keep the first value.
    auto* record = static_cast<ByteRecord*>(*slot);
    // A present record with null bytes is treated as broken and stops the decode.
    if (record->bytes == nullptr) {
      APMPBPrint("<ERROR> String decoder failed: string data is NULL");
      return false;
    }
    // Reading with a null buffer skips the rest of this occurrence, leaving the stream at the next
    // field.
    return pb_read(stream, nullptr, stream->bytes_left);
  }
  // bytes_left is this field's payload length: 1048576 is accepted, 1048577 is rejected.
  size_t n = stream->bytes_left;
  if (n > kAPMPBMaxStringFieldSize) {
    APMPBPrint("Unable to process proto stream. Buffer is too big. %zu > %d", n,
               static_cast<int>(kAPMPBMaxStringFieldSize));
    return false;
  }
  ByteRecord* record = byteRecordIn(binding->arena, slot);
  if (record == nullptr) return false;
  // Always bytes, also for an empty string (a present, empty value).
  uint8_t* bytes = allocateStringBytes(binding->arena, n);
  if (bytes == nullptr) return false;
  if (!pb_read(stream, bytes, n)) {
    // On a short read the n+1 bytes go back to the arena. The record is left with null bytes and
    // the decode fails.
    binding->arena->release(bytes, APMPBStringAllocationSize(static_cast<uint32_t>(n)));
    return false;
  }
  record->bytes = bytes;
  record->size = static_cast<uint32_t>(n);
  return true;
}

bool APMPBDecodeRepeatedStringCallback(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  auto* binding = arg != nullptr ? static_cast<APMPBFieldBinding*>(*arg) : nullptr;
  if (binding == nullptr || binding->target == nullptr) return false;
  auto* array = static_cast<ArrayRecord*>(binding->target);
  // An occurrence past the count sized in advance fails the decode instead of writing past items.
  if (array->cursor >= array->count) return false;
  // The cursor moves before the item is decoded, so each occurrence gets its own item even if it
  // fails. The item binding lives only for this call.
  APMPBFieldBinding item{binding->arena, &array->items[array->cursor++]};
  void* itemArg = &item;
  return APMPBDecodeStringCallback(stream, field, &itemArg);
}

bool APMPBDecodeRepeatedVarintCallback(pb_istream_t* stream, const pb_field_t* /*field*/,
                                       void** arg) {
  auto* binding = arg != nullptr ? static_cast<APMPBFieldBinding*>(*arg) : nullptr;
  if (binding == nullptr || binding->target == nullptr) return false;
  auto* array = static_cast<ArrayRecord*>(binding->target);
  uint64_t value = 0;
  if (!pb_decode_varint(stream, &value)) return false;
  if (array->cursor >= array->count) return false;
  // Every value, of any integer kind, goes into its own 8-byte cell through the uint64 setter.
  APMPBSetUInt64(binding->arena, &array->items[array->cursor++], value);
  return true;
}

bool APMPBEncodeStringCallback(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  if (arg == nullptr || *arg == nullptr) return false;
  // The argument is the ByteRecord itself, not a binding. A record with null bytes fails the
  // encode; an empty string that was set has bytes and is written with length 0.
  auto* record = static_cast<const ByteRecord*>(*arg);
  if (record->bytes == nullptr) return false;
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, record->bytes, record->size);
}

bool APMPBEncodeRepeatedStringCallback(pb_ostream_t* stream, const pb_field_t* field,
                                       void* const* arg) {
  if (arg == nullptr || *arg == nullptr) return false;
  auto* array = static_cast<const ArrayRecord*>(*arg);
  if (array->items == nullptr) return false;
  for (uint32_t i = 0; i < array->count; ++i) {
    // Each item's address is passed as the argument, so each item must point to a ByteRecord; a
    // null item fails the whole field.
    if (!APMPBEncodeStringCallback(stream, field, &array->items[i])) return false;
  }
  return true;
}

bool APMPBEncodeRepeatedVarintCallback(pb_ostream_t* stream, const pb_field_t* field,
                                       void* const* arg) {
  if (arg == nullptr || *arg == nullptr) return false;
  auto* array = static_cast<const ArrayRecord*>(*arg);
  if (array->items == nullptr) return false;
  for (uint32_t i = 0; i < array->count; ++i) {
    const void* cell = array->items[i];
    if (cell == nullptr) return false;
    uint64_t value;
    // Each cell is read as all eight bytes, so it must be a full 8-byte cell.
    std::memcpy(&value, cell, sizeof(value));
    if (!pb_encode_tag_for_field(stream, field) || !pb_encode_varint(stream, value)) return false;
  }
  return true;
}

int32_t APMPBEncodeMessageToData(const pb_msgdesc_t* fields, const void* source, uint8_t** buffer) {
  if (buffer == nullptr) return -1;
  *buffer = nullptr;
  // The sizing stream counts bytes without writing them, and the second pass writes into a buffer
  // of exactly that count.
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  pb_encode(&sizing, fields, source);
  size_t size = sizing.bytes_written;
  if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return -1;
  // At least one byte is taken, so an empty message (size 0) still gets a non-null buffer rather
  // than looking like out-of-memory.
  auto* bytes = static_cast<uint8_t*>(std::calloc(std::max<size_t>(size, 1), 1));
  if (bytes == nullptr) return -1;
  *buffer = bytes;
  pb_ostream_t stream = pb_ostream_from_buffer(bytes, size);
  if (!pb_encode(&stream, fields, source)) {
    std::free(bytes);
    *buffer = nullptr;
    return -1;
  }
  // Fits in int32 because the size was checked above.
  return static_cast<int32_t>(stream.bytes_written);
}

// The membership runtime's names.
void NANOSetBool(MessageArena* arena, void** slot, bool value) { APMPBSetBool(arena, slot, value); }
void NANOSetUInt32(MessageArena* arena, void** slot, uint32_t value) {
  APMPBSetUInt32(arena, slot, value);
}
void NANOSetUInt64(MessageArena* arena, void** slot, uint64_t value) {
  APMPBSetUInt64(arena, slot, value);
}
void NANOSetFloat(MessageArena* arena, void** slot, float value) {
  APMPBSetFloat(arena, slot, value);
}
void NANOSetDouble(MessageArena* arena, void** slot, double value) {
  APMPBSetDouble(arena, slot, value);
}
void NANOSetString(MessageArena* arena, void** slot, const void* bytes, size_t length) {
  APMPBSetString(arena, slot, bytes, length);
}
void NANOArrayInit(MessageArena* arena, ArrayRecord* record) { APMPBArrayInit(arena, record); }
void NANOStringFieldFree(MessageArena* arena, ByteRecord* record) {
  APMPBStringFieldFree(arena, record);
}
bool NANOStringRecordFromNSString(MessageArena* arena, const std::string* value,
                                  ByteRecord* record) {
  return APMPBStringRecordFromNSString(arena, value, record);
}
bool NANOBytesRecordFromNSData(MessageArena* arena, const std::string* value, ByteRecord* record) {
  return APMPBBytesRecordFromNSData(arena, value, record);
}
bool NANODecodeStringCallback(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  return APMPBDecodeStringCallback(stream, field, arg);
}
bool NANODecodeRepeatedStringCallback(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  return APMPBDecodeRepeatedStringCallback(stream, field, arg);
}
bool NANOEncodeStringCallback(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  return APMPBEncodeStringCallback(stream, field, arg);
}
bool NANOEncodeRepeatedStringCallback(pb_ostream_t* stream, const pb_field_t* field,
                                      void* const* arg) {
  return APMPBEncodeRepeatedStringCallback(stream, field, arg);
}
int32_t NANOEncodeMessageToData(const pb_msgdesc_t* fields, const void* source, uint8_t** buffer) {
  return APMPBEncodeMessageToData(fields, source, buffer);
}

// Walks the bytes left to right and decodes each multi-byte sequence to its code point before
// checking it; any failure returns false at once.
bool APMPBIsValidUTF8(const void* data, size_t length) {
  const auto* s = static_cast<const uint8_t*>(data);
  size_t i = 0;
  while (i < length) {
    // Eight plain ASCII bytes at a time.
    uint64_t eight = 0;
    if (length - i >= sizeof(eight)) {
      std::memcpy(&eight, s + i, sizeof(eight));
      // Eight bytes without a high bit are all ASCII and skipped together; otherwise the check
      // goes on byte by byte from i.
      if ((eight & 0x8080808080808080ULL) == 0) {
        i += sizeof(eight);
        continue;
      }
    }
    uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint32_t min;
    uint32_t cp;
    // The lead byte sets how many continuation bytes follow and the smallest code point that
    // length may carry. A stray continuation byte or a lead of 0xF8 and above fails.
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // The sequence needs extra+1 bytes from i: a two-byte lead as the last byte leaves length - i
    // = 1, which fails.
    if (length - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      uint8_t cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // C0 80 yields 0, below the 0x80 minimum; ED A0 80 yields 0xD800, a surrogate; F4 90 80 80
    // yields 0x110000, past the limit. All three fail.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}
