// The membership runtime's accessors: bytes fields, the kind assertion, and the same records and
// coder as the measurement messages.
#include "message_runtime/nano_accessors.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "message_runtime/testdata/nano_test_messages.h"

namespace {

using testing::ElementsAre;

// One call to the assertion handler, with its three views copied into strings so they can still be
// checked after the call returns.
struct Assertion {
  std::string function;
  std::string unit;
  std::string description;
};

// Records failed assertions instead of aborting.
class NanoAccessorsTest : public testing::Test {
 protected:
  // Installs a handler that records each assertion for the test and keeps the one it replaces, so
  // a wrong-kind access lands in assertions_ instead of stopping the run.
  void SetUp() override {
    previous_ = NANOSetAssertionHandler([this](std::string_view function, std::string_view unit,
                                               std::string_view description) {
      assertions_.push_back({std::string(function), std::string(unit), std::string(description)});
    });
  }
  // Puts the saved handler back, so tests after this one see the handler that was in place before
  // SetUp.
  void TearDown() override { NANOSetAssertionHandler(std::move(previous_)); }

  // Assertions in the order they were raised; each test checks it is empty, or checks its exact
  // contents.
  std::vector<Assertion> assertions_;
  NANOAssertionHandler previous_;
};

TEST_F(NanoAccessorsTest, BytesRoundTripAsCopies) {
  NANOTestNanoPair pair;
  // The explicit length keeps the leading NUL byte, which the C-string constructor would stop at.
  const std::string key("\x00\xFF\x80k", 4);  // not text
  NANOSetBytes(pair, NANOTestNanoPair::kKey, key);
  std::optional<std::string> read = NANOGetBytes(pair, NANOTestNanoPair::kKey);
  EXPECT_EQ(read, key);
  // The encoding is the field's key and length followed by the four bytes exactly as they were
  // set.
  EXPECT_EQ(pair.protoBuffer(), std::string("\x0A\x04", 2) + key);
  // Setting nullopt clears the field, so it reads back as nullopt and the message encodes to
  // nothing; an empty string, below, is kept as a present, empty value.
  NANOSetBytes(pair, NANOTestNanoPair::kKey, std::nullopt);
  EXPECT_EQ(NANOGetBytes(pair, NANOTestNanoPair::kKey), std::nullopt);
  EXPECT_EQ(pair.protoBuffer(), "");
  NANOSetBytes(pair, NANOTestNanoPair::kValue, "");
  EXPECT_EQ(NANOGetBytes(pair, NANOTestNanoPair::kValue), "");
  EXPECT_TRUE(assertions_.empty());
}

TEST_F(NanoAccessorsTest, NestedRepeatedBytesAndMessagesDecodeInWireOrder) {
  NANOTestNanoPair a;
  NANOSetBytes(a, NANOTestNanoPair::kKey, "a");
  NANOTestNanoPair b;
  // A value of one zero byte shows that bytes are not cut at a NUL.
  NANOSetBytes(b, NANOTestNanoPair::kValue, std::string(1, '\0'));
  NANOTestNanoBucket bucket;
  NANOSetArray(bucket, NANOTestNanoBucket::kIds,
               std::vector<std::string>{"x", std::string("\xFF", 1)});
  NANOSetArray(bucket, NANOTestNanoBucket::kPairs, std::vector<NANOTestNanoPair>{a, b});
  NANOTestNanoResponse response;
  NANOSetArray(response, NANOTestNanoResponse::kPairs, std::vector<NANOTestNanoPair>{b, a, b});
  NANOSetMessage(response, NANOTestNanoResponse::kBucket, bucket);
  NANOSetInt32(response, NANOTestNanoResponse::kCount, -3);
  // 2 to the 40th needs more than 32 bits, so it comes back whole only through the int64 path.
  NANOSetInt64(response, NANOTestNanoResponse::kTotal, 1ll << 40);
  // kFlags is a repeated bool field, so the 2 set here reads back as 1.
  NANOSetArray(response, NANOTestNanoResponse::kFlags, std::vector<int>{0, 1, 2});
  auto decoded = NANOTestNanoResponse::initWithBuffer(
      *response.protoBuffer(), measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(decoded.has_value());
  // The decoded message equals the original as a whole before its parts are read one by one.
  EXPECT_TRUE(*decoded == response);
  auto pairs = NANOGetArray<NANOTestNanoPair>(*decoded, NANOTestNanoResponse::kPairs);
  ASSERT_EQ(pairs->size(), 3u);
  // Item 1 is a, because the items keep the order b, a, b in which they were set.
  EXPECT_EQ(NANOGetBytes(pairs->at(1), NANOTestNanoPair::kKey), "a");
  auto inner = NANOGetMessage<NANOTestNanoBucket>(*decoded, NANOTestNanoResponse::kBucket);
  ASSERT_TRUE(inner.has_value());
  EXPECT_THAT(*NANOGetArray<std::string>(*inner, NANOTestNanoBucket::kIds),
              ElementsAre("x", std::string("\xFF", 1)));
  EXPECT_EQ(NANOGetInt32(*decoded, NANOTestNanoResponse::kCount), -3);
  EXPECT_EQ(NANOGetInt64(*decoded, NANOTestNanoResponse::kTotal), 1ll << 40);
  // Each number's boolean value.
  EXPECT_THAT(*NANOGetArray<int>(*decoded, NANOTestNanoResponse::kFlags), ElementsAre(0, 1, 1));
  EXPECT_TRUE(assertions_.empty());
}

// Each wrong access below adds one assertion, six in all. The getter returns its empty value (0,
// false, nullopt) and the setter leaves the field as it was, which the last check shows with the
// count still at 5.
TEST_F(NanoAccessorsTest, WrongKindIsAnAssertionAndTouchesNothing) {
  NANOTestNanoResponse response;
  NANOSetInt32(response, NANOTestNanoResponse::kCount, 5);
  EXPECT_EQ(NANOGetInt32(response, NANOTestNanoResponse::kLabel), 0);
  NANOSetInt64(response, NANOTestNanoResponse::kCount, 1);
  EXPECT_FALSE(NANOGetMessage<NANOTestNanoBucket>(response, NANOTestNanoResponse::kCount));
  NANOSetArray(response, NANOTestNanoResponse::kCount, std::vector<int>{1});
  EXPECT_EQ(NANOGetBytes(response, NANOTestNanoResponse::kCount), std::nullopt);
  // Field 9 is past kFlags, the last field at 5, so this is the out-of-range case.
  NANOSetInt32(response, 9, 1);
  ASSERT_EQ(assertions_.size(), 6u);
  // Each description names the kind the accessor expected and the field ID it was given: 4 is
  // kLabel, 2 is kCount.
  EXPECT_EQ(assertions_[0].function, "NANOGetInt32");
  EXPECT_EQ(assertions_[0].unit, "NANO");
  EXPECT_EQ(assertions_[0].description,
            "<Nano/Failure> Field type isn't a scalar INT32. Message: NanoResponse, field ID: 4");
  EXPECT_EQ(assertions_[1].description,
            "<Nano/Failure> Field type isn't a scalar INT64. Message: NanoResponse, field ID: 2");
  EXPECT_EQ(assertions_[2].description,
            "<Nano/Failure> Field type isn't a scalar MESSAGE. Message: NanoResponse, field ID: 2");
  EXPECT_EQ(assertions_[3].description,
            "<Nano/Failure> Field type isn't REPEATED. Message: NanoResponse, field ID: 2");
  EXPECT_EQ(assertions_[4].function, "NANOGetBytes");
  EXPECT_EQ(assertions_[5].description,
            "<Nano/Failure> Field ID is out of range. Message: NanoResponse, field ID: 9");
  EXPECT_EQ(NANOGetInt32(response, NANOTestNanoResponse::kCount), 5);
}

TEST_F(NanoAccessorsTest, ObjectWithoutRecordLogsInsteadOfAsserting) {
  NANOTestNanoPair pair;
  // The move leaves pair without a record; the checks below use pair after the move to reach that
  // state.
  NANOTestNanoPair other = std::move(pair);
  APMPBScopedLogCapture capture;
  // On an object without a record, the getter returns nullopt and the setter does nothing; both
  // log, and assertions_ stays empty.
  EXPECT_EQ(NANOGetBytes(pair, NANOTestNanoPair::kKey), std::nullopt);
  NANOSetBytes(pair, NANOTestNanoPair::kKey, "k");
  EXPECT_THAT(capture.texts(),
              ElementsAre("ProtocolBuffer message hasn't been initialized. GetBytes can't be "
                          "performed",
                          "ProtocolBuffer message hasn't been initialized. SetBytes can't be "
                          "performed"));
  EXPECT_TRUE(assertions_.empty());
}

TEST_F(NanoAccessorsTest, OverlongBytesFailTheDecode) {
  APMPBScopedLogCapture capture;
  // One byte over the 1048576 limit that the log line below reports.
  std::string value(1048577, 'v');
  // 2: 1048577 bytes (length varint 81 80 40).
  std::string input = std::string("\x12\x81\x80\x40", 4) + value;
  EXPECT_FALSE(
      NANOTestNanoPair::initWithBuffer(input, measurement_messages::kDecodeLimitsForOwnBytes)
          .has_value());
  EXPECT_THAT(capture.texts(),
              testing::Contains("Unable to process proto stream. Buffer is too big. 1048577 > "
                                "1048576"));
}

TEST_F(NanoAccessorsTest, ConversionFunctionsOfTheirOwn) {
  NANOTestNanoPair holder;
  MessageArena* arena = measurement_messages::ArenaOf(holder.messageInfo());
  void* slot = nullptr;
  // 2 converted as an optional bool lands in slot and reads back as 1.
  EXPECT_TRUE(NANOObjectToValue(arena, 2, KindBool | KindOptional, &slot));
  EXPECT_EQ(NANOValueToObject<int64_t>(slot, KindBool | KindOptional), 1);
  APMPBScopedLogCapture capture;
  // A string is refused for an int64 field and the reason is logged.
  EXPECT_FALSE(NANOObjectToValue(arena, std::string("s"), KindInt64 | KindRepeated, &slot));
  EXPECT_THAT(capture.texts(),
              ElementsAre("<ERROR> Invalid object type. Int64 fields expect NSNumber. Type: "
                          "NSString"));
  // slot goes back to the arena of holder's record, at kAPMPBCellSize.
  arena->release(slot, kAPMPBCellSize);
}

}  // namespace
