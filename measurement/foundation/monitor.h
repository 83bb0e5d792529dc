// APMMonitor: the measurement library's one logging entry point.
//
// Every component reports each step worth telling as a numbered message with a level, a text and
// context objects (log_context.h). Per message the monitor decides, on the caller's thread and
// before any text is built, whether it goes to the console (through APMASLLogger and the utilities'
// console facility) and whether a privacy-reduced form of it competes for the sampled
// health-monitoring entry that the uploader attaches to an upload once per sample period.
//
// Levels:
//   level  console text  facility level  silent  monitorable
//   0      "ERROR"       error           no      no
//   1      "ERROR"       error           no      yes
//   2      "ERROR"       error           yes     yes
//   3      "WARNING"     warning         no      no
//   4      "WARNING"     warning         no      yes
//   5      "WARNING"     warning         yes     yes
//   6      "NOTICE"      notice          no      no
//   7      "DEBUG"       debug           no      no
//   8      (none)        debug           no      no     (verbose: dropped unless verbose logging)
//   9+     (none)        warning         yes     yes
// A message code is the owning class's number times 1000 plus a running number; the console shows
// it as "I-MSR%06d".
//
// The monitor also owns debug mode and verbose logging, which launch arguments and the shared user
// defaults switch on (never in a production store build). The sample is kept in the monitor's own
// user-defaults suite, so it survives restarts until it is dispatched.
//
// Console printing, sampling and saving run on the monitor's own serial queue ("APMMonitorQueue",
// utility). Its level, switches and log tag may be read and written from any thread.
#ifndef MEASUREMENT_FOUNDATION_MONITOR_H_
#define MEASUREMENT_FOUNDATION_MONITOR_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "measurement/foundation/asl_logger.h"
#include "measurement/foundation/log_context.h"
#include "measurement/foundation/monitoring_sampled_data.h"
#include "measurement/foundation/user_defaults.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"

class APMMonitor : public std::enable_shared_from_this<APMMonitor> {
 public:
  // What the monitor reads from its surroundings. Empty members take the process's own: the
  // runtime's clock, the process's launch arguments, the store-build check of APMAEU, a uniform
  // random source, the shared user defaults and the monitor's own suite.
  struct Environment {
    std::shared_ptr<platform::Clock> clock;
    std::function<std::vector<std::string>()> launchArguments;
    std::function<bool()> isProductionStoreBuild;
    APMMonitoringSampledData::RandomBelow random;
    std::shared_ptr<APMUserDefaults> sharedUserDefaults;
    std::shared_ptr<APMUserDefaults> monitorUserDefaults;
  };

  // Observes every message logged, on the logging thread, before the monitor's decision.
  using Listener = std::function<void(int64_t level, int64_t messageCode, std::string_view message,
                                      const std::vector<APMLogContext>& contexts)>;

  // Level 6 and a new APMASLLogger.
  static std::shared_ptr<APMMonitor> initWithLibraryVersion(int64_t libraryVersion);
  static std::shared_ptr<APMMonitor> initWithLogLevel(int64_t logLevel,
                                                      std::shared_ptr<APMASLLogger> logger,
                                                      int64_t libraryVersion,
                                                      Environment environment = {});

  // The process-wide monitor (what the measurement controller hands out), created on first use with
  // the library version.
  static std::shared_ptr<APMMonitor> shared();
  // Replaces the process-wide monitor (nullptr: a new one is made on next use); returns the old
  // one. Tests install a monitor bound to their runtime.
  static std::shared_ptr<APMMonitor> setShared(std::shared_ptr<APMMonitor> monitor);

  ~APMMonitor();
  APMMonitor(const APMMonitor&) = delete;
  APMMonitor& operator=(const APMMonitor&) = delete;

