/*
 * Tests user attributes under a fresh monitor fixture. They check the exact bytes of each kind of
 * wire message against hand-written encodings, which values and names the validator lets through,
 * and the accessors together with the check for public names.
 */
#include "measurement/foundation/user_attribute.h"

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "measurement/foundation/testing/monitor_fixture.h"
#include "message_runtime/message_accessors.h"
#include "platform/dispatch/runtime.h"
#include "testing/bytes.h"

namespace {

using platform::Value;

class UserAttributeTest : public APMMonitorFixture {};

using testing_support::bytes;
// Each row builds an attribute with origin "app", encodes it, and compares the result byte for
// byte. The rows cover an integer, a double, a string, an array and an overflowing set time, so
// each branch of protoUserAttribute and each case of the millisecond conversion is reached.
TEST_F(UserAttributeTest, WireMessageTable) {
  struct Row {
    const char* name;
    APMValue value;
    double timestamp;
    std::string encoding;  // written by hand from the message definition
  };
  const Row rows[] = {
      // 08 = set_timestamp_millis (tag 1, varint), 12 = name (tag 2, bytes), 20 = int_value (tag 4)
      {"_fot", APMValue(5), 1.9999,
       bytes({0x08, 0xCF, 0x0F, 0x12, 0x04, '_', 'f', 'o', 't', 0x20, 0x05})},
      // 31 = double_value (tag 6, 64-bit): 2.5 is 0x4004000000000000, little-endian
      {"_ltv_USD", APMValue(2.5), 0,
       bytes({0x08, 0x00, 0x12, 0x08, '_', 'l', 't', 'v', '_',  'U', 'S',
              'D',  0x31, 0,    0,    0,   0,   0,   0,   0x04, 0x40})},
      // 1a = string_value (tag 3, bytes)
      {"_ln", APMValue("abc"), 1.0,
       bytes({0x08, 0xE8, 0x07, 0x12, 0x03, '_', 'l', 'n', 0x1A, 0x03, 'a', 'b', 'c'})},
      // An array sets no value field.
      {"_arr", APMValue(Value::Array{Value(1)}), 0.002,
       bytes({0x08, 0x02, 0x12, 0x04, '_', 'a', 'r', 'r'})},
      // A set time beyond the int64 range saturates instead of overflowing.
      {"_x", APMValue(1), 1e300,
       bytes({0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x12, 0x02, '_', 'x',
              0x20, 0x01})},
  };
  // SCOPED_TRACE tags any failure with the row's name, because the rows share one loop.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::optional<APMUserAttribute> attribute =
        APMUserAttribute::initWithOrigin("app", r.name, r.value, r.timestamp);
    ASSERT_TRUE(attribute.has_value());
    std::optional<std::string> encoded = attribute->protoUserAttribute().protoBuffer();
    ASSERT_TRUE(encoded.has_value());
    EXPECT_EQ(*encoded, r.encoding);
  }
  // An empty array is still a valid value. Its message is checked field by field so that no value
  // field is present at all, not merely one that encodes as empty.
  std::optional<APMUserAttribute> array =
      APMUserAttribute::initWithOrigin("app", "_arr", APMValue(Value::Array{}), 0);
  APMPBUserAttribute proto = array->protoUserAttribute();
  EXPECT_FALSE(APMPBMessageHasField(proto, APMPBUserAttribute::kStringValue));
  EXPECT_FALSE(APMPBMessageHasField(proto, APMPBUserAttribute::kIntValue));
  EXPECT_FALSE(APMPBMessageHasField(proto, APMPBUserAttribute::kDoubleValue));
}

// The rows are boundaries the validator is expected to keep. Names must be non-empty and free of
// "-", and a 25-letter name is refused. "_id" takes up to 256 characters and "_psmvalue" takes
// 512. Another internal name refuses a 37-character string and an empty string.
TEST_F(UserAttributeTest, MadeOnlyForValidNamesAndValues) {
  struct Row {
    const char* name;
    APMValue value;
    bool made;
  };
  const Row rows[] = {
      {"_fot", APMValue(1), true},
      {"first_open_time", APMValue(1), true},
      {"", APMValue(1), false},
      {"bad-name", APMValue(1), false},
      {"abcdefghijklmnopqrstuvwxy", APMValue(1), false},
      {"_id", APMValue(std::string(256, 'i')), true},
      {"_id", APMValue(std::string(257, 'i')), false},
      {"_psmvalue", APMValue(std::string(512, 'p')), true},
      {"_other", APMValue(std::string(37, 'o')), false},
      {"_other", APMValue(""), false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(APMUserAttribute::initWithOrigin("auto", r.name, r.value, 0).has_value(), r.made)
        << r.name;
  }
}

// isPublic depends only on the leading underscore: "_fot" is internal, and "first_open_time" is
// public.
TEST_F(UserAttributeTest, PublicNames) {
  EXPECT_FALSE(APMUserAttribute::initWithOrigin("app", "_fot", APMValue(1), 0)->isPublic());
  EXPECT_TRUE(
      APMUserAttribute::initWithOrigin("app", "first_open_time", APMValue(1), 0)->isPublic());
  auto attribute = APMUserAttribute::initWithOrigin("app", "_fot", APMValue(3), 12.5);
  EXPECT_EQ(attribute->origin(), "app");
  EXPECT_EQ(attribute->name(), "_fot");
  EXPECT_EQ(attribute->value(), APMValue(3));
  EXPECT_EQ(attribute->lastSetTimestamp(), 12.5);
}

}  // namespace
