// Reading a message's encoding in place, field by field, straight from its bytes: what nanopb's
// pb_decode_tag, pb_decode_varint32, pb_decode_varint and pb_skip_field answer over a buffer (the
// same keys, lengths, varints and skips accepted and refused, except that a skipped varint longer
// than 10 bytes is refused), without a stream and its calls per byte. For walking many small stored
// messages (raw events, a queued bundle's events) where the message runtime's records are not
// needed.
#ifndef MESSAGE_RUNTIME_WIRE_READER_H_
#define MESSAGE_RUNTIME_WIRE_READER_H_

#include <pb.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace measurement_messages {

// Each reader advances `p` past what it read and answers null on success, or nanopb's reason for
// refusing ("end-of-stream", "varint overflow", "invalid wire_type"); `p` is then unspecified.

// A varint has at most 10 bytes on the wire (64 bits, 7 to a byte). Every reader here refuses a
// longer one where it meets it, so that the bytes a reader walks are bounded by the fields it
// counts: nanopb's pb_skip_field would walk a varint to its end however long.
inline constexpr size_t kMaxVarintBytes = 10;

// The bytes `value` takes as a varint on the wire.
inline constexpr size_t VarintSize(uint64_t value) {
  size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}
inline constexpr const char* kVarintTooLong = "varint longer than 10 bytes";

// Steps over a varint: null, or "end-of-stream", or kVarintTooLong at its 11th byte.
inline const char* SkipVarint(const uint8_t*& p, const uint8_t* end) {
  const uint8_t* const limit =
      end - p > static_cast<ptrdiff_t>(kMaxVarintBytes) ? p + kMaxVarintBytes : end;
  while (p != limit) {
    if ((*p++ & 0x80) == 0) return nullptr;
  }
  return p == end ? "end-of-stream" : kVarintTooLong;
}

// A varint of at most 32 significant bits, as pb_decode_varint32 reads it (the same overlong forms
// accepted, the same refused).
const char* ReadLongVarint32(const uint8_t*& p, const uint8_t* end, uint32_t* value);
inline const char* ReadVarint32(const uint8_t*& p, const uint8_t* end, uint32_t* value) {
  if (p != end && (*p & 0x80) == 0) {
    *value = *p++;
    return nullptr;
  }
  return ReadLongVarint32(p, end, value);
}

// A key or a length is a 32-bit number: 5 bytes hold any, and no encoder writes one longer. Readers
// of bytes from outside refuse a longer one where they meet it (nanopb reads up to 10), so that the
// bytes a field may take on the wire are bounded by its counted parts.
inline constexpr size_t kMaxVarint32Bytes = 5;
inline constexpr const char* kVarint32TooLong = "key or length longer than 5 bytes";
inline const char* ReadShortVarint32(const uint8_t*& p, const uint8_t* end, uint32_t* value) {
  const uint8_t* const start = p;
  if (const char* error = ReadVarint32(p, end, value)) return error;
  return p - start > static_cast<ptrdiff_t>(kMaxVarint32Bytes) ? kVarint32TooLong : nullptr;
}

// A 64-bit varint, as pb_decode_varint reads it.
const char* ReadVarint64(const uint8_t*& p, const uint8_t* end, uint64_t* value);

// A varint in its shortest form (no trailing groups of zero bits) that pb_decode_varint reads as
// well: false for anything else, a longer form of the same number included. For callers that
// keep encodings only when writing them again would give the same bytes.
inline bool ReadShortestVarint(const uint8_t*& p, const uint8_t* end, uint64_t* value) {
  uint64_t result = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (p == end) return false;
    const uint8_t byte = *p++;
    if (shift == 63 && (byte & 0xFE) != 0) return false;
    result |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      if (byte == 0 && shift != 0) return false;
      *value = result;
      return true;
    }
  }
}

// One field of an encoding.
struct WireField {
  uint32_t tag = 0;  // the key's field number; 0 for a zero key, which is read like any other
  pb_wire_type_t wireType = PB_WT_VARINT;
  // The value's bytes: a length-delimited field's body, a varint's bytes, the 4 or 8 bytes of a
  // fixed-size value.
  std::string_view value;
  std::string_view whole;  // the field's whole entry: key, length and value
};

// Reads the field at the front of `*bytes` and drops it from there: the key as pb_decode_tag reads
// it, then a length-delimited value (its length as pb_decode_varint32 reads it, within the bytes
// left) or the value pb_skip_field skips (a varint to its first byte without the high bit, within
// kMaxVarintBytes; 8 or 4 bytes); a key or a length longer than kMaxVarint32Bytes is refused, as
// the message decoder refuses it. False, with `*bytes` unchanged, when the bytes there do not make
// a field.
// Inline: it runs for every field of every stored event.
inline bool ReadWireField(std::string_view* bytes, WireField* field) {
  const auto* start = reinterpret_cast<const uint8_t*>(bytes->data());
  const uint8_t* end = start + bytes->size();
  const uint8_t* p = start;
  uint32_t key = 0;
  if (ReadShortVarint32(p, end, &key) != nullptr) return false;
  const auto wireType = static_cast<pb_wire_type_t>(key & 7);
  const uint8_t* value = p;
  switch (wireType) {
    case PB_WT_VARINT:
      if (SkipVarint(p, end) != nullptr) return false;
      break;
    case PB_WT_64BIT:
      if (end - p < 8) return false;
      p += 8;
      break;
    case PB_WT_32BIT:
      if (end - p < 4) return false;
      p += 4;
      break;
    case PB_WT_STRING: {
      uint32_t size = 0;
      if (ReadShortVarint32(p, end, &size) != nullptr || static_cast<size_t>(end - p) < size) {
        return false;
      }
      value = p;
      p += size;
      break;
    }
    default:
      return false;
  }
  field->tag = key >> 3;
  field->wireType = wireType;
  field->value = std::string_view(reinterpret_cast<const char*>(value), p - value);
  field->whole = std::string_view(bytes->data(), p - start);
  bytes->remove_prefix(p - start);
  return true;
}

// A fixed-size value's bytes (8 or 4, little-endian on the wire) as pb_decode_fixed64/32 read them.
inline uint64_t WireFixed64(std::string_view value) {
  uint64_t bits = 0;
  for (size_t i = 0; i < 8 && i < value.size(); ++i) {
    bits |= static_cast<uint64_t>(static_cast<uint8_t>(value[i])) << (8 * i);
  }
  return bits;
}
inline double WireDouble(std::string_view value) {
  const uint64_t bits = WireFixed64(value);
  double real = 0;
  std::memcpy(&real, &bits, sizeof(real));
  return real;
}

}  // namespace measurement_messages

#endif  // MESSAGE_RUNTIME_WIRE_READER_H_
