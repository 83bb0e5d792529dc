// APMAdExposureReporter: how long ads are on screen. Ad components mark when an ad unit begins and
// ends being shown; the screen-view reporter says when the screen changes and when the app becomes
// active or resigns active (through APMReporterHooks); the session reporter's engagement timer
// fires now and then. At each of those points the running intervals are closed and logged through
// the entry object with origin "am": "_xu" per ad unit ("_ai" the unit, "_xt" milliseconds) and
// "_xa" for any ad at all ("_xt"), both with the parameters of the screen they were shown on.
//
// Times are seconds on the runtime clock's monotonic time (time since boot: it does not move with
// the wall clock). Every field is touched only on the reporter's serial queue
// "APMAdExposureReporter"; the public calls take the time on the calling thread, then hand over:
// begin asynchronously, every other call synchronously, so an end or a screen change is accounted
// for when the call returns.
#ifndef MEASUREMENT_CORE_AD_EXPOSURE_REPORTER_H_
#define MEASUREMENT_CORE_AD_EXPOSURE_REPORTER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "measurement/data/reporter_hooks.h"
#include "measurement/foundation/value.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/notification_center.h"

class APMAdExposureReporter : public APMReporterHooks::ScreenObserver,
                              public std::enable_shared_from_this<APMAdExposureReporter> {
 public:
  static constexpr std::string_view kQueueLabel = "APMAdExposureReporter";
  static constexpr size_t kMaxAdUnits = 100;

  // Made once, on first use, on the runtime current then.
  static std::shared_ptr<APMAdExposureReporter> sharedInstance();
  // A fresh reporter for the next sharedInstance() call (tests).
  static void resetSharedInstanceForTesting();
  // A reporter observing the engagement timer; its any-ad interval starts now.
  static std::shared_ptr<APMAdExposureReporter> create();
  ~APMAdExposureReporter() override;

  void beginAdUnitExposure(const std::string& adUnitID);
  void endAdUnitExposure(const std::string& adUnitID);
  // Closes every running interval now and logs it with these screen parameters.
  void logExposureEventsWithScreenParameters(const APMParameters& screenParameters);

  void handleScreenDidChangeFromScreen(const APMScreen* previous,
                                       const APMScreen& current) override;
  void handleAppDidBecomeActive() override;
  void handleAppWillResignActiveWithScreen(const APMScreen* screen) override;
  void handleEngagementTimer(const platform::Notification& notification);

  double currentTime() const;
  bool isReportingEnabled() const { return reportingEnabled_.load(); }
  void setReportingEnabled(bool enabled) { reportingEnabled_.store(enabled); }
  const platform::dispatch::QueuePtr& queue() const { return queue_; }

  // Serial queue.
  void updateStartTimesOnSerialQueue(double time);
  void logExposureEventsOnSerialQueueWithEndTime(double endTime,
                                                 const APMParameters& screenParameters);
  void logAdExposureEventOnSerialQueueWithEndTime(double endTime,
                                                  const APMParameters& screenParameters);
  void logAdUnitExposureEventOnSerialQueueWithID(const std::string& adUnitID, double endTime,
                                                 const APMParameters& screenParameters);

 private:
  APMAdExposureReporter();

  const platform::dispatch::QueuePtr queue_;
  std::atomic<bool> reportingEnabled_{true};
  std::optional<platform::ObserverToken> engagementObserver_;

  // Serial queue.
  std::map<std::string, int64_t> adUnitCounts_;
  std::map<std::string, double> adUnitStartTimes_;
  double adExposureStartTime_ = 0;
};

#endif  // MEASUREMENT_CORE_AD_EXPOSURE_REPORTER_H_
