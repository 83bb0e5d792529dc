/*
 * Decodes protocol-buffer wire format without a schema into an ordered list of fields, for tests
 * that check encoded messages independently of a message runtime. Parse walks the bytes with a
 * Cursor, reads each key with readKey and stores varint and fixed values as numbers;
 * length-delimited and group contents are stored as raw bytes. Nested messages are parsed again
 * each time message() or messages() is called. Typed accessors take the last field with a tag and
 * check its wire type, EncodeWithout re-encodes every field but one tag, and DebugString prints
 * nested messages recursively. Malformed input gives InvalidArgument with the byte offset, an
 * absent tag NotFound, and a wrong wire type FailedPrecondition.
 */
#include "testing/proto_reader.h"

#include <cstring>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace testing_support {
namespace {

// The largest field number that still fits in 32 bits once shifted left past the three wire-type
// bits.
constexpr uint32_t kMaxTag = (1u << 29) - 1;
// Bounds skipGroup's recursion so deeply nested groups fail instead of exhausting the stack.
constexpr int kMaxGroupDepth = 64;

class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return pos_ >= bytes_.size(); }
  size_t position() const { return pos_; }

  // Each byte adds seven bits, low bits first; 0xAC 0x02 gives 0x2C + 2*128 = 300. At most ten
  // bytes are read.
  absl::StatusOr<uint64_t> readVarint() {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (done()) return error("truncated varint");
      auto byte = static_cast<uint8_t>(bytes_[pos_++]);
      // At shift 63 only one bit of the 64 remains, so the tenth byte may only be 0 or 1.
      if (shift == 63 && byte > 1) return error("varint longer than 64 bits");
      value |= static_cast<uint64_t>(byte & 0x7F) << shift;
      if ((byte & 0x80) == 0) return value;
    }
    return error("varint longer than 10 bytes");
  }

  absl::StatusOr<uint64_t> readFixed(size_t size) {
    // pos_ never exceeds the buffer size, so this subtraction cannot wrap and a short buffer is
    // caught before any read.
    if (bytes_.size() - pos_ < size) return error("truncated fixed-width value");
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) {
      // Little-endian: the first byte is the lowest.
      value |= static_cast<uint64_t>(static_cast<uint8_t>(bytes_[pos_ + i])) << (8 * i);
    }
    pos_ += size;
    return value;
  }

  absl::StatusOr<std::string_view> readBytes(uint64_t length) {
    // Comparing against the remaining length instead of adding to pos_ means a huge length from a
    // varint cannot overflow.
    if (length > bytes_.size() - pos_) return error("length runs past the end");
    std::string_view out = bytes_.substr(pos_, length);
    pos_ += length;
    return out;
  }

  absl::Status error(std::string_view what) const {
    // Reports the offset after the failing read, as in "truncated varint at byte 7".
    return absl::InvalidArgumentError(absl::StrFormat("%s at byte %d", what, pos_));
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

// Reads one field's key; fails on tag 0, a tag past the limit or an unknown wire type.
absl::Status readKey(Cursor& cursor, uint32_t* tag, WireType* wireType) {
  absl::StatusOr<uint64_t> key = cursor.readVarint();
  if (!key.ok()) return key.status();
  // The low three bits are the wire type and the rest the tag, so key 0x0A is tag 1,
  // length-delimited.
  uint64_t number = *key >> 3;
  uint32_t type = static_cast<uint32_t>(*key & 7);
  if (number == 0 || number > kMaxTag) return cursor.error("invalid tag");
  // Only wire types 0 to 5 exist; 6 and 7 are rejected.
  if (type > 5) return cursor.error("invalid wire type");
  *tag = static_cast<uint32_t>(number);
  *wireType = static_cast<WireType>(type);
  return absl::OkStatus();
}

// Skips a group's fields up to its end marker; returns its raw contents.
absl::StatusOr<std::string_view> skipGroup(Cursor& cursor, std::string_view bytes, uint32_t tag,
                                           int depth) {
  if (depth > kMaxGroupDepth) return cursor.error("groups nested too deeply");
  size_t start = cursor.position();
  while (true) {
    if (cursor.done()) return cursor.error("unterminated group");
    size_t fieldStart = cursor.position();
    uint32_t innerTag;
    WireType type;
    if (absl::Status s = readKey(cursor, &innerTag, &type); !s.ok()) return s;
    switch (type) {
      case WireType::kEndGroup:
        // An end-group key is accepted only with the same tag as the group's start.
        if (innerTag != tag) return cursor.error("mismatched end of group");
        // Ends at fieldStart, so the end-group key itself is left out of the contents.
        return bytes.substr(start, fieldStart - start);
      case WireType::kVarint:
        if (auto v = cursor.readVarint(); !v.ok()) return v.status();
        break;
      case WireType::kFixed64:
        if (auto v = cursor.readFixed(8); !v.ok()) return v.status();
        break;
      case WireType::kFixed32:
        if (auto v = cursor.readFixed(4); !v.ok()) return v.status();
        break;
      case WireType::kLengthDelimited: {
        auto length = cursor.readVarint();
        if (!length.ok()) return length.status();
        if (auto b = cursor.readBytes(*length); !b.ok()) return b.status();
        break;
      }
      case WireType::kStartGroup:
        if (auto g = skipGroup(cursor, bytes, innerTag, depth + 1); !g.ok()) return g.status();
        break;
    }
  }
}

// Names wire types for FailedPrecondition messages.
const char* wireName(WireType type) {
  switch (type) {
    case WireType::kVarint:
      return "varint";
    case WireType::kFixed64:
      return "64-bit";
    case WireType::kLengthDelimited:
      return "length-delimited";
    case WireType::kStartGroup:
      return "start-group";
    case WireType::kEndGroup:
      return "end-group";
    case WireType::kFixed32:
      return "32-bit";
  }
  // Reached only for a value outside the enum.
  return "?";
}

}  // namespace

