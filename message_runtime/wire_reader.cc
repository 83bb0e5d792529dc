/*
 * Slow paths of the varint readers: each advances p and returns null or nanopb's reason string,
 * writing the value only on success.
 */
#include "message_runtime/wire_reader.h"

namespace measurement_messages {

const char* ReadLongVarint32(const uint8_t*& p, const uint8_t* end, uint32_t* value) {
  if (p == end) return "end-of-stream";
  uint8_t byte = *p++;
  if ((byte & 0x80) == 0) {
    *value = byte;
    return nullptr;
  }
  uint32_t result = byte & 0x7F;
  unsigned bitpos = 7;
  do {
    if (p == end) return "end-of-stream";
    byte = *p++;
    if (bitpos >= 32) {
      // Past 32 bits only a sign extension of a negative 32-bit value, or zeros, may follow.
      const uint8_t signExtension = bitpos < 63 ? 0xFF : 0x01;
      const bool validExtension =
          (byte & 0x7F) == 0x00 || ((result >> 31) != 0 && byte == signExtension);
      // For example, -1 as int32 is nine 0xFF bytes and then 0x01; a larger tenth byte, or any
      // byte after it, is refused.
      if (bitpos >= 64 || !validExtension) return "varint overflow";
    } else if (bitpos == 28) {
      // The fifth byte holds only bits 28 to 31; its higher bits must be zero, or set together
      // with bit 31.
      if ((byte & 0x70) != 0 && (byte & 0x78) != 0x78) return "varint overflow";
      result |= static_cast<uint32_t>(byte & 0x0F) << bitpos;
    } else {
      result |= static_cast<uint32_t>(byte & 0x7F) << bitpos;
    }
    bitpos += 7;
  } while (byte & 0x80);
  *value = result;
  return nullptr;
}

const char* ReadVarint64(const uint8_t*& p, const uint8_t* end, uint64_t* value) {
  uint64_t result = 0;
  unsigned bitpos = 0;
  uint8_t byte = 0;
  do {
    if (p == end) return "end-of-stream";
    byte = *p++;
    // At bit 63 only one bit is left, so a tenth byte above 1, continuation bit included, is
    // refused and no varint runs past ten bytes.
    if (bitpos >= 63 && (byte & 0xFE) != 0) return "varint overflow";
    result |= static_cast<uint64_t>(byte & 0x7F) << bitpos;
    bitpos += 7;
  } while (byte & 0x80);
  *value = result;
  return nullptr;
}

}  // namespace measurement_messages
