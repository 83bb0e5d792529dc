// APMSequenceTimestampsCache: for one audience, the times at which the steps of its sequence
// filters were met, by filter id, while audience evaluation works through a bundle's events and
// user properties; at the end they become the sequence filter result timestamps stored with the
// audience's results and uploaded.
//
// Used by audience evaluation (audience.h) on the measurement worker queue only; no locks.
#ifndef MEASUREMENT_DATA_SEQUENCE_TIMESTAMPS_CACHE_H_
#define MEASUREMENT_DATA_SEQUENCE_TIMESTAMPS_CACHE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "measurement/messages/measurement_messages.h"

class APMSequenceTimestampsCache {
 public:
  explicit APMSequenceTimestampsCache(int32_t audienceID) : audienceID_(audienceID) {}

  int32_t audienceID() const { return audienceID_; }
  // A copy of the filter's timestamps in the order they were added; nullopt for an unknown filter.
  std::optional<std::vector<double>> sequenceTimestampsForFilterID(int32_t filterID) const;
  // Appends a step of an event filter, unless the last one has the same whole-second part (so at
  // most one per whole unit is kept at the end). An earlier time than the last logs 42000.
  void addEventFilterTimestamp(double timestamp, int32_t filterID);
  // Replaces the filter's list by this one timestamp. An earlier time than the last logs 42001.
  void setUserPropertyTimestamp(double timestamp, int32_t filterID);
  // One record per filter in ascending filter id order, its timestamps sorted ascending and cut to
  // whole seconds.
  std::vector<APMPBSequenceFilterResultTimestamp> sequenceFilterResultTimestamps() const;

 private:
  std::map<int32_t, std::vector<double>> allSequenceTimestampsByFilterID_;
  int32_t audienceID_;
};

// A double of seconds cut toward zero to a signed 64-bit integer, saturating (NaN gives 0).
int64_t APMTruncatedTimestamp(double seconds);

#endif  // MEASUREMENT_DATA_SEQUENCE_TIMESTAMPS_CACHE_H_
