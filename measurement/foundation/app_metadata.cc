/*
 * Builds bundle metadata through factories that refuse a negative bundle index, and advances its
 * two counters, logging when either of them wraps.
 */
#include "measurement/foundation/app_metadata.h"

#include "measurement/foundation/monitor.h"

std::shared_ptr<APMAppMetadata> APMAppMetadata::initWithLastBundleIndex(
    int32_t lastBundleIndex, int32_t lastDeliveryIndex, double lastBundleStartTimestamp,
    double lastBundleEndTimestamp) {
  if (lastBundleIndex < 0) {
    APMLog(2, 4000, "Failed to create app metadata object. Received negative last bundle index.");
    return nullptr;
  }
  // The constructor is private, so the factory calls new itself instead of make_shared.
  return std::shared_ptr<APMAppMetadata>(new APMAppMetadata(
      lastBundleIndex, lastDeliveryIndex, lastBundleStartTimestamp, lastBundleEndTimestamp));
}

std::shared_ptr<APMAppMetadata> APMAppMetadata::initWithLastBundleIndex(
    int32_t lastBundleIndex, double lastBundleStartTimestamp, double lastBundleEndTimestamp) {
  // The delivery index starts at 0; neither factory checks it, so a negative stored value is kept.
  return initWithLastBundleIndex(lastBundleIndex, 0, lastBundleStartTimestamp,
                                 lastBundleEndTimestamp);
}

void APMAppMetadata::increaseLastBundleIndex(uint64_t count) {
  constexpr uint64_t kWrap = uint64_t{1} << 31;
  // Both terms are below 2^63 for any count a caller can have, but guard the sum anyway.
  uint64_t sum = static_cast<uint64_t>(lastBundleIndex_) + count;
  if (count >= kWrap || sum >= kWrap) {
    APMLog(5, 4001, "Bundle index overflow. Bundle index wraparound.");
    // A count that alone passes the range still leaves a valid index.
    lastBundleIndex_ = static_cast<int32_t>((count - 1) % kWrap);
    return;
  }
  lastBundleIndex_ = static_cast<int32_t>(sum);
}

void APMAppMetadata::incrementLastDeliveryIndex() {
  // Any value other than INT32_MAX steps up by one, so a stored -1 becomes 0 and also logs 4002.
  lastDeliveryIndex_ = lastDeliveryIndex_ == INT32_MAX ? 0 : lastDeliveryIndex_ + 1;
  if (lastDeliveryIndex_ == 0) {
    APMLog(5, 4002, "Delivery index overflow. Delivery index reset to 0.");
  }
}
