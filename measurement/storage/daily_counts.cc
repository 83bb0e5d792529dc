/*
 * Holds one day's event counters and the day they belong to. Every increment first calls
 * startDay(), which zeroes all counters when the given day differs from the stored one. All
 * updates go through the saturating add() so no counter leaves [0, INT32_MAX].
 */
#include "measurement/storage/daily_counts.h"

#include <algorithm>
#include <limits>

namespace {

// Adds without leaving [0, INT32_MAX].
void add(int32_t& counter, int64_t amount) {
  // The amount is clamped to ±2^32 before the addition, so the 64-bit sum cannot overflow whatever
  // amount is passed. The sum is then clamped into the 32-bit counter's range.
  int64_t sum = static_cast<int64_t>(counter) +
                std::clamp<int64_t>(amount, -(int64_t{1} << 32), int64_t{1} << 32);
  // For example, a counter at INT32_MAX - 1 plus 5 stays at INT32_MAX. A counter at 0 plus -1
  // stays at 0.
  counter = static_cast<int32_t>(std::clamp<int64_t>(sum, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace

APMDailyCounts::APMDailyCounts(int32_t day, int32_t conversionsCount, int32_t allEventsCount,
                               int32_t publicEventsCount, int32_t errorEventsCount,
                               int32_t realtimeCount, int32_t dcuRealtimeCount)
    : day_(day),
      conversionsCount_(conversionsCount),
      allEventsCount_(allEventsCount),
      publicEventsCount_(publicEventsCount),
      errorEventsCount_(errorEventsCount),
      realtimeCount_(realtimeCount),
      dcuRealtimeCount_(dcuRealtimeCount) {}

void APMDailyCounts::startDay(int32_t currentDay) {
  // Any change of day resets the counters, including a move to an earlier day.
  if (currentDay != day_) resetWithNewDay(currentDay);
}

void APMDailyCounts::incrementCountsForCurrentDay(int32_t currentDay, bool isPublicEvent,
                                                  bool isConversion, int64_t effectiveEventCount) {
  startDay(currentDay);
  // A conversion always counts as one, while all-events and public events grow by the effective
  // count.
  if (isConversion) add(conversionsCount_, 1);
  add(allEventsCount_, effectiveEventCount);
  if (isPublicEvent) add(publicEventsCount_, effectiveEventCount);
}

void APMDailyCounts::incrementCountsForCurrentDay(int32_t currentDay, bool isPublicEvent,
                                                  bool isConversion) {
  // The overload without a count adds a single event.
  incrementCountsForCurrentDay(currentDay, isPublicEvent, isConversion, 1);
}

void APMDailyCounts::incrementErrorEventsCountForCurrentDay(int32_t currentDay) {
  startDay(currentDay);
  add(allEventsCount_, 1);
  add(errorEventsCount_, 1);
}

void APMDailyCounts::incrementRealtimeCountsForCurrentDay(int32_t currentDay) {
  startDay(currentDay);
  add(realtimeCount_, 1);
}

void APMDailyCounts::incrementDCURealtimeCountsForCurrentDay(int32_t currentDay) {
  startDay(currentDay);
  add(dcuRealtimeCount_, 1);
}

// Does not call startDay(), so it lowers the stored day's count even when the day has changed.
void APMDailyCounts::decrementAllEventsCount() { add(allEventsCount_, -1); }

void APMDailyCounts::resetWithNewDay(int32_t day) {
  day_ = day;
  conversionsCount_ = 0;
  allEventsCount_ = 0;
  publicEventsCount_ = 0;
  errorEventsCount_ = 0;
  realtimeCount_ = 0;
  dcuRealtimeCount_ = 0;
}
