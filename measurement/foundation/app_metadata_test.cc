/*
 * Checks the wrap rules of APMAppMetadata's two counters and the factory's refusal of a negative
 * bundle index, reading the log codes from the monitor fixture.
 */
#include "measurement/foundation/app_metadata.h"

#include "gtest/gtest.h"
#include "measurement/foundation/testing/monitor_fixture.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"

namespace {

using platform::dispatch::ManualRuntime;
using platform::dispatch::ScopedRuntime;

class AppMetadataTest : public APMMonitorFixture {};

TEST_F(AppMetadataTest, BundleIndexWrapsAt2To31) {
  struct Row {
    int32_t start;
    uint64_t count;
    int32_t expected;
    bool logged;
  };
  // Rows cover plain sums, the last value below 2^31, sums that reach it, and counts that alone
  // reach it; wrapped rows expect count - 1 reduced modulo 2^31.
  const Row rows[] = {
      {0, 1, 1, false},
      {10, 5, 15, false},
      {2147483646, 1, 2147483647, false},
      {2147483647, 1, 0, true},
      {2147483646, 5, 4, true},
      {0, uint64_t{1} << 31, 2147483647, true},
      {5, UINT64_MAX, 2147483646, true},
  };
  for (const Row& r : rows) {
    // Cleared on each row, so the 4001 check sees only this row's call.
    monitor_.clear();
    auto metadata = APMAppMetadata::initWithLastBundleIndex(r.start, 1.0, 2.0);
    ASSERT_NE(metadata, nullptr);
    metadata->increaseLastBundleIndex(r.count);
    EXPECT_EQ(metadata->lastBundleIndex(), r.expected) << r.start << " + " << r.count;
    EXPECT_EQ(monitor_.logged(4001), r.logged);
  }
}

TEST_F(AppMetadataTest, DeliveryIndexResetsAfterTheMaximum) {
  // The delivery index starts one below INT32_MAX.
  auto metadata = APMAppMetadata::initWithLastBundleIndex(0, 2147483646, 0, 0);
  metadata->incrementLastDeliveryIndex();
  EXPECT_EQ(metadata->lastDeliveryIndex(), 2147483647);
  EXPECT_FALSE(monitor_.logged(4002));
  metadata->incrementLastDeliveryIndex();
  EXPECT_EQ(metadata->lastDeliveryIndex(), 0);
  EXPECT_EQ(monitor_.find(4002)->message, "Delivery index overflow. Delivery index reset to 0.");
  // A stored index of -1 also lands on 0.
  auto odd = APMAppMetadata::initWithLastBundleIndex(0, -1, 0, 0);
  odd->incrementLastDeliveryIndex();
  EXPECT_EQ(odd->lastDeliveryIndex(), 0);
  // Logged once for the step past INT32_MAX and once for the step from -1.
  EXPECT_EQ(monitor_.count(4002), 2u);
}

TEST_F(AppMetadataTest, NegativeBundleIndexIsRefused) {
  // The three-argument factory forwards to the four-argument one, so it refuses -1 too, at level
  // 2.
  EXPECT_EQ(APMAppMetadata::initWithLastBundleIndex(-1, 0, 0), nullptr);
  EXPECT_EQ(monitor_.find(4000)->level, 2);
  auto metadata = APMAppMetadata::initWithLastBundleIndex(3, 10.5, 20.5);
  // The three-argument factory sets the delivery index to 0.
  EXPECT_EQ(metadata->lastDeliveryIndex(), 0);
  EXPECT_EQ(metadata->lastBundleStartTimestamp(), 10.5);
  EXPECT_EQ(metadata->lastBundleEndTimestamp(), 20.5);
}

}  // namespace
