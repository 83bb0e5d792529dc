// The memory of a message: one arena per message object, fields given back to it when they are
// emptied or replaced, large blocks given back to the system, and nothing shared between two
// message objects (run under the address sanitizer, a block used after its message went fails).
#include "message_runtime/message_arena.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "measurement/messages/measurement_messages.h"

namespace {

using measurement_messages::ArenaOf;
using ::testing::ElementsAre;

size_t Footprint(const NANOMessageBase& message) {
  return ArenaOf(message.messageInfo())->footprint();
}

TEST(MessageArenaTest, BlocksAreZeroedAlignedAndReusedBySizeClass) {
  MessageArena* arena = MessageArena::Create();
  ASSERT_NE(arena, nullptr);
  std::vector<void*> blocks;
  for (size_t size : {1, 7, 8, 9, 24, 40, 100, 1000, 1024, 1025, 5000}) {
    auto* block = static_cast<unsigned char*>(arena->allocate(size));
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u) << size;
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << size;
    std::memset(block, 0xAB, size);
    blocks.push_back(block);
  }
  // A released small block comes back, cleared, for a request of the same class.
  arena->release(blocks[4], 24);
  auto* again = static_cast<unsigned char*>(arena->allocate(20));
  EXPECT_EQ(again, blocks[4]);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(again[i], 0);
  // A large block goes back to the system.
  size_t before = arena->footprint();
  arena->release(blocks[10], 5000);
  EXPECT_LT(arena->footprint(), before);
  MessageArena::Destroy(arena);
}

// The chunks of a freed arena are kept for the next arenas of the thread: handed out again, their
// blocks are zeroed like fresh ones, whatever the last message wrote there.
TEST(MessageArenaTest, ChunksOfAFreedArenaComeBackZeroed) {
  for (int round = 0; round < 3; ++round) {
    MessageArena* arena = MessageArena::Create();
    ASSERT_NE(arena, nullptr);
    for (int i = 0; i < 4000; ++i) {
      auto* block = static_cast<unsigned char*>(arena->allocate(40 + (i % 7) * 8));
      ASSERT_NE(block, nullptr);
      for (size_t b = 0; b < 40 + static_cast<size_t>(i % 7) * 8; ++b) {
        ASSERT_EQ(block[b], 0) << "round " << round << ", block " << i << ", byte " << b;
      }
      std::memset(block, 0xFF, 40 + (i % 7) * 8);
    }
    MessageArena::Destroy(arena);
  }
}

TEST(MessageArenaTest, ReplacingFieldsOverAndOverDoesNotGrowTheMessage) {
  APMPBEvent event;
  auto churn = [&event](int round) {
    APMPBMessageSetString(event, APMPBEvent::kName, "name " + std::to_string(round));
    APMPBMessageSetInt64(event, APMPBEvent::kTimestampMillis, round);
    APMPBMessageClearField(event, APMPBEvent::kTimestampMillis);
    std::vector<APMPBEventParam> params(3);
    for (APMPBEventParam& param : params) {
      APMPBMessageSetString(param, APMPBEventParam::kName, "p");
      APMPBMessageSetDouble(param, APMPBEventParam::kDoubleValue, round);
    }
    APMPBMessageSetArray(event, APMPBEvent::kParams, params);
    APMPBMessageSetString(event, APMPBEvent::kName, std::string(3000, 'x'));  // a large block
  };
  for (int round = 0; round < 10; ++round) churn(round);
  size_t settled = Footprint(event);
  for (int round = 10; round < 1000; ++round) churn(round);
  EXPECT_EQ(Footprint(event), settled);
  EXPECT_EQ(APMPBMessageGetArray<APMPBEventParam>(event, APMPBEvent::kParams)->size(), 3u);
  EXPECT_EQ(APMPBMessageGetString(event, APMPBEvent::kName)->size(), 3000u);
}

