// The by-id accessors and the message classes: presence, conversions, copies, and the fixed texts
// for misuse.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "measurement/messages/array_lookup.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/messages/message_runtime.h"
#include "testing/bytes.h"
#include "testing/proto_reader.h"

namespace {

using testing::ElementsAre;

using testing_support::bytes;

TEST(MessageAccessorsTest, AbsentFieldsReadAsAbsentWithoutALog) {
  // The scoped capture collects every log line emitted while it lives, which is how the last
  // checks prove that reading absent fields is not treated as misuse.
  APMPBScopedLogCapture capture;
  APMPBMeasurementBundle bundle;
  EXPECT_FALSE(APMPBMessageHasField(bundle, APMPBMeasurementBundle::kAppId));
  EXPECT_EQ(APMPBMessageGetString(bundle, APMPBMeasurementBundle::kAppId), std::nullopt);
  EXPECT_EQ(APMPBMessageGetInt32(bundle, APMPBMeasurementBundle::kRetryCount), 0);
  EXPECT_EQ(APMPBMessageGetInt64(bundle, APMPBMeasurementBundle::kEndTimestampMillis), 0);
  EXPECT_FALSE(APMPBMessageGetBool(bundle, APMPBMeasurementBundle::kDmaRegion));
  // An absent singular sub-message reads as nullopt, not as a default-built message.
  EXPECT_FALSE(
      APMPBMessageGetMessage<APMPBAdCampaignInfo>(bundle, APMPBMeasurementBundle::kAdCampaignInfo)
          .has_value());
  // A repeated field is always present, and reads as an empty array.
  EXPECT_TRUE(APMPBMessageHasField(bundle, APMPBMeasurementBundle::kEvents));
  auto events = APMPBMessageGetArray<APMPBEvent>(bundle, APMPBMeasurementBundle::kEvents);
  ASSERT_TRUE(events.has_value());
  EXPECT_TRUE(events->empty());
  EXPECT_TRUE(capture.lines().empty());
  // A message with a record but no fields set encodes to an empty byte string; nullopt is what a
  // message without a record gives, as a later test shows.
  EXPECT_EQ(bundle.protoBuffer(), "");
}

TEST(MessageAccessorsTest, ScalarsKeepTheirBits) {
  APMPBSkAdNetworkConversionValueResponse response;
  using R = APMPBSkAdNetworkConversionValueResponse;
  // Each setter is followed by its getter, so every value, including the extremes and sign bits,
  // must come back exactly as stored.
  APMPBMessageSetInt32(response, R::kFineValue, -1);
  EXPECT_EQ(APMPBMessageGetInt32(response, R::kFineValue), -1);
  // A negative int32 fills only the low half of its cell.
  uint64_t cell;
  // The field slot holds a pointer, and the eight bytes it points to are copied out to see how the
  // int32 setter filled the cell.
  std::memcpy(&cell, response.messageInfo()->fields[R::kFineValue], sizeof(cell));
  // -1 as int32 is 0xFFFFFFFF with no sign extension into the high 32 bits, so the same cell read
  // as 64 bits is 4294967295, not -1.
  EXPECT_EQ(cell, 0xFFFFFFFFu);
  // The coarse value is an enum field, and it goes through the int32 accessors unchanged.
  APMPBMessageSetInt32(response, R::kCoarseValue, 3);  // an enum
  EXPECT_EQ(APMPBMessageGetInt32(response, R::kCoarseValue), 3);
  // INT64_MIN round-trips with no clamping.
  APMPBMessageSetInt64(response, R::kResultTimeMillis, INT64_MIN);
  EXPECT_EQ(APMPBMessageGetInt64(response, R::kResultTimeMillis), INT64_MIN);
  APMPBMessageSetBool(response, R::kLockWindow, true);
  EXPECT_TRUE(APMPBMessageGetBool(response, R::kLockWindow));
  // Only the lowest byte of a bool cell counts.
  APMPBSetUInt64(measurement_messages::ArenaOf(response.messageInfo()),
                 &response.messageInfo()->fields[R::kLockWindow], 0x100);
  // 0x100 has its only set bit in the second byte, so the lowest byte is zero and the cell reads
  // as false even though it is nonzero.
  EXPECT_FALSE(APMPBMessageGetBool(response, R::kLockWindow));
  APMPBUserAttribute attribute;
  // -0.0 compares equal to 0.0, yet the field reports present and keeps its sign bit, so presence
  // does not depend on the value being nonzero.
  APMPBMessageSetDouble(attribute, APMPBUserAttribute::kDoubleValue, -0.0);
  EXPECT_TRUE(APMPBMessageHasField(attribute, APMPBUserAttribute::kDoubleValue));
  EXPECT_TRUE(std::signbit(APMPBMessageGetDouble(attribute, APMPBUserAttribute::kDoubleValue)));
}

TEST(MessageAccessorsTest, StringsNilEmptyAndRefused) {
  APMPBScopedLogCapture capture;
  APMPBEvent event;
  // An empty string is still a value: it makes the field present and is encoded as a key plus a
  // zero length.
  APMPBMessageSetString(event, APMPBEvent::kName, "");
  EXPECT_TRUE(APMPBMessageHasField(event, APMPBEvent::kName));
  EXPECT_EQ(APMPBMessageGetString(event, APMPBEvent::kName), "");
  // 0x12 is the protobuf key for wire field 2 with wire type 2 (length-delimited), and 0x00 is the
  // length. Field ID 1 of Event is written as wire number 2.
  EXPECT_EQ(event.protoBuffer(), bytes({0x12, 0x00}));
  APMPBMessageSetString(event, APMPBEvent::kName, "first");
  // A second set replaces the first; the old text is not kept or appended.
  APMPBMessageSetString(event, APMPBEvent::kName, "second");
  EXPECT_EQ(APMPBMessageGetString(event, APMPBEvent::kName), "second");
  // Bytes that are not UTF-8 are refused and the field keeps its value.
  APMPBMessageSetString(event, APMPBEvent::kName, std::string("\xC3\x28", 2));
  // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte. The refused write leaves
  // "second" in place and logs one error naming the message and the field ID.
  EXPECT_EQ(APMPBMessageGetString(event, APMPBEvent::kName), "second");
  EXPECT_THAT(capture.texts(),
              ElementsAre("<ERROR> String is not valid UTF-8. Message: Event, field ID: 1"));
  APMPBMessageSetString(event, APMPBEvent::kName, std::nullopt);
  // Setting nullopt clears the field, so it is absent again and nothing is encoded for it.
  EXPECT_FALSE(APMPBMessageHasField(event, APMPBEvent::kName));
  EXPECT_EQ(event.protoBuffer(), "");
  // Received bytes that are not UTF-8 read as no string.
  auto decoded = APMPBEvent::initWithBuffer(bytes({0x12, 0x01, 0xFF}),
                                            measurement_messages::kDecodeLimitsForOwnBytes);
  // Decoding does not check UTF-8; the bytes 0x12 0x01 0xFF are accepted as a one-byte name.
  ASSERT_TRUE(decoded.has_value());
  // Presence follows the stored bytes, so the field counts as present even though no valid text
  // can be read from it.
  EXPECT_TRUE(APMPBMessageHasField(*decoded, APMPBEvent::kName));
  // UTF-8 is checked when the string is read, so the getter gives nullopt instead of the raw byte.
  EXPECT_EQ(APMPBMessageGetString(*decoded, APMPBEvent::kName), std::nullopt);
  // Re-encoding gives back the received bytes unchanged, including the invalid one.
  EXPECT_EQ(decoded->protoBuffer(), bytes({0x12, 0x01, 0xFF}));
}

// The text read in place is the one the copying getter gives, nullopt where it gives nullopt (an
// absent field, bytes that are not UTF-8, a field that is not a string, no record), and points into
// the message's own bytes.
TEST(MessageAccessorsTest, ABorrowedStringIsTheCopiedOne) {
  // The rows that misuse the accessors log into this capture; its contents are not checked here.
  APMPBScopedLogCapture capture;
  APMPBEvent empty;
  APMPBMessageSetString(empty, APMPBEvent::kName, "");
  APMPBEvent named;
  APMPBMessageSetString(named, APMPBEvent::kName, "stra\u00dfe");
  auto notUtf8 = APMPBEvent::initWithBuffer(bytes({0x12, 0x01, 0xFF}),
                                            measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(notUtf8.has_value());
  APMPBEvent withoutRecord;
  // Moving out of withoutRecord leaves it without a record, which is the state the last row needs.
  APMPBEvent moved = std::move(withoutRecord);
  // Each row binds a message by reference together with the field ID to read, and the name labels
  // any failure.
  const struct {
    const char* name;
    const APMPBEvent& event;
    int32_t field;
  } rows[] = {{"absent", APMPBEvent(), APMPBEvent::kName},
              {"empty", empty, APMPBEvent::kName},
              {"named", named, APMPBEvent::kName},
              {"not UTF-8", *notUtf8, APMPBEvent::kName},
              {"not a string", named, APMPBEvent::kTimestampMillis},
              {"out of range", named, 7},
              {"no record", withoutRecord, APMPBEvent::kName}};
  for (const auto& row : rows) {
    // Both getters run on the same row, so every nullopt case must line up between the copying
    // read and the borrowed read.
    const std::optional<std::string> copied = APMPBMessageGetString(row.event, row.field);
    const std::optional<std::string_view> borrowed = APMPBMessageBorrowString(row.event, row.field);
    EXPECT_EQ(borrowed.has_value(), copied.has_value()) << row.name;
    if (borrowed && copied) {
      EXPECT_EQ(*borrowed, *copied) << row.name;
    }
  }
  EXPECT_EQ(APMPBMessageBorrowString(named, APMPBEvent::kName), "stra\u00dfe");
  // Read in place: the view moves with the message's bytes, not a copy.
  const std::optional<std::string_view> first = APMPBMessageBorrowString(named, APMPBEvent::kName);
  const std::optional<std::string_view> second = APMPBMessageBorrowString(named, APMPBEvent::kName);
  ASSERT_TRUE(first && second);
  // Equal data pointers from two separate calls rule out a fresh buffer per call.
  EXPECT_EQ(first->data(), second->data());
}

// Texts are checked for UTF-8 whatever the position of a multi-byte sequence or a bad byte:
// plain ASCII is read eight bytes at a time, the rest byte by byte.
TEST(MessageAccessorsTest, UTF8IsCheckedAtEveryPosition) {
  // The eight-byte string matches the width of one fast step, so the cases are built from
  // multiples of it to put each interesting byte on either side of a step boundary.
  const std::string eight = "abcdefgh";
  struct Case {
    const char* label;
    std::string text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"seven ASCII", "abcdefg", true},
      {"sixteen ASCII", eight + eight, true},
      {"seventeen ASCII", eight + eight + "i", true},
      {"two bytes after eight", eight + "\xC3\xA9", true},
      {"a sequence across an eight-byte edge", "abcdefg\xE2\x82\xAC" + eight, true},
      {"four bytes, then eight ASCII", "\xF0\x9F\x98\x80" + eight, true},
      {"a bad byte at the eighth", "abcdefg\xFF", false},
      {"a bad byte at the ninth", eight + "\xFF", false},
      {"a bad byte at the sixteenth", eight + "abcdefg\x80", false},
      {"a bad byte deep in a long text", eight + eight + eight + "\xC0" + eight, false},
      {"cut short at the end", eight + "\xE2\x82", false},
      {"a continuation byte that is not one", eight + "\xC3\x28" + eight, false},
      {"overlong", eight + "\xC0\xAF", false},
      {"a surrogate", eight + "\xED\xA0\x80", false},
      {"past U+10FFFF", eight + "\xF4\x90\x80\x80", false},
      {"a zero byte is ASCII", std::string(eight + std::string(1, '\0') + eight), true},
  };
  // The validator gets an explicit size, so the embedded zero byte in the last case is checked as
  // ASCII rather than ending the text.
  for (const Case& c : cases) {
    EXPECT_EQ(APMPBIsValidUTF8(c.text.data(), c.text.size()), c.valid) << c.label;
  }
}

TEST(MessageAccessorsTest, SubMessagesAndArraysAreCopies) {
  APMPBResultData data;
  // 1ull << 6 is 64. The array is copied into the message at set time.
  APMPBMessageSetArray(data, APMPBResultData::kStatus, std::vector<uint64_t>{0, 1ull << 6});
  APMPBAudienceLeafFilterResult result;
  APMPBMessageSetMessage(result, APMPBAudienceLeafFilterResult::kCurrentData, data);
  // Clearing the local array after storing `data` shows that the parent took its own copy when the
  // sub-message was set.
  APMPBMessageSetArray(data, APMPBResultData::kStatus, std::vector<uint64_t>{});
  auto stored =
      APMPBMessageGetMessage<APMPBResultData>(result, APMPBAudienceLeafFilterResult::kCurrentData);
  // The getter returns a separate message object built from the stored field.
  ASSERT_TRUE(stored.has_value());
  EXPECT_THAT(*APMPBMessageGetArray<uint64_t>(*stored, APMPBResultData::kStatus),
              ElementsAre(0u, 1ull << 6));
  // Changing the copy leaves the parent alone until it is stored back.
  APMPBMessageSetArray(*stored, APMPBResultData::kResults, std::vector<uint64_t>{9});
  auto again =
      APMPBMessageGetMessage<APMPBResultData>(result, APMPBAudienceLeafFilterResult::kCurrentData);
  // The change made at the previous step went only to `stored`, so the parent's sub-message still
  // has no results.
  EXPECT_TRUE(APMPBMessageGetArray<uint64_t>(*again, APMPBResultData::kResults)->empty());
  // Setting the changed copy back is the only way its change reaches the parent.
  APMPBMessageSetMessage(result, APMPBAudienceLeafFilterResult::kCurrentData, *stored);
  again =
      APMPBMessageGetMessage<APMPBResultData>(result, APMPBAudienceLeafFilterResult::kCurrentData);
  EXPECT_THAT(*APMPBMessageGetArray<uint64_t>(*again, APMPBResultData::kResults), ElementsAre(9u));
  // A message read with the class of another message gives nothing, without a log.
  APMPBScopedLogCapture capture;
  // Reading with the wrong class gives nullopt silently, unlike setting a message of the wrong
  // class, which logs.
  EXPECT_FALSE(
      APMPBMessageGetMessage<APMPBEvent>(result, APMPBAudienceLeafFilterResult::kCurrentData)
          .has_value());
  EXPECT_TRUE(capture.lines().empty());
}

// The size of a field is read in place and agrees with what reading the field out gives.
TEST(MessageAccessorsTest, FieldSizesAgreeWithTheFieldsReadOut) {
  APMPBStringFilter filter;
  // Returns (count, bytes) as a pair so it can be compared in one expectation.
  auto size = [&](int32_t field) {
    APMPBFieldSize got = APMPBMessageGetFieldSize(filter, field);
    return std::make_pair(got.count, got.bytes);
  };
  using Size = std::pair<size_t, size_t>;
  // An absent field counts zero items and zero bytes; so does an empty repeated field.
  EXPECT_EQ(size(APMPBStringFilter::kExpression), Size(0, 0));
  EXPECT_EQ(size(APMPBStringFilter::kExpressionList), Size(0, 0));
  EXPECT_EQ(size(APMPBStringFilter::kMatchType), Size(0, 0));
  APMPBMessageSetString(filter, APMPBStringFilter::kExpression, "");
  // A present empty string counts one item with zero bytes, so the count separates presence from
  // length.
  EXPECT_EQ(size(APMPBStringFilter::kExpression), Size(1, 0));
  APMPBMessageSetString(filter, APMPBStringFilter::kExpression, "abcde");
  APMPBMessageSetArray(filter, APMPBStringFilter::kExpressionList,
                       std::vector<std::string>{"a", "", std::string(300, 'x')});
  APMPBMessageSetInt32(filter, APMPBStringFilter::kMatchType, 6);
  EXPECT_EQ(size(APMPBStringFilter::kExpression), Size(1, 5));
  // Three items, with a byte total of 1 + 0 + 300 = 301.
  EXPECT_EQ(size(APMPBStringFilter::kExpressionList), Size(3, 301));
  // A scalar counts as one item and adds no bytes; only text payloads are summed.
  EXPECT_EQ(size(APMPBStringFilter::kMatchType), Size(1, 0));
  // The third argument caps how many items are walked. Here 3 items exceed the cap of 2, so the
  // count is still given but the byte total stays 0.
  APMPBFieldSize counted = APMPBMessageGetFieldSize(filter, APMPBStringFilter::kExpressionList, 2);
  EXPECT_EQ(std::make_pair(counted.count, counted.bytes), Size(3, 0)) << "too many to walk";
  // With a cap equal to the item count, the items are walked and the total is 301.
  counted = APMPBMessageGetFieldSize(filter, APMPBStringFilter::kExpressionList, 3);
  EXPECT_EQ(std::make_pair(counted.count, counted.bytes), Size(3, 301));
  // Decoded from bytes, as a served message is.
  std::optional<APMPBStringFilter> decoded = APMPBStringFilter::initWithBuffer(
      filter.protoBuffer().value_or(""), measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(decoded);
  // A decoded message holds its fields as received bytes, yet gives the same count and total as
  // one built with setters.
  APMPBFieldSize list = APMPBMessageGetFieldSize(*decoded, APMPBStringFilter::kExpressionList);
  EXPECT_EQ(std::make_pair(list.count, list.bytes), Size(3, 301));
  APMPBAudience audience;
  APMPBMessageSetArray(audience, APMPBAudience::kEventFilters, std::vector<APMPBEventFilter>(4));
  APMPBFieldSize filters = APMPBMessageGetFieldSize(audience, APMPBAudience::kEventFilters);
  // Message items are counted but add no bytes to the total.
  EXPECT_EQ(std::make_pair(filters.count, filters.bytes), Size(4, 0));
}

TEST(MessageAccessorsTest, RepeatedNumbersConvertAsNumberObjectsDo) {
  APMPBMeasurementConfig config;
  // The int32 field is set from a vector of int32, then read back through other integer element
  // types.
  APMPBMessageSetArray(config, APMPBMeasurementConfig::kExperimentIds, std::vector<int32_t>{-1, 7});
  // -1 is kept as its 32 bits, so reading it as uint32 gives 4294967295.
  EXPECT_THAT(*APMPBMessageGetArray<uint32_t>(config, APMPBMeasurementConfig::kExperimentIds),
              ElementsAre(4294967295u, 7u));
  // Reading as int64 also gives 4294967295, because there is no sign extension.
  EXPECT_THAT(*APMPBMessageGetArray<int64_t>(config, APMPBMeasurementConfig::kExperimentIds),
              ElementsAre(4294967295, 7));
  // A double element is truncated toward zero, so 2.9 reads back as 2.
  APMPBMessageSetArray(config, APMPBMeasurementConfig::kExperimentIds, std::vector<double>{2.9});
  EXPECT_THAT(*APMPBMessageGetArray<uint32_t>(config, APMPBMeasurementConfig::kExperimentIds),
              ElementsAre(2u));
  // Written unpacked, one key per value; read the same from a packed run.
  APMPBMessageSetArray(config, APMPBMeasurementConfig::kExperimentIds,
                       std::vector<uint32_t>{1, 300});
  // Each value gets its own key: 0xA0 0x01 is varint 160, which is wire field 20 with wire type 0.
  // The value 1 is 0x01, and 300 is 0xAC 0x02 (44 + 2 × 128).
  EXPECT_EQ(config.protoBuffer(), bytes({0xA0, 0x01, 0x01, 0xA0, 0x01, 0xAC, 0x02}));
  auto packed = APMPBMeasurementConfig::initWithBuffer(
      bytes({0xA2, 0x01, 0x03, 0x01, 0xAC, 0x02}), measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(packed.has_value());
  // Equality compares contents, so the packed and unpacked forms decode to the same message.
  EXPECT_TRUE(*packed == config);
}

TEST(MessageAccessorsTest, ArrayWithABadElementEndsEmpty) {
  APMPBScopedLogCapture capture;
  APMPBStringFilter filter;
  APMPBMessageSetArray(filter, APMPBStringFilter::kExpressionList, std::vector<std::string>{"old"});
  APMPBMessageSetArray(filter, APMPBStringFilter::kExpressionList,
                       std::vector<std::string>{"a", "b", std::string("\xFF", 1)});
  // One invalid element discards the whole array, and the earlier "old" value is gone too: the
  // result is empty, not partial and not the old list.
  EXPECT_TRUE(
      APMPBMessageGetArray<std::string>(filter, APMPBStringFilter::kExpressionList)->empty());
  // Numbers and messages put into a string list are refused, each with its own log line.
  APMPBMessageSetArray(filter, APMPBStringFilter::kExpressionList, std::vector<int64_t>{1});
  APMPBMessageSetArray(filter, APMPBStringFilter::kExpressionList, std::vector<APMPBEvent>{{}});
  APMPBEventFilter eventFilter;
  APMPBMessageSetArray(eventFilter, APMPBEventFilter::kFilters, std::vector<APMPBEvent>{{}});
  // Event items in a Filter array are refused and leave the array empty.
  EXPECT_TRUE(APMPBMessageGetArray<APMPBFilter>(eventFilter, APMPBEventFilter::kFilters)->empty());
  // Four of the five writes in this test log, in call order: the invalid bytes, the number, the
  // message into the string list, and the wrong message class. The first write, "old", is valid
  // and logs nothing.
  EXPECT_THAT(
      capture.texts(),
      ElementsAre("<ERROR> Invalid object type. String fields expect NSString. Type: NSData",
                  "<ERROR> Invalid object type. String fields expect NSString. Type: NSNumber",
                  "<ERROR> Invalid object type. String fields expect NSString. Type: "
                  "APMPBEvent",
                  "<ERROR> Invalid object type. Message fields expect NANOMessageBase. "
                  "Type: APMPBEvent"));
}

TEST(MessageAccessorsTest, MisuseLogsItsTextAndChangesNothing) {
  APMPBScopedLogCapture capture;
  APMPBEvent event;
  APMPBMessageSetString(event, APMPBEvent::kName, "e");
  // Reading a string field as int32 logs and returns 0.
  EXPECT_EQ(APMPBMessageGetInt32(event, APMPBEvent::kName), 0);
  APMPBMessageSetBool(event, APMPBEvent::kName, true);
  APMPBMessageSetInt64(event, APMPBEvent::kName, 5);
  APMPBMessageSetDouble(event, APMPBEvent::kTimestampMillis, 1.0);
  APMPBMessageSetString(event, APMPBEvent::kTimestampMillis, "x");
  EXPECT_FALSE(APMPBMessageGetArray<std::string>(event, APMPBEvent::kName).has_value());
  APMPBMessageSetMessage(event, APMPBEvent::kName, APMPBEvent());
  // kParams is field ID 0 and is repeated, so setting it as a single message is refused with ID 0.
  APMPBMessageSetMessage(event, APMPBEvent::kParams, APMPBEvent());
  // 7 lies past Event's last field ID and -1 lies below the first; both log as out of range.
  EXPECT_EQ(APMPBMessageGetString(event, 7), std::nullopt);
  APMPBMessageSetInt32(event, -1, 1);
  APMPBEvent notAParam;
  // An array item whose class does not fit the field is logged as an ERROR rather than a
  // Nano/Failure.
  APMPBMessageSetArray(event, APMPBEvent::kParams, std::vector<APMPBEvent>{notAParam});
  APMPBMeasurementBundle bundle;
  // A sub-message of a different class is refused for a single message field too, with the
  // expected class named in the log.
  APMPBMessageSetMessage(bundle, APMPBMeasurementBundle::kAdCampaignInfo, APMPBEvent());
  EXPECT_THAT(
      capture.texts(),
      ElementsAre("<Nano/Failure> Field type isn't a scalar INT32. Message: Event, field ID: 1",
                  "<Nano/Failure> Field type isn't a scalar BOOL. Message: Event, field ID: 1",
                  "<Nano/Failure> Field type isn't a scalar INT64. Message: Event, field ID: 1",
                  "<Nano/Failure> Field type isn't a scalar DOUBLE. Message: Event, field ID: 2",
                  "<Nano/Failure> Field type isn't a scalar STRING. Message: Event, field ID: 2",
                  "<Nano/Failure> Field type isn't REPEATED. Message: Event, field ID: 1",
                  "<Nano/Failure> Field type isn't a scalar MESSAGE. Message: Event, field ID: 1",
                  "<Nano/Failure> Field type isn't a scalar MESSAGE. Message: Event, field ID: 0",
                  "<Nano/Failure> Field ID is out of range. Message: Event, field ID: 7",
                  "<Nano/Failure> Field ID is out of range. Message: Event, field ID: -1",
                  "<ERROR> Invalid object type. Message fields expect NANOMessageBase. Type: "
                  "APMPBEvent",
                  "<ERROR> Invalid message type. Field expects APMPBAdCampaignInfo. Type: "
                  "APMPBEvent"));
  // Every misuse line, whether Nano/Failure or ERROR, goes to the system log channel.
  for (const APMPBLogLine& line : capture.lines()) {
    EXPECT_EQ(line.channel, APMPBLogChannel::kSystemLog);
  }
  // Only the first set of "e" survives; none of the refused calls touched the encoding.
  EXPECT_EQ(event.protoBuffer(), bytes({0x12, 0x01, 'e'}));
  EXPECT_EQ(bundle.protoBuffer(), "");
}

TEST(MessageAccessorsTest, ObjectWithoutRecordLogsThatItIsNotInitialized) {
  // Moving out of `event` leaves it without a record; every accessor on it then logs the
  // operation's name and does nothing.
  APMPBEvent event;
  APMPBEvent moved = std::move(event);
  APMPBScopedLogCapture capture;
  EXPECT_EQ(APMPBMessageGetString(event, APMPBEvent::kName), std::nullopt);
  EXPECT_FALSE(APMPBMessageHasField(event, APMPBEvent::kName));
  APMPBMessageSetInt64(event, APMPBEvent::kTimestampMillis, 1);
  EXPECT_FALSE(APMPBMessageGetArray<APMPBEventParam>(event, APMPBEvent::kParams).has_value());
  // nullopt here separates a message without a record from an empty one, which encodes to "".
  EXPECT_EQ(event.protoBuffer(), std::nullopt);
  // Only the HasField text names the message.
  EXPECT_THAT(capture.texts(),
              ElementsAre("ProtocolBuffer message hasn't been initialized. GetString can't be "
                          "performed",
                          "ProtocolBuffer message hasn't been initialized. HasField operation "
                          "can't be performed. Message name Event",
                          "ProtocolBuffer message hasn't been initialized. SetInt64 can't be "
                          "performed",
                          "ProtocolBuffer message hasn't been initialized. GetArray can't be "
                          "performed"));
  // Assigning a message gives it a record again.
  event = moved;
  // After assignment the message has a record again, so the same setter now takes effect. 0x18
  // 0x01 is wire field 3 as a varint, with the value 1.
  APMPBMessageSetInt64(event, APMPBEvent::kTimestampMillis, 1);
  EXPECT_EQ(event.protoBuffer(), bytes({0x18, 0x01}));
}

TEST(MessageClassesTest, MakingMessagesFromRecordsAndBytes) {
  // An empty buffer decodes to a message that encodes back to empty.
  EXPECT_EQ(
      APMPBEvent::initWithBuffer("", measurement_messages::kDecodeLimitsForOwnBytes)->protoBuffer(),
      "");
  APMPBEvent event;
  APMPBMessageSetString(event, APMPBEvent::kName, "e");
  // A record of another message is refused.
  EXPECT_FALSE(APMPBUserAttribute::initWithMessageInfo(event.messageInfo()).has_value());
  auto copy = APMPBEvent::initWithMessageInfo(event.messageInfo());
  ASSERT_TRUE(copy.has_value());
  // The copy gets a new record, so it does not share the original's record, yet its contents
  // compare equal.
  EXPECT_NE(copy->messageInfo(), event.messageInfo());
  EXPECT_TRUE(*copy == event);
  EXPECT_STREQ(copy->messageID(), "Event");
  EXPECT_STREQ(copy->messageInfo()->messageID, "Event");
  // A singular string that occurs twice keeps its first value.
  auto twice = APMPBEvent::initWithBuffer(bytes({0x12, 0x01, 'a', 0x12, 0x01, 'b', 0x0A, 0x00}),
                                          measurement_messages::kDecodeLimitsForOwnBytes);
  // The buffer carries "a", then "b" for the same field, then wire field 1 with an empty payload.
  // Only the first value of the name is kept.
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(APMPBMessageGetString(*twice, APMPBEvent::kName), "a");
  auto userAttribute = APMPBUserAttribute::initWithBuffer(
      bytes({0x12, 0x01, 'a', 0x12, 0x01, 'b'}), measurement_messages::kDecodeLimitsForOwnBytes);
  // UserAttribute keeps the first of two values the same way.
  EXPECT_EQ(APMPBMessageGetString(*userAttribute, APMPBUserAttribute::kName), "a");
  // A single sub-message absent on the wire stays absent.
  auto info = APMPBOnDeviceMeasurementInfo::initWithBuffer(
      bytes({0x12, 0x00}), measurement_messages::kDecodeLimitsForOwnBytes);
  // 0x12 0x00 is wire field 2 with a zero length. It sets field ID 1 only.
  ASSERT_TRUE(info.has_value());
  // A null slot means absent. Of the six slots checked, only ID 1 is filled.
  for (int32_t id = 0; id < 6; ++id) {
    EXPECT_EQ(info->messageInfo()->fields[id] != nullptr, id == 1) << id;
  }
}

TEST(MessageClassesTest, BatchOfThreeBundlesDecodesEachAsAlone) {
  // The three bundles are a varint field, a short string, and a nested entry plus a retry count.
  const std::string bundles[] = {bytes({0x08, 0x01}), bytes({0x72, 0x01, 'x'}),
                                 bytes({0x12, 0x02, 0x12, 0x00, 0xB8, 0x02, 0x03})};
  std::string batchBytes;
  for (const std::string& b : bundles) {
    // Each bundle is wrapped as wire field 1, length-delimited. All are under 128 bytes, so a
    // one-byte length suffices.
    batchBytes += bytes({0x0A, static_cast<int>(b.size())}) + b;
  }
  auto batch = APMPBMeasurementBatch::initWithBuffer(
      batchBytes, measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(batch.has_value());
  auto items =
      APMPBMessageGetArray<APMPBMeasurementBundle>(*batch, APMPBMeasurementBatch::kBundles);
  ASSERT_EQ(items->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Each item equals the same bytes decoded on their own, so nothing carries over from one item
    // to the next.
    EXPECT_TRUE(items->at(i) == *APMPBMeasurementBundle::initWithBuffer(
                                    bundles[i], measurement_messages::kDecodeLimitsForOwnBytes))
        << i;
  }
  // 0xB8 0x02 is varint 312, which is field 39 with wire type 0; the value that follows is 3.
  EXPECT_EQ(APMPBMessageGetInt32(items->at(2), APMPBMeasurementBundle::kRetryCount), 3);
  // Re-encoding the batch reproduces the input bytes exactly.
  EXPECT_EQ(batch->protoBuffer(), batchBytes);
  // Without bundles, a batch encodes to nothing.
  APMPBMessageSetArray(*batch, APMPBMeasurementBatch::kBundles,
                       std::vector<APMPBMeasurementBundle>{});
  // An empty repeated field writes no bytes.
  EXPECT_EQ(batch->protoBuffer(), "");
}

TEST(MessageRuntimeTest, LowLevelHelpersRefuseNullDestinations) {
  APMPBScopedLogCapture capture;
  APMPBEvent event;
  MessageArena* arena = measurement_messages::ArenaOf(event.messageInfo());
  // Each helper given a null destination logs one line and returns without writing.
  APMPBSetBool(arena, nullptr, true);
  APMPBSetUInt32(arena, nullptr, 1);
  APMPBSetUInt64(arena, nullptr, 1);
  APMPBSetFloat(arena, nullptr, 1);
  APMPBSetDouble(arena, nullptr, 1);
  APMPBSetString(arena, nullptr, "a", 1);
  APMPBStringFieldFree(arena, nullptr);
  APMPBArrayInit(arena, nullptr);
  EXPECT_THAT(capture.texts(),
              ElementsAre("<ERROR> Unable to set bool. Destination pointer is NULL",
                          "<ERROR> Unable to set uint32. Destination pointer is NULL",
                          "<ERROR> Unable to set uint64. Destination pointer is NULL",
                          "<ERROR> Unable to set float. Destination pointer is NULL",
                          "<ERROR> Unable to set double. Destination pointer is NULL",
                          "<ERROR> Unable to set string. Destination array is NULL",
                          "<ERROR> Unable to dealloc string field. String struct is NULL",
                          "<ERROR> Unable to initialize the array. Array pointer is NULL"));
  // These helpers log to standard output, unlike the accessor misuse lines, which go to the system
  // log.
  for (const APMPBLogLine& line : capture.lines()) {
    EXPECT_EQ(line.channel, APMPBLogChannel::kStandardOutput);
  }
}

TEST(MessageRuntimeTest, GeneratedFunctionsCheckTheirArguments) {
  APMPBScopedLogCapture capture;
  APMPBMeasurementBatch batch;
  DeallocMessageFieldFn dealloc = batch.deallocMessageFieldFn();
  // IDs 0 to 3 are the batch's fields and deallocate without complaint; 4 is past the end, so it
  // fails and logs.
  for (int32_t id = 0; id < 4; ++id) EXPECT_TRUE(dealloc(batch.messageInfo(), id)) << id;
  EXPECT_FALSE(dealloc(batch.messageInfo(), 4));
  // The init and copy functions fail on a null record without logging. Only the deallocator and
  // the decoder add log lines.
  EXPECT_FALSE(batch.initMessageInfoFn()(nullptr));
  EXPECT_FALSE(batch.copyMessageInfoFn()(nullptr, batch.messageInfo()));
  // Decoding with a null record fails and logs that message_info is NULL.
  EXPECT_FALSE(measurement_messages::MessageDecode(batch.schema(), nullptr, 0, nullptr,
                                                   measurement_messages::kDecodeLimitsForOwnBytes));
  uint8_t* buffer = nullptr;
  // A string field present without bytes cannot be encoded.
  APMPBMessageSetString(batch, APMPBMeasurementBatch::kUploadSubdomain, "s");
  // The string is set first so that the slot holds a byte record whose payload pointer can be
  // cleared.
  auto* record = static_cast<ByteRecord*>(
      batch.messageInfo()->fields[APMPBMeasurementBatch::kUploadSubdomain]);
  record->bytes = nullptr;  // the arena keeps the block until the message goes
  // Encoding fails: protoBuffer gives nullopt, MessageEncode returns -1, and the output buffer
  // stays null.
  EXPECT_EQ(batch.protoBuffer(), std::nullopt);
  EXPECT_EQ(measurement_messages::MessageEncode(batch.schema(), batch.messageInfo(), &buffer), -1);
  EXPECT_EQ(buffer, nullptr);
  // Clearing the slot leaves the field absent from then on.
  batch.messageInfo()->fields[APMPBMeasurementBatch::kUploadSubdomain] = nullptr;
  EXPECT_THAT(capture.texts(),
              ElementsAre("<ERROR> MeasurementBatch: Cannot deallocate field 4: Unknown field",
                          "<ERROR> MeasurementBatch decoder failed: message_info is NULL"));
}

TEST(MessageAccessorsTest, ArrayHasItemWithStringAnswersAsReadingTheItemsOut) {
  auto eventNamed = [](const std::string& name) {
    APMPBEvent event;
    APMPBMessageSetString(event, APMPBEvent::kName, name);
    return event;
  };
  // Bundle {2: Event {2: 0xFF}}: a name that is not UTF-8 reads as absent.
  const std::string notText = bytes({0x12, 0x03, 0x12, 0x01, 0xFF});
  struct Case {
    const char* name;
    std::vector<APMPBEvent> events;
    bool expected;
  };
  // Matching needs the exact name: prefixes, longer names, an empty name and a missing name all
  // fail.
  const Case cases[] = {
      {"no events", {}, false},
      {"an event of that name", {eventNamed("a"), eventNamed("_f")}, true},
      {"only longer and shorter names",
       {eventNamed("_fx"), eventNamed("_"), eventNamed("")},
       false},
      {"an event without a name", {APMPBEvent()}, false},
  };
  for (const Case& c : cases) {
    APMPBMeasurementBundle bundle;
    APMPBMessageSetArray(bundle, APMPBMeasurementBundle::kEvents, c.events);
    // The search looks through the events for one whose name field equals "_f" and answers true on
    // a match.
    EXPECT_EQ(APMPBMessageArrayHasItemWithString(bundle, APMPBMeasurementBundle::kEvents,
                                                 APMPBEvent::kName, "_f"),
              c.expected)
        << c.name;
  }
  std::optional<APMPBMeasurementBundle> decoded = APMPBMeasurementBundle::initWithBuffer(
      notText, measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(decoded.has_value());
  // The stored 0xFF name reads as absent, so a query for that same raw byte still finds nothing.
  EXPECT_FALSE(APMPBMessageArrayHasItemWithString(*decoded, APMPBMeasurementBundle::kEvents,
                                                  APMPBEvent::kName, "\xFF"));

  // A field that is not a repeated message field, or an item field that is not a string.
  APMPBScopedLogCapture capture;
  APMPBMeasurementBundle bundle;
  APMPBMessageSetArray(bundle, APMPBMeasurementBundle::kEvents,
                       std::vector<APMPBEvent>{eventNamed("_f")});
  // kAppId is not a repeated message field, so the call logs and answers false.
  EXPECT_FALSE(APMPBMessageArrayHasItemWithString(bundle, APMPBMeasurementBundle::kAppId,
                                                  APMPBEvent::kName, "_f"));
  // An item field that is not a string, or an ID past the item's fields, answers false without a
  // log; the capture holds only the single REPEATED failure.
  EXPECT_FALSE(APMPBMessageArrayHasItemWithString(bundle, APMPBMeasurementBundle::kEvents,
                                                  APMPBEvent::kTimestampMillis, "_f"));
  EXPECT_FALSE(
      APMPBMessageArrayHasItemWithString(bundle, APMPBMeasurementBundle::kEvents, 99, "_f"));
  EXPECT_THAT(
      capture.texts(),
      ElementsAre(testing::HasSubstr("Field type isn't REPEATED. Message: MeasurementBundle")));
}

// Entries written straight in their wire form are what the encoder writes for the same items,
// including lengths that take more than one byte.
TEST(MessageAccessorsTest, LengthDelimitedEntriesAreTheEncodersOwn) {
  // 127 and 128 straddle the one-byte varint limit for lengths, and 300 takes two bytes (0xAC
  // 0x02).
  for (size_t length : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{300}}) {
    APMPBEvent event;
    APMPBMessageSetString(event, APMPBEvent::kName, std::string(length, 'n'));
    APMPBMeasurementBundle bundle;
    APMPBMessageSetArray(bundle, APMPBMeasurementBundle::kEvents, std::vector<APMPBEvent>{event});
    std::string written;
    // Writes the key for wire field 2, the length as a varint, then the payload, appending to
    // `written`.
    APMPBAppendLengthDelimitedEntry(2, *event.protoBuffer(), &written);
    // The hand-written entry has to match the bundle's encoding byte for byte.
    EXPECT_EQ(written, *bundle.protoBuffer()) << length;
  }
}

}  // namespace
