// Encodings written by hand from the field tables (tag, wire type, value): encoding the message
// built through the accessors gives exactly these bytes, and decoding them gives the same message.
#include <cstdint>
#include <functional>
#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "measurement/messages/measurement_messages.h"
#include "measurement/messages/testdata/deep_entity.h"

namespace {

// "0A 02 08 01" -> bytes.
std::string Hex(std::string_view spaced) {
  // Spaces and newlines are dropped so the literals can be indented to show nesting; only the hex
  // digits reach HexStringToBytes.
  std::string compact;
  for (char c : spaced) {
    if (c != ' ' && c != '\n') compact.push_back(c);
  }
  return absl::HexStringToBytes(compact);
}

template <class T>
void ExpectGolden(const T& built, const std::string& golden) {
  // The message built through the accessors is encoded and compared as hex, so a mismatch prints
  // both byte strings readably.
  std::optional<std::string> encoded = built.protoBuffer();
  ASSERT_TRUE(encoded.has_value());
  EXPECT_EQ(absl::BytesToHexString(*encoded), absl::BytesToHexString(golden));
  // Decoding starts from the golden bytes, not from the encoder's output, so the decoder is
  // checked against the hand-written form even when encoding is wrong.
  std::optional<T> decoded =
      T::initWithBuffer(golden, measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(decoded.has_value());
  // Equality with the built message closes the loop: what was written by hand reads back as what
  // was set.
  EXPECT_TRUE(*decoded == built);
}

// A parameter holding only its name; callers add the value field, or the nested list, afterwards.
APMPBEventParam Param(const std::string& name) {
  APMPBEventParam param;
  APMPBMessageSetString(param, APMPBEventParam::kName, name);
  return param;
}

// Each case runs in its own lambda, so a failing ASSERT returns from that case alone and the loop
// goes on to the next.
struct GoldenCase {
  const char* name;
  std::function<void()> check;
};

// Each case builds a message through the accessors and hands it to ExpectGolden with the bytes
// written out by hand. Some cases then decode again to check presence.
TEST(GoldenBytesTest, EncodeGivesTheHandWrittenBytesAndDecodeGivesTheMessage) {
  const GoldenCase cases[] = {
      {"bundle with irregular ids",
       [] {
         APMPBEvent event;
         APMPBMessageSetString(event, APMPBEvent::kName, "e");
         APMPBMessageSetInt64(event, APMPBEvent::kTimestampMillis, 5);
         // The campaign is a single sub-message, so it appears once, under tag 79, with its own
         // length.
         APMPBAdCampaignInfo campaign;
         APMPBMessageSetString(campaign, APMPBAdCampaignInfo::kZclid, "c");
         APMPBMeasurementBundle bundle;
         // Set in an order unlike the tags: the encoding follows the tags.
         APMPBMessageSetMessage(bundle, APMPBMeasurementBundle::kAdCampaignInfo, campaign);
         APMPBMessageSetString(bundle, APMPBMeasurementBundle::kVendorDeviceId, "v");
         APMPBMessageSetInt64(bundle, APMPBMeasurementBundle::kPreviousBundleStartTimestampMillis,
                              1000);
         APMPBMessageSetInt32(bundle, APMPBMeasurementBundle::kField1, 1);
         APMPBMessageSetArray(bundle, APMPBMeasurementBundle::kEvents,
                              std::vector<APMPBEvent>{event});
         APMPBMessageSetString(bundle, APMPBMeasurementBundle::kPlatform, "ios");
         APMPBMessageSetString(bundle, APMPBMeasurementBundle::kAppId, "app");
         // The largest uint32 value checks that an item is written as an unsigned varint of five
         // bytes. Each item gets its own key, so the list is not packed.
         APMPBMessageSetArray(bundle, APMPBMeasurementBundle::kExperimentIds,
                              std::vector<uint32_t>{7, 4294967295u});
         // Redacted fields are a list of texts; one item gives one key, length and bytes entry.
         APMPBMessageSetArray(bundle, APMPBMeasurementBundle::kRedactedFields,
                              std::vector<std::string>{"os"});
         ExpectGolden(bundle, Hex("08 01"                 // 1: 1
                                  "12 05 12 01 65 18 05"  // 2: event {2: "e", 3: 5}
                                  "42 03 69 6F 73"        // 8: "ios"
                                  "72 03 61 70 70"        // 14: "app"
                                  "D0 01 E8 07"           // 26 (id 6): 1000
                                  "DA 01 01 76"           // 27 (id 20): "v"
                                  "E8 02 07"              // 45: 7
                                  "E8 02 FF FF FF FF 0F"  // 45: 4294967295
                                  "82 04 02 6F 73"        // 64: "os"
                                  "FA 04 03 0A 01 63"));  // 79: {1: "c"}
       }},
      {"batch",
       [] {
         APMPBMeasurementBundle first;
         APMPBMessageSetInt32(first, APMPBMeasurementBundle::kField1, 1);
         // second copies first and then gains an app id, so the two items differ in length and
         // each must carry its own.
         APMPBMeasurementBundle second = first;
         APMPBMessageSetString(second, APMPBMeasurementBundle::kAppId, "a");
         APMPBMeasurementBatch batch;
         APMPBMessageSetArray(batch, APMPBMeasurementBatch::kBundles,
                              std::vector<APMPBMeasurementBundle>{first, second});
         // The batch's own text comes after both items because its tag 8 is higher than the
         // bundles' tag 1.
         APMPBMessageSetString(batch, APMPBMeasurementBatch::kUploadSubdomain, "s");
         ExpectGolden(batch, Hex("0A 02 08 01"           // 1: {1: 1}
                                 "0A 05 08 01 72 01 61"  // 1: {1: 1, 14: "a"}
                                 "42 01 73"));           // 8: "s"
       }},
      {"batch of a bundle whose campaign holds deep-link parameters",
       [] {
         // A repeated field inside a single sub-message inside a repeated item: nanopb sizes the
         // single sub-message again while writing, which must reuse the items' remembered sizes.
         APMPBDeepLinkZadParamsEntry entry;
         APMPBMessageSetString(entry, APMPBDeepLinkZadParamsEntry::kKey, "k");
         APMPBMessageSetString(entry, APMPBDeepLinkZadParamsEntry::kValue, "v");
         APMPBAdCampaignInfo campaign;
         APMPBMessageSetArray(campaign, APMPBAdCampaignInfo::kDeepLinkZadParams,
                              std::vector<APMPBDeepLinkZadParamsEntry>{entry, entry});
         APMPBMeasurementBundle bundle;
         // An empty event is still an item: it is written as its key and a zero length.
         APMPBMessageSetArray(bundle, APMPBMeasurementBundle::kEvents,
                              std::vector<APMPBEvent>{APMPBEvent()});
         APMPBMessageSetMessage(bundle, APMPBMeasurementBundle::kAdCampaignInfo, campaign);
         APMPBMeasurementBatch batch;
         // The second, empty bundle checks that an item with no fields is written as key and zero
         // length, not dropped.
         APMPBMessageSetArray(
             batch, APMPBMeasurementBatch::kBundles,
             std::vector<APMPBMeasurementBundle>{bundle, APMPBMeasurementBundle()});
         // Worked size: 21 = 2 for the empty event + 3 for the campaign's two-byte key and
         // one-byte length + 16 for its two 8-byte entries.
         ExpectGolden(batch, Hex("0A 15"                        // 1: bundle (21 bytes)
                                 "  12 00"                      //   2: event {}
                                 "  FA 04 10"                   //   79: campaign (16 bytes)
                                 "    4A 06 0A 01 6B 12 01 76"  //     9: {1: "k", 2: "v"}
                                 "    4A 06 0A 01 6B 12 01 76"  //     9: {1: "k", 2: "v"}
                                 "0A 00"));                     // 1: bundle {}
       }},
      {"event with an array parameter",
       [] {
         APMPBEventParam id = Param("id");
         APMPBMessageSetString(id, APMPBEventParam::kStringValue, "a");
         APMPBEventParam count = Param("n");
         APMPBMessageSetInt64(count, APMPBEventParam::kIntValue, 2);
         APMPBEventParam first;
         APMPBMessageSetArray(first, APMPBEventParam::kParamValue,
                              std::vector<APMPBEventParam>{id, count});
         APMPBEventParam otherId = Param("id");
         APMPBMessageSetString(otherId, APMPBEventParam::kStringValue, "b");
         APMPBEventParam second;
         APMPBMessageSetArray(second, APMPBEventParam::kParamValue,
                              std::vector<APMPBEventParam>{otherId});
         // This nests three levels deep: items holds two params, each of which holds params of its
         // own, all through the same kParamValue field.
         APMPBEventParam items = Param("items");
         APMPBMessageSetArray(items, APMPBEventParam::kParamValue,
                              std::vector<APMPBEventParam>{first, second});
         APMPBEvent event;
         APMPBMessageSetArray(event, APMPBEvent::kParams, std::vector<APMPBEventParam>{items});
         APMPBMessageSetString(event, APMPBEvent::kName, "view");
         // The timestamp is above 32 bits, so its varint runs to six bytes and exercises 64-bit
         // handling.
         APMPBMessageSetInt64(event, APMPBEvent::kTimestampMillis, 1700000000000);
         // Worked size: 36 = 7 for the name "items" + 2 + 16 for the first item + 2 + 9 for the
         // second. The 16 itself is 9 + 7.
         ExpectGolden(event, Hex("0A 24"                           // 1: param (36 bytes)
                                 "  0A 05 69 74 65 6D 73"          //   1: "items"
                                 "  32 10"                         //   6: item (16 bytes)
                                 "    32 07 0A 02 69 64 12 01 61"  //     6: {1: "id", 2: "a"}
                                 "    32 05 0A 01 6E 18 02"        //     6: {1: "n", 3: 2}
                                 "  32 09"                         //   6: item (9 bytes)
                                 "    32 07 0A 02 69 64 12 01 62"  //     6: {1: "id", 2: "b"}
                                 "12 04 76 69 65 77"               // 2: "view"
                                 "18 80 D0 95 FF BC 31"));         // 3: 1700000000000
       }},
      {"user attribute with a double value",
       [] {
         APMPBUserAttribute attribute;
         APMPBMessageSetInt64(attribute, APMPBUserAttribute::kSetTimestampMillis, 1000);
         APMPBMessageSetString(attribute, APMPBUserAttribute::kName, "score");
         // A double is written as eight fixed bytes in little-endian order, not as a varint.
         APMPBMessageSetDouble(attribute, APMPBUserAttribute::kDoubleValue, 1.5);
         ExpectGolden(attribute, Hex("08 E8 07"                       // 1: 1000
                                     "12 05 73 63 6F 72 65"           // 2: "score"
                                     "31 00 00 00 00 00 00 F8 3F"));  // 6: 1.5 (64-bit)
       }},
      {"measurement configuration with skipped tags",
       [] {
         // Two one-byte texts make the setting item eight bytes, counting its key and length.
         APMPBSetting setting;
         APMPBMessageSetString(setting, APMPBSetting::kName, "a");
         APMPBMessageSetString(setting, APMPBSetting::kValue, "b");
         APMPBPsmSetting psm;
         APMPBMessageSetInt32(psm, APMPBPsmSetting::kMaxSignInDelayInDays, 30);
         APMPBMeasurementConfig config;
         APMPBMessageSetInt64(config, APMPBMeasurementConfig::kVersion, 3);
         APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, "app");
         APMPBMessageSetArray(config, APMPBMeasurementConfig::kSettings,
                              std::vector<APMPBSetting>{setting});
         APMPBMessageSetString(config, APMPBMeasurementConfig::kUploadSubdomain, "s");
         // Raw ids reach fields that have no named constant here. They count places in the field
         // table, so they run on past skipped tags.
         APMPBMessageSetString(config, 11, "x");   // tag 14: the id after the skipped 12 and 13
         APMPBMessageSetMessage(config, 13, psm);  // tag 16
         APMPBMessageSetArray(config, 16, std::vector<uint32_t>{5});  // tag 20, after 19
         ExpectGolden(config, Hex("08 03"                             // 1: 3
                                  "12 03 61 70 70"                    // 2: "app"
                                  "22 06 0A 01 61 12 01 62"           // 4: {1: "a", 2: "b"}
                                  "5A 01 73"                          // 11: "s"
                                  "72 01 78"                          // 14: "x"
                                  "82 01 02 18 1E"                    // 16: {3: 30}
                                  "A0 01 05"));                       // 20: 5
       }},
      {"consent configuration present but empty",
       [] {
         APMPBMeasurementConfig config;
         // Setting a default-constructed sub-message still marks the field present.
         APMPBMessageSetMessage(config, APMPBMeasurementConfig::kConsentConfig,
                                APMPBConsentConfig());
         ExpectGolden(config, Hex("7A 00"));  // 15: {}
         auto decoded = APMPBMeasurementConfig::initWithBuffer(
             Hex("7A 00"), measurement_messages::kDecodeLimitsForOwnBytes);
         ASSERT_TRUE(decoded.has_value());
         // Presence survives the round trip even though the sub-message has no bytes of its own.
         EXPECT_TRUE(APMPBMessageHasField(*decoded, APMPBMeasurementConfig::kConsentConfig));
         auto consent = APMPBMessageGetMessage<APMPBConsentConfig>(
             *decoded, APMPBMeasurementConfig::kConsentConfig);
         ASSERT_TRUE(consent.has_value());
         EXPECT_FALSE(APMPBMessageHasField(*consent, APMPBConsentConfig::kIsDmaRegion));
         // The defaults list of an empty sub-message must read as an empty vector; the result is
         // dereferenced, so it has to hold one.
         EXPECT_TRUE(
             APMPBMessageGetArray<APMPBConsentDefaultEntry>(*consent, APMPBConsentConfig::kDefaults)
                 ->empty());
       }},
      {"membership setting with defaults",
       [] {
         // A value equal to the schema default is written; an absent field reads as absent,
         // never as its default.
         APMPBPsmSetting psm;
         APMPBMessageSetInt32(psm, APMPBPsmSetting::kHashPrefixBitLengthEmail, 14);
         ExpectGolden(psm, Hex("08 0E"));
         auto decoded = APMPBPsmSetting::initWithBuffer(
             Hex("08 0E"), measurement_messages::kDecodeLimitsForOwnBytes);
         ASSERT_TRUE(decoded.has_value());
         EXPECT_FALSE(APMPBMessageHasField(*decoded, APMPBPsmSetting::kHashPrefixBitLengthPhone));
         EXPECT_EQ(APMPBMessageGetInt32(*decoded, APMPBPsmSetting::kHashPrefixBitLengthPhone), 0);
         // The max sign-in delay was never set either and reads 0, like the phone length.
         EXPECT_EQ(APMPBMessageGetInt32(*decoded, APMPBPsmSetting::kMaxSignInDelayInDays), 0);
       }},
      {"on-device measurement info with one field",
       [] {
         APMPBOnDeviceMeasurementValue value;
         APMPBMessageSetInt64(value, APMPBOnDeviceMeasurementValue::kSetTimestampMillis, 7);
         APMPBMessageSetString(value, APMPBOnDeviceMeasurementValue::kValue, "g");
         APMPBOnDeviceMeasurementInfo info;
         APMPBMessageSetMessage(info, APMPBOnDeviceMeasurementInfo::kOdm1GroupId, value);
         ExpectGolden(info, Hex("2A 05 08 07 12 01 67"));  // 5: {1: 7, 2: "g"}
         auto decoded = APMPBOnDeviceMeasurementInfo::initWithBuffer(
             Hex("2A 05 08 07 12 01 67"), measurement_messages::kDecodeLimitsForOwnBytes);
         ASSERT_TRUE(decoded.has_value());
         // Ids 0 to 5 are checked, and only id 4, which carries tag 5, may be present after
         // decoding.
         for (int32_t id = 0; id < 6; ++id) {
           EXPECT_EQ(APMPBMessageHasField(*decoded, id), id == 4) << id;
         }
       }},
      {"experiment payload",
       [] {
         APMPBFlag intFlag;
         APMPBMessageSetString(intFlag, APMPBFlag::kName, "f");
         APMPBMessageSetInt64(intFlag, APMPBFlag::kIntValue, 2);
         APMPBFlag doubleFlag;
         APMPBMessageSetString(doubleFlag, APMPBFlag::kName, "d");
         APMPBMessageSetDouble(doubleFlag, APMPBFlag::kDoubleValue, 0.5);
         APMPBFlag boolFlag;
         APMPBMessageSetString(boolFlag, APMPBFlag::kName, "b");
         // A false bool that was set explicitly is still encoded, as its key and 0, rather than
         // left out.
         APMPBMessageSetBool(boolFlag, APMPBFlag::kBoolValue, false);
         APMPBExperiment experiment;
         APMPBMessageSetInt32(experiment, APMPBExperiment::kExperimentId, 9);
         APMPBMessageSetArray(experiment, APMPBExperiment::kFlags,
                              std::vector<APMPBFlag>{intFlag, doubleFlag, boolFlag});
         // The snapshot holds the experiment, which holds the flags: three levels of repeated
         // messages.
         APMPBSnapshot snapshot;
         APMPBMessageSetString(snapshot, APMPBSnapshot::kSdkName, "s");
         APMPBMessageSetArray(snapshot, APMPBSnapshot::kExperiments,
                              std::vector<APMPBExperiment>{experiment});
         APMPBExperimentResponse response;
         APMPBMessageSetArray(response, APMPBExperimentResponse::kSnapshots,
                              std::vector<APMPBSnapshot>{snapshot});
         // Worked size: the snapshot's 35 bytes are 3 for the SDK name + 2 + 30 for the
         // experiment. The 30 is 2 + 7 + 14 + 7, for its id and three flags.
         ExpectGolden(response,
                      Hex("0A 23"                                          // 1: snapshot
                          "  0A 01 73"                                     //   1: "s"
                          "  12 1E"                                        //   2: experiment
                          "    08 09"                                      //     1: 9
                          "    12 05 0A 01 66 10 02"                       //     2: {1: "f", 2: 2}
                          "    12 0C 0A 01 64 21 00 00 00 00 00 00 E0 3F"  // {1: "d", 4: 0.5}
                          "    12 05 0A 01 62 28 00"));                    //     2: {1: "b", 5: 0}
       }},
  };
  for (const GoldenCase& c : cases) {
    // SCOPED_TRACE tags every failure inside the lambda with the case name.
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// A large program entity nested deep, as a server may send it: decoding and encoding it again
// gives the same bytes, and those bytes stay what the encoder has always written for it (pinned
// by size and fingerprint, taken before the encoder learned to remember item sizes).
TEST(GoldenBytesTest, DeepEntityEncodesToItsPinnedBytes) {
  // levels is the depth passed to DeepEntityBytes; size and fingerprint are what the re-encoding
  // must give.
  struct Case {
    int levels;
    size_t size;
    uint64_t fingerprint;
  };
  const Case cases[] = {
      {10, 1048567, 0x47e9150533c2c929ull},
      {50, 1048587, 0xd11de9c3cca072dfull},
      {99, 1048099, 0xa9ab0bd12e6ecb68ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    std::string bytes = messages_testdata::DeepEntityBytes(c.levels);
    std::optional<APMPBRuntimeEntity> entity =
        APMPBRuntimeEntity::initWithBuffer(bytes, measurement_messages::kDecodeLimitsForOwnBytes);
    ASSERT_TRUE(entity.has_value());
    std::optional<std::string> encoded = entity->protoBuffer();
    ASSERT_TRUE(encoded.has_value());
    // Size and fingerprint pin the output on their own, so a change to the bytes DeepEntityBytes
    // gives would fail here, not only a change in the encoder.
    EXPECT_EQ(encoded->size(), c.size);
    EXPECT_EQ(messages_testdata::Fingerprint(*encoded), c.fingerprint);
    // The full comparison catches any difference that size and fingerprint could miss.
    EXPECT_TRUE(*encoded == bytes);
  }
}

}  // namespace