// Empty input gives a message with no fields. Fields keep their order, and repeated tags are all
// kept.
absl::StatusOr<ProtoMessage> ProtoMessage::Parse(std::string_view bytes) {
  ProtoMessage message;
  Cursor cursor(bytes);
  while (!cursor.done()) {
    ProtoField field;
    if (absl::Status s = readKey(cursor, &field.tag, &field.wireType); !s.ok()) return s;
    switch (field.wireType) {
      case WireType::kVarint: {
        auto v = cursor.readVarint();
        if (!v.ok()) return v.status();
        field.number = *v;
        break;
      }
      case WireType::kFixed64:
      case WireType::kFixed32: {
        auto v = cursor.readFixed(field.wireType == WireType::kFixed64 ? 8 : 4);
        if (!v.ok()) return v.status();
        field.number = *v;
        break;
      }
      case WireType::kLengthDelimited: {
        auto length = cursor.readVarint();
        if (!length.ok()) return length.status();
        auto b = cursor.readBytes(*length);
        if (!b.ok()) return b.status();
        field.bytes = std::string(*b);
        break;
      }
      case WireType::kStartGroup: {
        // Group contents are stored without the end-group key; EncodeWithout adds it back.
        auto g = skipGroup(cursor, bytes, field.tag, 1);
        if (!g.ok()) return g.status();
        field.bytes = std::string(*g);
        break;
      }
      case WireType::kEndGroup:
        return cursor.error("end of group without a start");
    }
    message.fields_.push_back(std::move(field));
  }
  return message;
}

namespace {

void appendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void appendKey(std::string& out, uint32_t tag, WireType wireType) {
  appendVarint(out, (uint64_t{tag} << 3) | static_cast<uint8_t>(wireType));
}

}  // namespace