TEST(MessageArenaTest, MessagesNeverShareMemory) {
  std::optional<APMPBMeasurementBundle> bundle;
  std::optional<APMPBEvent> read;
  APMPBMeasurementBatch copy;
  {
    APMPBEventParam param;
    APMPBMessageSetString(param, APMPBEventParam::kStringValue, "v");
    APMPBEvent event;
    APMPBMessageSetArray(event, APMPBEvent::kParams, std::vector<APMPBEventParam>{param});
    APMPBAdCampaignInfo campaign;
    APMPBMessageSetString(campaign, APMPBAdCampaignInfo::kZclid, "c");
    bundle.emplace();
    APMPBMessageSetArray(*bundle, APMPBMeasurementBundle::kEvents, std::vector<APMPBEvent>{event});
    APMPBMessageSetMessage(*bundle, APMPBMeasurementBundle::kAdCampaignInfo, campaign);
    // Everything the bundle holds was copied into its own arena.
    EXPECT_EQ(ArenaOf(static_cast<const MessageInfo*>(
                  bundle->messageInfo()->fields[APMPBMeasurementBundle::kAdCampaignInfo])),
              ArenaOf(bundle->messageInfo()));
    APMPBMeasurementBatch batch;
    APMPBMessageSetArray(batch, APMPBMeasurementBatch::kBundles,
                         std::vector<APMPBMeasurementBundle>{*bundle});
    copy = batch;
    read = APMPBMessageGetArray<APMPBEvent>(*bundle, APMPBMeasurementBundle::kEvents)->at(0);
  }
  // The sources are gone; what was copied or read out still stands on its own.
  bundle.reset();
  auto bundles =
      APMPBMessageGetArray<APMPBMeasurementBundle>(copy, APMPBMeasurementBatch::kBundles);
  ASSERT_EQ(bundles->size(), 1u);
  auto campaign = APMPBMessageGetMessage<APMPBAdCampaignInfo>(
      bundles->at(0), APMPBMeasurementBundle::kAdCampaignInfo);
  EXPECT_EQ(APMPBMessageGetString(*campaign, APMPBAdCampaignInfo::kZclid), "c");
  auto params = APMPBMessageGetArray<APMPBEventParam>(*read, APMPBEvent::kParams);
  EXPECT_EQ(APMPBMessageGetString(params->at(0), APMPBEventParam::kStringValue), "v");
  EXPECT_NE(ArenaOf(read->messageInfo()), ArenaOf(copy.messageInfo()));
}

// A bundle of `events` events of 5 parameters, as an upload carries them.
APMPBMeasurementBundle BundleOf(int events, const std::string& app) {
  std::vector<APMPBEvent> items;
  for (int i = 0; i < events; ++i) {
    std::vector<APMPBEventParam> params(5);
    for (APMPBEventParam& param : params) {
      APMPBMessageSetString(param, APMPBEventParam::kName, "level");
      APMPBMessageSetInt64(param, APMPBEventParam::kIntValue, i);
    }
    APMPBEvent event;
    APMPBMessageSetString(event, APMPBEvent::kName, "level_up");
    APMPBMessageSetArray(event, APMPBEvent::kParams, params);
    items.push_back(std::move(event));
  }
  APMPBMeasurementBundle bundle;
  APMPBMessageSetString(bundle, APMPBMeasurementBundle::kAppId, app);
  APMPBMessageSetArray(bundle, APMPBMeasurementBundle::kEvents, std::move(items));
  return bundle;
}

const MessageInfo* Item(const NANOMessageBase& message, int32_t fieldID, uint32_t index) {
  auto* array = static_cast<const ArrayRecord*>(message.messageInfo()->fields[fieldID]);
  return index < array->count ? static_cast<const MessageInfo*>(array->items[index]) : nullptr;
}

TEST(MessageArenaTest, MovedInMessagesAreHandedOverAndGoWithTheirHolder) {
  const std::vector<APMPBMeasurementBundle> sources = {BundleOf(200, "big"), BundleOf(1, "small")};
  APMPBMeasurementBatch copied;
  APMPBMessageSetArray(copied, APMPBMeasurementBatch::kBundles, sources);

  std::vector<APMPBMeasurementBundle> moving = sources;
  const MessageArena* bigArena = ArenaOf(moving[0].messageInfo());
  APMPBMeasurementBatch batch;
  APMPBMessageSetArray(batch, APMPBMeasurementBatch::kBundles, std::move(moving));
  // The elements are left without records; the batch holds the same message as by copying.
  EXPECT_EQ(moving[0].messageInfo(), nullptr);
  EXPECT_EQ(moving[1].messageInfo(), nullptr);
  EXPECT_TRUE(batch == copied);
  EXPECT_EQ(batch.protoBuffer(), copied.protoBuffer());
  // The large bundle kept its memory, now in the batch's keeping; the small one was copied in.
  EXPECT_EQ(ArenaOf(Item(batch, APMPBMeasurementBatch::kBundles, 0)), bigArena);
  EXPECT_EQ(bigArena->adopter(), ArenaOf(batch.messageInfo()));
  EXPECT_EQ(ArenaOf(Item(batch, APMPBMeasurementBatch::kBundles, 1)), ArenaOf(batch.messageInfo()));

  // A copy of the batch stands on its own once the batch is gone.
  std::optional<APMPBMeasurementBatch> kept = batch;
  { APMPBMeasurementBatch gone = std::move(batch); }
  auto bundles =
      APMPBMessageGetArray<APMPBMeasurementBundle>(*kept, APMPBMeasurementBatch::kBundles);
  ASSERT_EQ(bundles->size(), 2u);
  EXPECT_EQ(
      APMPBMessageGetArray<APMPBEvent>(bundles->at(0), APMPBMeasurementBundle::kEvents)->size(),
      200u);
  EXPECT_NE(ArenaOf(Item(*kept, APMPBMeasurementBatch::kBundles, 0)), bigArena);
}

