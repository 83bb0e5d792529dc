// APMDailyCounts: today's event counters of the measurement library, kept in the bookkeeping row
// of the measurement database. The day is counted from 1970 with this installation's day boundary
// (APMPersistedConfig::midnightOffset); every increment first starts a new day when the day has
// changed. Counters stop at the largest 32-bit value instead of wrapping.
//
// A plain mutable value, used on the measurement worker queue.
#ifndef MEASUREMENT_STORAGE_DAILY_COUNTS_H_
#define MEASUREMENT_STORAGE_DAILY_COUNTS_H_

#include <cstdint>

class APMDailyCounts {
 public:
  APMDailyCounts(int32_t day, int32_t conversionsCount, int32_t allEventsCount,
                 int32_t publicEventsCount, int32_t errorEventsCount, int32_t realtimeCount,
                 int32_t dcuRealtimeCount);

  int32_t day() const { return day_; }
  int32_t conversionsCount() const { return conversionsCount_; }
  int32_t allEventsCount() const { return allEventsCount_; }
  int32_t publicEventsCount() const { return publicEventsCount_; }
  int32_t errorEventsCount() const { return errorEventsCount_; }
  int32_t realtimeCount() const { return realtimeCount_; }
  int32_t dcuRealtimeCount() const { return dcuRealtimeCount_; }

  // One conversion (not `count`) when `isConversion`; `count` events, public ones too when
  // `isPublicEvent`.
  void incrementCountsForCurrentDay(int32_t currentDay, bool isPublicEvent, bool isConversion,
                                    int64_t effectiveEventCount);
  void incrementCountsForCurrentDay(int32_t currentDay, bool isPublicEvent, bool isConversion);
  // One event and one error event.
  void incrementErrorEventsCountForCurrentDay(int32_t currentDay);
  void incrementRealtimeCountsForCurrentDay(int32_t currentDay);
  void incrementDCURealtimeCountsForCurrentDay(int32_t currentDay);
  // One event less, never below 0.
  void decrementAllEventsCount();
  // Sets the day and zeroes the six counters.
  void resetWithNewDay(int32_t day);

 private:
  void startDay(int32_t currentDay);

  int32_t day_;
  int32_t conversionsCount_;
  int32_t allEventsCount_;
  int32_t publicEventsCount_;
  int32_t errorEventsCount_;
  int32_t realtimeCount_;
  int32_t dcuRealtimeCount_;
};

#endif  // MEASUREMENT_STORAGE_DAILY_COUNTS_H_
