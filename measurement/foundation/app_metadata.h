// APMAppMetadata: the bundle bookkeeping of the upload queue, kept in one row of the measurement
// database: the index of the last bundle made, of the last delivery, and the time span of the last
// bundle. The indices are 31-bit counters that wrap instead of overflowing.
#ifndef MEASUREMENT_FOUNDATION_APP_METADATA_H_
#define MEASUREMENT_FOUNDATION_APP_METADATA_H_

#include <cstdint>
#include <memory>

class APMAppMetadata {
 public:
  // nullptr (with message 4000) for a negative bundle index.
  static std::shared_ptr<APMAppMetadata> initWithLastBundleIndex(int32_t lastBundleIndex,
                                                                 int32_t lastDeliveryIndex,
                                                                 double lastBundleStartTimestamp,
                                                                 double lastBundleEndTimestamp);
  static std::shared_ptr<APMAppMetadata> initWithLastBundleIndex(int32_t lastBundleIndex,
                                                                 double lastBundleStartTimestamp,
                                                                 double lastBundleEndTimestamp);

  int32_t lastBundleIndex() const { return lastBundleIndex_; }
  int32_t lastDeliveryIndex() const { return lastDeliveryIndex_; }
  double lastBundleStartTimestamp() const { return lastBundleStartTimestamp_; }
  double lastBundleEndTimestamp() const { return lastBundleEndTimestamp_; }
  void setLastBundleStartTimestamp(double t) { lastBundleStartTimestamp_ = t; }
  void setLastBundleEndTimestamp(double t) { lastBundleEndTimestamp_ = t; }

  // Adds `count`; a sum of 2^31 or more wraps to count - 1 (message 4001).
  void increaseLastBundleIndex(uint64_t count);
  // Adds one; after 2147483647 comes 0 (message 4002 whenever the new value is 0).
  void incrementLastDeliveryIndex();

 private:
  APMAppMetadata(int32_t bundle, int32_t delivery, double start, double end)
      : lastBundleIndex_(bundle),
        lastDeliveryIndex_(delivery),
        lastBundleStartTimestamp_(start),
        lastBundleEndTimestamp_(end) {}

  int32_t lastBundleIndex_;
  int32_t lastDeliveryIndex_;
  double lastBundleStartTimestamp_;
  double lastBundleEndTimestamp_;
};

#endif  // MEASUREMENT_FOUNDATION_APP_METADATA_H_