TEST(MessageArenaTest, ReplacingMovedInMessagesFreesThem) {
  // Run under the sanitizers: an adopted arena that outlived its record, or one freed twice, fails.
  APMPBMeasurementBatch batch;
  size_t settled = 0;
  for (int round = 0; round < 50; ++round) {
    std::vector<APMPBMeasurementBundle> bundles;
    bundles.push_back(BundleOf(50, "app " + std::to_string(round)));
    APMPBMessageSetArray(batch, APMPBMeasurementBatch::kBundles, std::move(bundles));
    if (round == 1) settled = Footprint(batch);
  }
  EXPECT_EQ(Footprint(batch), settled);
  auto bundles =
      APMPBMessageGetArray<APMPBMeasurementBundle>(batch, APMPBMeasurementBatch::kBundles);
  ASSERT_EQ(bundles->size(), 1u);
  EXPECT_EQ(APMPBMessageGetString(bundles->at(0), APMPBMeasurementBundle::kAppId), "app 49");

  // The generated copy function replaces a handed-over item in the holder's own arena.
  auto* array =
      static_cast<ArrayRecord*>(batch.messageInfo()->fields[APMPBMeasurementBatch::kBundles]);
  APMPBMeasurementBundle other = BundleOf(2, "other");
  ASSERT_TRUE(APMPBMeasurementBundle::classSchema().copy(
      reinterpret_cast<MessageInfo**>(&array->items[0]), other.messageInfo()));
  EXPECT_EQ(ArenaOf(Item(batch, APMPBMeasurementBatch::kBundles, 0)), ArenaOf(batch.messageInfo()));
  EXPECT_EQ(APMPBMessageGetString(*APMPBMessageGetArray<APMPBMeasurementBundle>(
                                       batch, APMPBMeasurementBatch::kBundles)
                                       ->begin(),
                                  APMPBMeasurementBundle::kAppId),
            "other");
  APMPBMessageClearField(batch, APMPBMeasurementBatch::kBundles);
  EXPECT_TRUE(APMPBMessageGetArray<APMPBMeasurementBundle>(batch, APMPBMeasurementBatch::kBundles)
                  ->empty());
}

TEST(MessageArenaTest, ARefusedMoveMovesNothing) {
  APMPBScopedLogCapture capture;
  std::vector<APMPBEvent> events(2);
  APMPBMessageSetString(events[0], APMPBEvent::kName, "kept");
  APMPBMeasurementBatch batch;
  APMPBMessageSetArray(batch, APMPBMeasurementBatch::kBundles,
                       std::vector<APMPBMeasurementBundle>{BundleOf(1, "a")});
  APMPBMessageSetArray(batch, APMPBMeasurementBatch::kBundles, std::move(events));
  EXPECT_TRUE(APMPBMessageGetArray<APMPBMeasurementBundle>(batch, APMPBMeasurementBatch::kBundles)
                  ->empty());
  ASSERT_NE(events[0].messageInfo(), nullptr);
  EXPECT_EQ(APMPBMessageGetString(events[0], APMPBEvent::kName), "kept");
  EXPECT_THAT(capture.texts(),
              ElementsAre("<ERROR> Invalid object type. Message fields expect NANOMessageBase. "
                          "Type: APMPBEvent"));
}

TEST(MessageArenaTest, ADecodedMessageLivesInOneArena) {
  APMPBEventParam param;
  APMPBMessageSetString(param, APMPBEventParam::kName, "n");
  APMPBEvent event;
  APMPBMessageSetArray(event, APMPBEvent::kParams, std::vector<APMPBEventParam>(50, param));
  std::optional<APMPBEvent> decoded = APMPBEvent::initWithBuffer(
      *event.protoBuffer(), measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(decoded.has_value());
  auto* params =
      static_cast<const ArrayRecord*>(decoded->messageInfo()->fields[APMPBEvent::kParams]);
  ASSERT_EQ(params->count, 50u);
  for (uint32_t i = 0; i < params->count; ++i) {
    EXPECT_EQ(ArenaOf(static_cast<const MessageInfo*>(params->items[i])),
              ArenaOf(decoded->messageInfo()));
  }
  // A decoded message of 50 items takes a few chunks, not a block per value.
  EXPECT_LT(Footprint(*decoded), 16u * 1024);
}

}  // namespace