  // --- Logging (never fails) ---
  void logWithLevel(int64_t level, int64_t messageCode, std::string_view message);
  // With any number of contexts (anything an APMLogContext is made from). When nothing would come
  // of the message, the contexts are not even built.
  template <typename... Contexts,
            std::enable_if_t<
                (sizeof...(Contexts) > 0) &&
                    !(sizeof...(Contexts) == 1 &&
                      (std::is_same_v<std::decay_t<Contexts>, std::vector<APMLogContext>> && ...)),
                int> = 0>
  void logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                    Contexts&&... contexts) {
    if (!wantsMessage(level)) return;
    std::vector<APMLogContext> list;
    list.reserve(sizeof...(Contexts));
    (list.emplace_back(std::forward<Contexts>(contexts)), ...);
    logWithLevel(level, messageCode, message, std::move(list));
  }
  // The decision point. A message whose data() is null counts as missing.
  void logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                    std::vector<APMLogContext> contexts);
  // Whether a message of `level` would be printed, sampled or heard by a listener now.
  bool wantsMessage(int64_t level) const;

  // --- Switches ---
  int64_t logLevel() const { return logLevel_.load(std::memory_order_relaxed); }
  void setLogLevel(int64_t level) { logLevel_.store(level, std::memory_order_relaxed); }
  void setDebugModeEnabled(bool enabled);
  void setVerboseLoggingEnabled(bool enabled);
  void setSZTMDebugModeEnabled(bool enabled);
  bool isDebugModeAllowed() const { return debugModeAllowed_.load(); }
  bool isDebugModeEnabled() const { return debugModeEnabled_.load(); }
  bool isVerboseLoggingEnabled() const { return verboseLoggingEnabled_.load(); }
  bool deferToRARUdiviv() const { return deferToRARUdiviv_.load(); }
  bool encodeContexts() const { return encodeContexts_.load(); }
  void setEncodeContexts(bool encode) { encodeContexts_.store(encode); }
  std::string logTag() const;
  void setLogTag(std::string_view tag);
  int64_t libraryVersion() const { return libraryVersion_; }

  // --- Monitoring data ---
  // The text to attach to the next upload, or nullopt (see APMMonitoringSampledData). Runs on the
  // monitor queue and waits for it; called on that queue it runs in place.
  std::optional<std::string> monitoringDataForDispatchWithSamplePeriod(double samplePeriodSeconds,
                                                                       double lastSampledTimestamp);
  // Forgets the sample (in memory and stored) and the stored debug switch.
  void clearMonitoringData();
  // A copy of the current sample, read on the monitor queue.
  std::optional<APMMonitoringSample> sampledData();
  // A copy of the sample for an upload that is stored later or not at all. The lines logged from
  // the copy on are also sampled apart: once the upload carrying the copy is stored,
  // sampleDispatched(mark) leaves the sample of exactly those lines (the copy's are sent); an
  // upload that is not stored leaves the sample as it is.
  struct SampleCopy {
    std::optional<APMMonitoringSample> sample;
    int64_t mark = 0;
  };
  SampleCopy copySampleForDispatch();
  // The copy `mark` was sent. A copy taken since then (not this one) leaves the sample alone.
  void sampleDispatched(int64_t mark);

  // Runs `work` on the monitor queue and waits; in place when already on it.
  void syncOnMonitorQueue(const std::function<void()>& work);
  const platform::dispatch::QueuePtr& monitorQueue() const { return queue_; }

  // Installs a listener (nullptr removes it); returns the previous one.
  Listener setListener(Listener listener);

  // --- Class operations ---
  // "ERROR" for 0-2, "WARNING" for 3-5, "NOTICE" for 6, "DEBUG" for 7; nullopt otherwise.
  static std::optional<std::string_view> logLevelDescriptionFromLogLevel(int64_t level);
  static bool isSilentLevel(int64_t level);
  static bool isMonitorableLevel(int64_t level);
  // The privacy-reduced form of a context: "" for null, "-" for a string, the value for a number of
  // magnitude below 100, its decade range ("100...999", "-999...-100") above, its domain for an
  // error ("-" without one), the last library frame for an exception, "?" for anything else.
  static std::string encodedStringWithContextObject(const APMLogContext& context);
  static std::string encodedStringWithContextArray(const std::vector<APMLogContext>& contexts,
                                                   bool insertSpaces);
  // The console text: message, then ": " and the contexts.
  static std::string stringWithLogMessage(std::string_view message, int64_t level,
                                          const std::vector<APMLogContext>& contexts,
                                          bool encodeContexts);
  // The first call-stack symbol containing "APM" (any case) from the third line on, else the name.
  static std::string lastAPMSymbolFromException(const APMException& exception);
  // "1" + level letter ('E' 0-2, 'W' 3-5, '?' otherwise) + "_" + version + ":" + message.
  static std::string monitoringDataKeyWithMessage(std::string_view message, int64_t level,
                                                  int64_t libraryVersion);

  // Whether a message of `level` would reach the console now.
  bool isLoggableLevel(int64_t level) const;

  // Keys and names.
  static constexpr std::string_view kDebugModeKey = "/duruzi/measurement/debug_mode";
  static constexpr std::string_view kVerboseLoggingKey = "/duruzi/measurement/verbose_logging";
  static constexpr std::string_view kHealthMonitorKey = "/duruzi/measurement/health_monitor";
  static constexpr std::string_view kMigrationStateKey =
      "/duruzi/measurement/monitor_migration_state";
  static constexpr std::string_view kMonitorSuiteName = "com.duruzi.measurement.monitor";
  static constexpr std::string_view kQueueLabel = "APMMonitorQueue";

 private:
  APMMonitor(int64_t logLevel, std::shared_ptr<APMASLLogger> logger, int64_t libraryVersion,
             Environment environment);
  void start();

  void logToConsole(std::string text, int64_t messageCode, int64_t level);
  void insertOrUpdateMonitoringDataWithMessage(std::string_view message, std::string encodedContext,
                                               int64_t level);
  void processLaunchArgumentsOnMonitorQueue();
  void migrateMonitorDataOnMonitorQueue();
  void loadMonitoringDataFromUserDefaultsOnMonitorQueue();
  void saveMonitoringDataToUserDefaultsOnMonitorQueue();
  void applyFacilityLevel(DOZLoggerLevel level);

  const std::shared_ptr<APMASLLogger> logger_;
  const int64_t libraryVersion_;
  const Environment environment_;
  const platform::dispatch::QueuePtr queue_;

  std::atomic<int64_t> logLevel_;
  std::atomic<bool> deferToRARUdiviv_{false};
  std::atomic<bool> debugModeAllowed_{false};
  std::atomic<bool> debugModeEnabled_{false};
  std::atomic<bool> verboseLoggingEnabled_{false};
  std::atomic<bool> encodeContexts_{false};
  std::atomic<bool> hasListener_{false};

  mutable absl::Mutex mu_;
  std::string logTag_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<Listener> listener_ ABSL_GUARDED_BY(mu_);

  // Only touched on the monitor queue.
  APMMonitoringSampledData sampledData_;
  // The lines logged since the last copy for dispatch, sampled apart, and that copy's number.
  std::optional<APMMonitoringSampledData> sinceCopy_;
  int64_t copyMark_ = 0;
  // Samples handed to the monitor queue and not yet taken in. Lines logged in a burst are saved
  // once: the last of the waiting ones saves what all of them changed, so that once the queue has
  // taken them in, the stored sample is the one in memory, as with a save after each.
  std::atomic<int64_t> waitingSamples_{0};
};

// Logs through the process-wide monitor.
template <typename... Contexts>
void APMLog(int64_t level, int64_t messageCode, std::string_view message, Contexts&&... contexts) {
  APMMonitor::shared()->logWithLevel(level, messageCode, message,
                                     std::forward<Contexts>(contexts)...);
}

#endif  // MEASUREMENT_FOUNDATION_MONITOR_H_
