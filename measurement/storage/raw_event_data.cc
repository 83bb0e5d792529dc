/*
 * Builds an APMRawEventData only when the event is present and the row ID is not negative,
 * otherwise it logs and returns nullopt. The metadata fingerprint is stored as given, and the
 * event pointer is moved into the result.
 */
#include "measurement/storage/raw_event_data.h"

#include <utility>

#include "measurement/foundation/monitor.h"

std::optional<APMRawEventData> APMRawEventData::initWithRawEvent(std::shared_ptr<APMEvent> rawEvent,
                                                                 int64_t rowID,
                                                                 int64_t metadataFingerprint) {
  if (!rawEvent) {
    APMLog(4, 28000, "Failed to create raw event data. Received invalid raw event.");
    return std::nullopt;
  }
  if (rowID < 0) {
    APMLog(4, 28001, "Failed to create raw event data. Received invalid row ID. Row ID", rowID);
    return std::nullopt;
  }
  return APMRawEventData(std::move(rawEvent), rowID, metadataFingerprint);
}