// Varints are written in their shortest form, so an over-long varint in the parsed input comes
// back shorter; otherwise fields are re-encoded in their original order.
std::string ProtoMessage::EncodeWithout(uint32_t tag) const {
  std::string out;
  for (const ProtoField& f : fields_) {
    if (f.tag == tag) continue;
    appendKey(out, f.tag, f.wireType);
    switch (f.wireType) {
      case WireType::kVarint:
        appendVarint(out, f.number);
        break;
      case WireType::kFixed64:
      case WireType::kFixed32:
        // Fixed values are written back little-endian, matching readFixed.
        for (int i = 0; i < (f.wireType == WireType::kFixed64 ? 8 : 4); ++i) {
          out.push_back(static_cast<char>((f.number >> (8 * i)) & 0xff));
        }
        break;
      case WireType::kLengthDelimited:
        appendVarint(out, f.bytes.size());
        out += f.bytes;
        break;
      case WireType::kStartGroup:
        out += f.bytes;
        // The start key was written above; the stored contents lack the end key, so it is added
        // here.
        appendKey(out, f.tag, WireType::kEndGroup);
        break;
      case WireType::kEndGroup:
        break;
    }
  }
  return out;
}

std::vector<uint32_t> ProtoMessage::tags() const {
  std::vector<uint32_t> out;
  for (const ProtoField& f : fields_) out.push_back(f.tag);
  return out;
}

size_t ProtoMessage::count(uint32_t tag) const {
  size_t n = 0;
  for (const ProtoField& f : fields_) n += f.tag == tag;
  return n;
}

// The pointers refer to fields_ and live only as long as this message.
std::vector<const ProtoField*> ProtoMessage::all(uint32_t tag) const {
  std::vector<const ProtoField*> out;
  for (const ProtoField& f : fields_) {
    if (f.tag == tag) out.push_back(&f);
  }
  return out;
}

// The last field with the tag decides, as for a singular field: tag 2 as a varint followed by tag
// 2 as bytes makes varint(2) fail with FailedPrecondition.
absl::StatusOr<const ProtoField*> ProtoMessage::last(uint32_t tag, WireType wireType) const {
  const ProtoField* found = nullptr;
  for (const ProtoField& f : fields_) {
    if (f.tag == tag) found = &f;
  }
  if (found == nullptr) return absl::NotFoundError(absl::StrCat("no field with tag ", tag));
  if (found->wireType != wireType) {
    return absl::FailedPreconditionError(
        absl::StrCat("tag ", tag, " is ", wireName(found->wireType), ", not ", wireName(wireType)));
  }
  return found;
}

absl::StatusOr<uint64_t> ProtoMessage::varint(uint32_t tag) const {
  auto f = last(tag, WireType::kVarint);
  if (!f.ok()) return f.status();
  return (*f)->number;
}

absl::StatusOr<int64_t> ProtoMessage::int64(uint32_t tag) const {
  auto v = varint(tag);
  if (!v.ok()) return v.status();
  return static_cast<int64_t>(*v);
}

absl::StatusOr<int32_t> ProtoMessage::int32(uint32_t tag) const {
  auto v = varint(tag);
  if (!v.ok()) return v.status();
  // Keeps the low 32 bits, so 4294967295, or the ten-byte encoding of -1, both read as -1.
  return static_cast<int32_t>(static_cast<uint32_t>(*v));
}

absl::StatusOr<bool> ProtoMessage::boolean(uint32_t tag) const {
  auto v = varint(tag);
  if (!v.ok()) return v.status();
  return *v != 0;
}

absl::StatusOr<double> ProtoMessage::doubleValue(uint32_t tag) const {
  auto f = last(tag, WireType::kFixed64);
  if (!f.ok()) return f.status();
  double d;
  // The stored 64 bits are reinterpreted as a double, not converted.
  std::memcpy(&d, &(*f)->number, sizeof(d));
  return d;
}

