/*
 * Records, for each filter id of one audience, the times at which its sequence steps were met.
 * Event filters append a time only when its whole second differs from the last one kept, and
 * user-property filters keep just the latest time. At the end the lists become one result record
 * per filter in ascending id order, each list sorted and cut to whole seconds. Writes out of order
 * are logged but still stored.
 */
#include "measurement/data/sequence_timestamps_cache.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "measurement/foundation/monitor.h"

// Values outside the int64_t range are clamped first, because casting them directly would be
// undefined behaviour; the cast itself drops the fraction, so 2.9 gives 2 and -2.9 gives -2.
int64_t APMTruncatedTimestamp(double seconds) {
  if (std::isnan(seconds)) return 0;
  // The literal rounds to 2^63 as a double, so every value too large for int64_t is caught here.
  if (seconds >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (seconds <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(seconds);
}

std::optional<std::vector<double>> APMSequenceTimestampsCache::sequenceTimestampsForFilterID(
    int32_t filterID) const {
  auto it = allSequenceTimestampsByFilterID_.find(filterID);
  if (it == allSequenceTimestampsByFilterID_.end()) return std::nullopt;
  return it->second;
}

void APMSequenceTimestampsCache::addEventFilterTimestamp(double timestamp, int32_t filterID) {
  // operator[] creates an empty list for a filter id seen for the first time.
  std::vector<double>& list = allSequenceTimestampsByFilterID_[filterID];
  if (!list.empty() && timestamp < list.back()) {
    APMLog(5, 42000, "Adding a sequence timestamp less than the last added timestamp", timestamp,
           list.back());
  }
  // Only the last stored time is compared: 100.2 then 100.9 keeps just 100.2, but 100.2, 101.5,
  // 100.7 keeps all three.
  if (!list.empty() && APMTruncatedTimestamp(list.back()) == APMTruncatedTimestamp(timestamp)) {
    return;
  }
  list.push_back(timestamp);
}

void APMSequenceTimestampsCache::setUserPropertyTimestamp(double timestamp, int32_t filterID) {
  std::vector<double>& list = allSequenceTimestampsByFilterID_[filterID];
  if (!list.empty() && timestamp < list.back()) {
    APMLog(5, 42001, "Setting a sequence timestamp less than the last set timestamp", timestamp,
           list.back());
  }
  // The list is replaced rather than appended to, so it always holds one entry.
  list.assign(1, timestamp);
}

std::vector<APMPBSequenceFilterResultTimestamp>
APMSequenceTimestampsCache::sequenceFilterResultTimestamps() const {
  std::vector<APMPBSequenceFilterResultTimestamp> records;
  for (const auto& [filterID, timestamps] : allSequenceTimestampsByFilterID_) {
    APMPBSequenceFilterResultTimestamp record;
    APMPBMessageSetInt32(record, APMPBSequenceFilterResultTimestamp::kFilterId, filterID);
    if (!timestamps.empty()) {
      // The sort works on a copy, so sequenceTimestampsForFilterID still returns times in
      // insertion order.
      std::vector<double> sorted = timestamps;
      std::sort(sorted.begin(), sorted.end());
      std::vector<int64_t> seconds;
      seconds.reserve(sorted.size());
      for (double t : sorted) seconds.push_back(APMTruncatedTimestamp(t));
      APMPBMessageSetArray(record, APMPBSequenceFilterResultTimestamp::kEvalTimestamps, seconds);
    }
    records.push_back(std::move(record));
  }
  return records;
}
