// An independent reader of protocol-buffer bytes, keyed by tag, for tests that check what the
// system writes or sends (upload bodies, stored bundles, configuration requests). It knows nothing
// of the message runtime or nanopb: it splits bytes into (tag, wire type, value) fields, in wire
// order, and reads sub-messages on demand, so a test states the expected wire form in its own
// terms:
//
//   ASSERT_OK_AND_ASSIGN(ProtoMessage batch, ProtoMessage::Parse(body));
//   auto bundles = batch.messages(1);          // every tag-1 field as a message
//   EXPECT_EQ(bundles->at(0).string(8), "ios");
//
// Getters of one value read the last occurrence (as protocol buffers merge singular fields) and
// fail with a status when the tag is absent or has another wire type.
#ifndef TESTING_PROTO_READER_H_
#define TESTING_PROTO_READER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace testing_support {

enum class WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

struct ProtoField {
  uint32_t tag = 0;
  WireType wireType = WireType::kVarint;
  uint64_t number = 0;  // the varint, or the raw 32 or 64 bits of a fixed field
  std::string bytes;    // a length-delimited field's contents (a group's raw contents)
};

class ProtoMessage {
 public:
  // Fails on a truncated or malformed field; an empty input is an empty message.
  static absl::StatusOr<ProtoMessage> Parse(std::string_view bytes);

  const std::vector<ProtoField>& fields() const { return fields_; }
  // The tags in wire order, repeats included.
  std::vector<uint32_t> tags() const;
  size_t count(uint32_t tag) const;
  bool has(uint32_t tag) const { return count(tag) > 0; }
  std::vector<const ProtoField*> all(uint32_t tag) const;

  absl::StatusOr<uint64_t> varint(uint32_t tag) const;
  absl::StatusOr<int64_t> int64(uint32_t tag) const;
  absl::StatusOr<int32_t> int32(uint32_t tag) const;
  absl::StatusOr<bool> boolean(uint32_t tag) const;
  absl::StatusOr<double> doubleValue(uint32_t tag) const;
  absl::StatusOr<float> floatValue(uint32_t tag) const;
  absl::StatusOr<std::string> string(uint32_t tag) const;
  absl::StatusOr<ProtoMessage> message(uint32_t tag) const;

  // Every occurrence, in order.
  absl::StatusOr<std::vector<ProtoMessage>> messages(uint32_t tag) const;
  absl::StatusOr<std::vector<std::string>> strings(uint32_t tag) const;
  // Varints written one per field or packed into length-delimited runs (both may mix).
  absl::StatusOr<std::vector<uint64_t>> varints(uint32_t tag) const;

  // The message encoded again without the fields of `tag`: the other fields in wire order, with
  // minimal varints (as encoders write them). For checking a digest that an encoder computed over
  // a message before it added the digest field.
  std::string EncodeWithout(uint32_t tag) const;

  // A readable dump ("1: 5", "2: \"text\"", "3 { ... }") for failure messages. Length-delimited
  // fields that parse as messages are shown as messages.
  std::string DebugString(int indent = 0) const;

 private:
  absl::StatusOr<const ProtoField*> last(uint32_t tag, WireType wireType) const;

  std::vector<ProtoField> fields_;
};

}  // namespace testing_support

#endif  // TESTING_PROTO_READER_H_
