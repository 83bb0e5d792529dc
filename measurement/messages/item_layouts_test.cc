// The items of a repeated field are counted before the record's arrays are made, so a sender's
// layout must not change what arrives. For every repeated field of every message of both
// protocols (found by walking the schemas: at the top of a message and inside each of its single
// sub-messages), the same three items are sent spread apart by fields the message does not define,
// as a packed run followed by one more (numbers), and over two occurrences of the single
// sub-message that holds them (which merge). Each decodes to the three items, in order: its
// encoding is the items written one after another.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "gtest/gtest.h"
#include "measurement/messages/measurement_messages.h"
#include "message_runtime/testdata/nano_test_messages.h"
#include "testing/bytes.h"

namespace {

using measurement_messages::FieldSchema;
using measurement_messages::MessageSchema;
using testing_support::delimitedBytes;
using testing_support::keyBytes;
using testing_support::varintBytes;

// Numbers of one, two and three bytes on the wire.
constexpr uint64_t kNumbers[] = {1, 300, 70000};

bool IsNumber(const FieldSchema& field) {
  return !(field.kind & (KindMessage | KindString | KindBytes));
}

// Item `i` of a repeated field, as its own entry: an empty message, a short text, or a number.
std::string Item(const FieldSchema& field, int i) {
  if (field.kind & KindMessage) return delimitedBytes(field.tag, "");
  if (field.kind & (KindString | KindBytes))
    return delimitedBytes(field.tag, "item " + std::to_string(i));
  return keyBytes(field.tag, 0) + varintBytes(kNumbers[i]);
}

std::string Items(const FieldSchema& field) {
  return Item(field, 0) + Item(field, 1) + Item(field, 2);
}

// A varint field with a tag past every tag the message defines.
std::string Unknown(const MessageSchema& schema) {
  uint32_t tag = 0;
  for (int32_t id = 0; id < schema.fieldCount; ++id) tag = std::max(tag, schema.fields[id].tag);
  return keyBytes(tag + 1, 0) + varintBytes(7);
}

std::string Apart(const MessageSchema& schema, const FieldSchema& field) {
  const std::string unknown = Unknown(schema);
  return unknown + Item(field, 0) + unknown + Item(field, 1) + unknown + Item(field, 2);
}

std::string Packed(const FieldSchema& field) {
  return delimitedBytes(field.tag, varintBytes(kNumbers[0]) + varintBytes(kNumbers[1])) +
         Item(field, 2);
}

struct Layout {
  std::string name;
  std::string wire;
  std::string expected;  // the decoded message's encoding
};

// Every layout of every repeated field of `top`, directly and one single sub-message down.
std::vector<Layout> Layouts(const MessageSchema& top) {
  std::vector<Layout> layouts;
  auto add = [&](const MessageSchema& holder, const FieldSchema& field, const std::string& prefix,
                 const FieldSchema* sub) {
    auto wrap = [&](const std::string& inner) {
      return sub == nullptr ? inner : delimitedBytes(sub->tag, inner);
    };
    const std::string expected = wrap(Items(field));
    layouts.push_back({prefix + field.name + " apart", wrap(Apart(holder, field)), expected});
    if (IsNumber(field)) {
      layouts.push_back({prefix + field.name + " packed", wrap(Packed(field)), expected});
    }
    if (sub != nullptr) {
      layouts.push_back(
          {prefix + field.name + " over two occurrences",
           wrap(Item(field, 0)) + Unknown(top) + wrap(Item(field, 1) + Item(field, 2)), expected});
    }
  };
  for (int32_t id = 0; id < top.fieldCount; ++id) {
    const FieldSchema& field = top.fields[id];
    if (field.kind & KindRepeated) {
      add(top, field, std::string(top.messageID) + ".", nullptr);
    } else if (field.kind & KindMessage) {
      const MessageSchema& sub = *field.message;
      for (int32_t subID = 0; subID < sub.fieldCount; ++subID) {
        if (sub.fields[subID].kind & KindRepeated) {
          add(sub, sub.fields[subID], std::string(top.messageID) + "." + field.name + ".", &field);
        }
      }
    }
  }
  return layouts;
}

TEST(ItemLayoutsTest, EveryLayoutOfTheSameItemsDecodesToThem) {
  std::vector<const MessageSchema*> schemas(APMPBAllMessageSchemas().begin(),
                                            APMPBAllMessageSchemas().end());
  schemas.insert(schemas.end(), NANOTestAllMessageSchemas().begin(),
                 NANOTestAllMessageSchemas().end());
  constexpr measurement_messages::DecodeLimits kLimits{.maxFields = 1 << 12,
                                                       .maxTextBytes = 1 << 12};
  size_t rows = 0;
  size_t packed = 0;
  size_t merged = 0;
  for (const MessageSchema* schema : schemas) {
    for (const Layout& layout : Layouts(*schema)) {
      SCOPED_TRACE(layout.name + ": " + absl::BytesToHexString(layout.wire));
      ++rows;
      packed += layout.name.ends_with(" packed");
      merged += layout.name.ends_with(" occurrences");
      MessageInfo* info = measurement_messages::MessageNew(*schema);
      ASSERT_NE(info, nullptr);
      ASSERT_TRUE(measurement_messages::MessageDecode(
          *schema, reinterpret_cast<const uint8_t*>(layout.wire.data()), layout.wire.size(), info,
          kLimits));
      std::string encoded;
      EXPECT_TRUE(measurement_messages::MessageEncodeToString(*schema, info, &encoded));
      EXPECT_EQ(absl::BytesToHexString(encoded), absl::BytesToHexString(layout.expected));
      measurement_messages::MessageFree(*schema, info);
    }
  }
  // The schemas hold each kind of layout: the rows above reached every path they guard.
  EXPECT_GT(rows, 0u);
  EXPECT_GT(packed, 0u);
  EXPECT_GT(merged, 0u);
}

}  // namespace
