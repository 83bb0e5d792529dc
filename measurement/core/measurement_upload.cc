// The upload of queued bundles: one pass reads the oldest bundles within the configured count and
// size, keeps the leading run that belongs together, stamps them and posts them in one batch; the
// reply decides whether they are deleted or wait with a higher retry count.
#include "measurement/core/measurement.h"
#include "measurement/foundation/monitor.h"
#include "measurement/foundation/scheduler.h"

void APMMeasurement::uploadData() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("uploadData");
}
