/*
 * Checks the wire reader against hand-written bytes: every wire type read by tag, repeated and
 * packed fields, rejection of malformed input, groups kept whole, and re-encoding without one tag.
 * Each test spells out its expected wire form in the comment above its input.
 */
#include "testing/proto_reader.h"

#include <string>

#include "gtest/gtest.h"
#include "testing/bytes.h"

namespace testing_support {
namespace {

TEST(ProtoReaderTest, ReadsEveryWireTypeByTag) {
  // 1: varint 150; 2: "hi"; 3: fixed64 1.5; 4: fixed32 -2.0f; 5: varint -1 (ten bytes).
  std::string input = bytes({0x08, 0x96, 0x01,                                      //
                             0x12, 0x02, 'h',  'i',                                 //
                             0x19, 0,    0,    0,    0,    0,    0,    0xF8, 0x3F,  //
                             0x25, 0,    0,    0,    0xC0,                          //
                             0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  auto message = ProtoMessage::Parse(input);
  ASSERT_TRUE(message.ok()) << message.status();
  EXPECT_EQ(message->tags(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(*message->varint(1), 150u);
  EXPECT_EQ(*message->string(2), "hi");
  // Both values are exactly representable, so exact equality holds once the raw bits of each fixed
  // field are read as a double or a float.
  EXPECT_EQ(*message->doubleValue(3), 1.5);
  EXPECT_EQ(*message->floatValue(4), -2.0f);
  // The same ten-byte varint must read as -1 both ways, because protocol buffers sign-extend a
  // negative int32 to the full ten bytes.
  EXPECT_EQ(*message->int64(5), -1);
  EXPECT_EQ(*message->int32(5), -1);
}

TEST(ProtoReaderTest, ReadsNestedMessagesRepeatsAndPackedRuns) {
  // 1 { 1: 7 } 1 { 1: 8 }; 2: 3, 2: packed [4, 300]; 9: 1 then 9: 0 (last wins).
  std::string input = bytes({0x0A, 0x02, 0x08, 0x07, 0x0A, 0x02, 0x08, 0x08,  //
                             0x10, 0x03, 0x12, 0x03, 0x04, 0xAC, 0x02,        //
                             0x48, 0x01, 0x48, 0x00});
  auto message = ProtoMessage::Parse(input);
  ASSERT_TRUE(message.ok()) << message.status();
  auto items = message->messages(1);
  ASSERT_TRUE(items.ok());
  ASSERT_EQ(items->size(), 2u);
  // Index 1 is the second occurrence, which shows that each sub-message is parsed on its own and
  // that wire order is kept.
  EXPECT_EQ(*items->at(1).varint(1), 8u);
  // The lone tag-2 varint and the packed run merge into one list in wire order, and 300 needs two
  // bytes inside the run.
  EXPECT_EQ(*message->varints(2), (std::vector<uint64_t>{3, 4, 300}));
  EXPECT_EQ(message->count(9), 2u);
  EXPECT_FALSE(*message->boolean(9));
}

TEST(ProtoReaderTest, RejectsMalformedInputAndWrongQuestions) {
  struct Case {
    const char* name;
    std::string input;
  };
  // Each input must fail Parse on its own: a truncated value, a length beyond the input, an
  // impossible tag or wire type, unbalanced groups, and a varint longer than the ten bytes any
  // 64-bit value needs.
  const Case cases[] = {
      {"truncated varint", bytes({0x08, 0x80})},
      {"length past the end", bytes({0x12, 0x05, 'a'})},
      {"huge length", bytes({0x12, 0x80, 0x80, 0x80, 0x80, 0x08})},
      {"tag zero", bytes({0x00, 0x01})},
      {"wire type 7", bytes({0x0F})},
      {"truncated fixed64", bytes({0x09, 1, 2, 3})},
      {"unterminated group", bytes({0x0B, 0x08, 0x01})},
      {"stray end of group", bytes({0x0C})},
      {"eleven-byte varint",
       bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ProtoMessage::Parse(c.input).ok()) << c.name;
  }
  auto message = ProtoMessage::Parse(bytes({0x08, 0x01}));
  ASSERT_TRUE(message.ok());
  // A wrong wire type and an absent tag fail with different codes, so a test can tell them apart.
  EXPECT_EQ(message->string(1).status().code(), absl::StatusCode::kFailedPrecondition);
  EXPECT_EQ(message->varint(2).status().code(), absl::StatusCode::kNotFound);
}

TEST(ProtoReaderTest, KeepsGroupsAsRawContents) {
  auto message = ProtoMessage::Parse(bytes({0x0B, 0x10, 0x05, 0x0C, 0x18, 0x01}));
  ASSERT_TRUE(message.ok()) << message.status();
  // The end-of-group marker is not a field, so only the group's tag and the field after it appear.
  EXPECT_EQ(message->tags(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(message->fields()[0].bytes, bytes({0x10, 0x05}));
}

TEST(ProtoReaderTest, EncodesAgainWithoutOneTag) {
  // Every wire type, a group, a ten-byte varint and two fields of the tag to leave out.
  const std::string kept =
      bytes({0x08, 0x96, 0x01,                                      //
             0x12, 0x02, 'h',  'i',                                 //
             0x19, 0,    0,    0,    0,    0,    0,    0xF8, 0x3F,  //
             0x25, 0,    0,    0,    0xC0,                          //
             0x2B, 0x10, 0x05, 0x2C,                                //
             0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  const std::string dropped = bytes({0xF8, 0x02, 0x07});  // 47: 7
  auto message = ProtoMessage::Parse(dropped + kept + dropped);
  ASSERT_TRUE(message.ok()) << message.status();
  // Tag 47 occurs at both ends and is dropped twice, and every kept field comes back byte for
  // byte.
  EXPECT_EQ(message->EncodeWithout(47), kept);
  // An absent tag returns the input unchanged only because the input already uses minimal varints.
  EXPECT_EQ(message->EncodeWithout(99), dropped + kept + dropped);
}

}  // namespace
}  // namespace testing_support
