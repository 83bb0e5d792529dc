// Puts every process-wide object of the library back to "never used": what a test does between
// cases, and what a program that starts the library again in one process does in place of a new
// process (the next launch of the app over the same files).
#ifndef MEASUREMENT_CORE_LIBRARY_STATE_TEST_SUPPORT_H_
#define MEASUREMENT_CORE_LIBRARY_STATE_TEST_SUPPORT_H_

#include "measurement/core/ad_exposure_reporter.h"
#include "measurement/core/analytics.h"
#include "measurement/core/measurement.h"
#include "measurement/core/zozovuzadudi.h"
#include "measurement/data/consent_settings_util.h"
#include "measurement/data/identity.h"
#include "measurement/data/screen_view_reporter.h"
#include "measurement/foundation/event_parameters.h"
#include "measurement/foundation/runtime_classes.h"
#include "measurement/foundation/user_defaults.h"
#include "measurement/storage/persisted_config.h"
#include "platform/host/host_app.h"
#include "platform/host/installations.h"
#include "platform/uikit/app_delegate.h"

namespace core_testing {

inline void resetLibraryState() {
  APMAnalytics::resetForTesting();
  APMMeasurement::resetSharedInstanceForTesting();
  ZOZOvuzadudi::resetForTesting();
  VURApp::resetForTesting();
  VUDUdevorodududi::resetForTesting();
  APMIdentity::resetSharedInstanceForTesting();
  APMIdentifiers::sharedInstance().setOrigin("");
  APMScreenViewReporter::resetSharedInstanceForTesting();
  APMAdExposureReporter::resetSharedInstanceForTesting();
  platform::uikit::UIApplicationDelegateProxy::resetForTesting();
  APMConsentSettingsUtil::resetForTesting();
  APMUserDefaults::resetSharedUserDefaults();
  APMPersistedConfig::setSharedInstanceForTesting(nullptr);
  APMSetInternalEventLogger(nullptr);
  APMUnregisterRuntimeClass("ZOZOvuzadudi");
  APMMeasurement::setExperimentManagerForTesting(nullptr);
  APMMeasurement::setInitializationStepObserverForTesting(nullptr);
  APMMeasurement::setEventHandlingObserverForTesting(nullptr);
}

}  // namespace core_testing

#endif  // MEASUREMENT_CORE_LIBRARY_STATE_TEST_SUPPORT_H_