absl::StatusOr<float> ProtoMessage::floatValue(uint32_t tag) const {
  auto f = last(tag, WireType::kFixed32);
  if (!f.ok()) return f.status();
  auto bits = static_cast<uint32_t>((*f)->number);
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

absl::StatusOr<std::string> ProtoMessage::string(uint32_t tag) const {
  auto f = last(tag, WireType::kLengthDelimited);
  if (!f.ok()) return f.status();
  return (*f)->bytes;
}

// The bytes are parsed again on every call; parse errors come back as InvalidArgument.
absl::StatusOr<ProtoMessage> ProtoMessage::message(uint32_t tag) const {
  auto f = last(tag, WireType::kLengthDelimited);
  if (!f.ok()) return f.status();
  return Parse((*f)->bytes);
}

// No matching field gives an empty vector rather than NotFound, and any non-length-delimited field
// with the tag fails the whole list.
absl::StatusOr<std::vector<ProtoMessage>> ProtoMessage::messages(uint32_t tag) const {
  std::vector<ProtoMessage> out;
  for (const ProtoField* f : all(tag)) {
    if (f->wireType != WireType::kLengthDelimited) {
      return absl::FailedPreconditionError(absl::StrCat("tag ", tag, " is not length-delimited"));
    }
    auto m = Parse(f->bytes);
    if (!m.ok()) return m.status();
    out.push_back(*std::move(m));
  }
  return out;
}

absl::StatusOr<std::vector<std::string>> ProtoMessage::strings(uint32_t tag) const {
  std::vector<std::string> out;
  for (const ProtoField* f : all(tag)) {
    if (f->wireType != WireType::kLengthDelimited) {
      return absl::FailedPreconditionError(absl::StrCat("tag ", tag, " is not length-delimited"));
    }
    out.push_back(f->bytes);
  }
  return out;
}

// Accepts both unpacked varints and packed runs, so a length-delimited field holding 03 8E 02
// yields 3 and 270.
absl::StatusOr<std::vector<uint64_t>> ProtoMessage::varints(uint32_t tag) const {
  std::vector<uint64_t> out;
  for (const ProtoField* f : all(tag)) {
    if (f->wireType == WireType::kVarint) {
      out.push_back(f->number);
    } else if (f->wireType == WireType::kLengthDelimited) {
      Cursor cursor(f->bytes);
      while (!cursor.done()) {
        auto v = cursor.readVarint();
        if (!v.ok()) return v.status();
        out.push_back(*v);
      }
    } else {
      return absl::FailedPreconditionError(absl::StrCat("tag ", tag, " is not a varint"));
    }
  }
  return out;
}

std::string ProtoMessage::DebugString(int indent) const {
  std::string out;
  std::string pad(indent * 2, ' ');
  for (const ProtoField& f : fields_) {
    switch (f.wireType) {
      case WireType::kVarint:
        absl::StrAppend(&out, pad, f.tag, ": ", f.number, "\n");
        break;
      case WireType::kFixed64:
      case WireType::kFixed32:
        absl::StrAppend(&out, pad, f.tag, ": 0x", absl::Hex(f.number), "\n");
        break;
      case WireType::kLengthDelimited:
      case WireType::kStartGroup: {
        auto inner = Parse(f.bytes);
        bool printable = true;
        // char may be signed, so bytes at or above 0x80 compare below 0x20 and count as not
        // printable.
        for (char c : f.bytes) printable = printable && c >= 0x20 && c < 0x7F;
        // Bytes that parse are shown as a nested message only if they are non-empty and contain
        // some unprintable byte; printable text is quoted even when it would also parse.
        if (inner.ok() && !f.bytes.empty() && !printable) {
          absl::StrAppend(&out, pad, f.tag, " {\n", inner->DebugString(indent + 1), pad, "}\n");
        } else {
          absl::StrAppend(&out, pad, f.tag, ": \"", f.bytes, "\"\n");
        }
        break;
      }
      case WireType::kEndGroup:
        break;
    }
  }
  return out;
}

}  // namespace testing_support
