// APMRawEventData: one stored raw event: the event, the rowid of its "raw_events" row (0 for an
// event not stored yet) and the fingerprint of the metadata it belongs to. Immutable.
#ifndef MEASUREMENT_STORAGE_RAW_EVENT_DATA_H_
#define MEASUREMENT_STORAGE_RAW_EVENT_DATA_H_

#include <cstdint>
#include <memory>
#include <optional>

#include "measurement/foundation/event.h"

class APMRawEventData {
 public:
  // Nullopt for a missing event (message 28000) or a negative row ID (28001).
  static std::optional<APMRawEventData> initWithRawEvent(std::shared_ptr<APMEvent> rawEvent,
                                                         int64_t rowID,
                                                         int64_t metadataFingerprint);

  const std::shared_ptr<APMEvent>& rawEvent() const { return rawEvent_; }
  int64_t rowID() const { return rowID_; }
  int64_t metadataFingerprint() const { return metadataFingerprint_; }

 private:
  APMRawEventData(std::shared_ptr<APMEvent> rawEvent, int64_t rowID, int64_t metadataFingerprint)
      : rawEvent_(std::move(rawEvent)), rowID_(rowID), metadataFingerprint_(metadataFingerprint) {}

  std::shared_ptr<APMEvent> rawEvent_;
  int64_t rowID_;
  int64_t metadataFingerprint_;
};

#endif  // MEASUREMENT_STORAGE_RAW_EVENT_DATA_H_
