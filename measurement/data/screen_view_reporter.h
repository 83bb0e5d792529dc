// APMScreenViewReporter: the app's current screen, which every event that carries no screen of its
// own is given ("_sn" name, "_sc" class, "_si" a number identifying this showing of the screen),
// and whether the app is active.
//
// This is the part the entry road needs: a "screen_view" event logged by the app sets the current
// screen. Reporting screen views as "_vs" events, engagement, automatic tracking of the view
// controllers and the ad-exposure calls come with the screen-view reporter work of the data layer
// and extend this class. Every member may be used from any thread.
#ifndef MEASUREMENT_DATA_SCREEN_VIEW_REPORTER_H_
#define MEASUREMENT_DATA_SCREEN_VIEW_REPORTER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "measurement/foundation/value.h"

// One screen as the reporter tracks it. Copies compare by name, class and instance ID.
struct APMScreen {
  bool isManuallySet = false;      // set by setScreenName()
  bool isManuallyTracked = false;  // came from an app "screen_view" event
  std::optional<std::string> name;
  std::optional<std::string> className;
  int64_t instanceID = 0;
  double eventTimestamp = 0;  // for manually tracked screens

  bool sameScreen(const APMScreen& other) const {
    return name == other.name && className == other.className && instanceID == other.instanceID;
  }
};

// "_si", "_sc", "_sn" of a screen: the class and name only when non-empty and valid (31014, 31015).
APMParameters APMScreenViewParameters(const APMScreen& screen);
// "_pi", "_pc", "_pn" of the screen reported before, checked the same way without logs.
APMParameters APMPreviousScreenParameters(const APMScreen& screen);

class APMScreenViewReporter {
 public:
  static std::shared_ptr<APMScreenViewReporter> sharedInstance();
  // A fresh shared reporter for the next sharedInstance() call (tests).
  static void resetSharedInstanceForTesting();

  // Whether the app is active (true until the lifecycle says otherwise).
  bool isAppActive() const;
  void setAppActive(bool active);

  // The current screen's "_sn", "_sc" and "_si"; empty when no screen was set.
  APMParameters screenParameters() const;

  // A "screen_view" event's parameters and time (seconds since 1970): its "screen_name" and
  // "screen_class" strings become the current screen under a new screen ID. Called on the caller's
  // thread.
  void trackScreenWithParameters(const APMObjectParameters& parameters, double timestamp);

 private:
  mutable absl::Mutex mu_;
  bool appActive_ ABSL_GUARDED_BY(mu_) = true;
  APMParameters screen_ ABSL_GUARDED_BY(mu_);
};

#endif  // MEASUREMENT_DATA_SCREEN_VIEW_REPORTER_H_
