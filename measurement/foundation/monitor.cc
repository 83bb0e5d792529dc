/*
 * Filters each logged message on the caller's thread by listener, level and the verbose switch. It
 * then hands the message to the monitor's serial queue as console text, as a privacy-reduced entry
 * in the sampled health-monitoring data, or both. The queue also runs the startup work: moving
 * stored data between user-defaults stores, loading the sample and reading launch arguments for
 * the debug and verbose switches. Callers reach every read, copy and save of the sample through
 * syncOnMonitorQueue. One process-wide instance lives in a mutex-guarded slot; it is created
 * lazily and can be replaced.
 */
#include "measurement/foundation/monitor.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "absl/random/random.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "measurement/foundation/environment.h"
#include "measurement/foundation/error_helpers.h"
#include "measurement/foundation/library_version.h"
#include "measurement/foundation/message_log_sink.h"
#include "measurement/foundation/numeric_util.h"
#include "measurement/foundation/runtime_classes.h"
#include "platform/foundation/process_info.h"

namespace {

// The log levels the switches set: 6 by default, 7 in debug mode and 8 with verbose logging.
// Messages at level 8 or above are dropped unless verbose logging is on.
constexpr int64_t kDefaultLogLevel = 6;
constexpr int64_t kDebugLogLevel = 7;
constexpr int64_t kVerboseLogLevel = 8;

// The mutex and the slot are heap-allocated and never destroyed, so no static destructor tears
// them down while code that runs late still uses them.
absl::Mutex& sharedMonitorMutex() {
  static absl::Mutex* mu = new absl::Mutex;
  return *mu;
}

std::shared_ptr<APMMonitor>& sharedMonitorSlot()
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(sharedMonitorMutex()) {
  static auto* slot = new std::shared_ptr<APMMonitor>;
  return *slot;
}

// Lowers both strings to ASCII lowercase before searching; non-ASCII bytes compare unchanged.
bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
  return absl::AsciiStrToLower(absl::string_view(haystack.data(), haystack.size()))
             .find(absl::AsciiStrToLower(absl::string_view(needle.data(), needle.size()))) !=
         std::string::npos;
}

// Magnitude of a decade: the largest power of ten not above `magnitude` (magnitude >= 1). Integer
// arithmetic, so values next to a power of ten land in the right decade.
uint64_t decadeOf(uint64_t magnitude) {
  // Comparing p against magnitude / 10, rather than 10 * p against magnitude, keeps p * 10 from
  // overflowing. Example: 999 gives 1, 10, 100 and stops, because 100 > 99; 1000 goes on to 1000.
  uint64_t p = 1;
  while (p <= magnitude / 10) p *= 10;
  return p;
}

// Examples: 42 gives "42", 250 gives "100...999", -250 gives "-999...-100", and 10^18 gives
// "1000000000000000000...9223372036854775807".
std::string encodedNumber(int64_t value) {
  if (value > -100 && value < 100) return std::to_string(value);
  // |INT64_MIN| does not fit in int64; the magnitude is computed unsigned.
  uint64_t magnitude =
      value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  uint64_t p = decadeOf(magnitude);
  // The top of the decade saturates: for p = 10^18, 10p - 1 is beyond int64.
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // kMax / 10 is 922337203685477580, so only p = 10^18 saturates.
  uint64_t top = p > kMax / 10 ? kMax : 10 * p - 1;
  if (value >= 0) return absl::StrCat(p, "...", top);
  // In the saturated negative case the low end is INT64_MIN itself, whose magnitude is one more
  // than INT64_MAX.
  std::string low = top == kMax ? std::to_string(INT64_MIN) : absl::StrCat("-", top);
  return absl::StrCat(low, "...-", p);
}

}  // namespace

std::shared_ptr<APMMonitor> APMMonitor::initWithLibraryVersion(int64_t libraryVersion) {
  return initWithLogLevel(kDefaultLogLevel, std::make_shared<APMASLLogger>(), libraryVersion);
}

std::shared_ptr<APMMonitor> APMMonitor::initWithLogLevel(int64_t logLevel,
                                                         std::shared_ptr<APMASLLogger> logger,
                                                         int64_t libraryVersion,
                                                         Environment environment) {
  // Each empty environment member is filled with the process's own source, so tests can inject any
  // subset of them.
  if (!environment.clock) environment.clock = platform::dispatch::runtimeClock();
  if (!environment.launchArguments) {
    environment.launchArguments = [] { return platform::ProcessInfo::current().arguments; };
  }
  if (!environment.isProductionStoreBuild) environment.isProductionStoreBuild = &APMAEU::isFAS;
  if (!environment.random) {
    // The generator is held by a shared_ptr, so every copy of the std::function draws from one
    // generator state.
    auto generator = std::make_shared<absl::BitGen>();
    // Only called on the monitor queue, one call at a time.
    environment.random = [generator](uint64_t bound) {
      // absl::Uniform with two bounds draws from the half-open range [0, bound).
      return absl::Uniform<uint64_t>(*generator, 0, bound);
    };
  }
  if (!environment.sharedUserDefaults) {
    environment.sharedUserDefaults = APMUserDefaults::sharedUserDefaults();
  }
  if (!environment.monitorUserDefaults) {
    environment.monitorUserDefaults = std::make_shared<APMUserDefaults>(kMonitorSuiteName);
  }
  if (!logger) logger = std::make_shared<APMASLLogger>();
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<APMMonitor> monitor(
      new APMMonitor(logLevel, std::move(logger), libraryVersion, std::move(environment)));
  // start() must come after the shared_ptr owns the object. Inside the constructor weak_from_this
  // would be empty, and the startup task would do nothing.
  monitor->start();
  return monitor;
}

APMMonitor::APMMonitor(int64_t logLevel, std::shared_ptr<APMASLLogger> logger,
                       int64_t libraryVersion, Environment environment)
    : logger_(std::move(logger)),
      libraryVersion_(libraryVersion),
      environment_(std::move(environment)),
      queue_(platform::dispatch::makeSerialQueue(std::string(kQueueLabel),
                                                 platform::dispatch::QoS::kUtility)),
      logLevel_(logLevel),
      logTag_(kAPMDefaultLogTag) {}

APMMonitor::~APMMonitor() = default;

// Migration runs before loading, so the load reads the suite after legacy data has moved into it.
// The debug allowance is stored before launch arguments are processed because the switch setters
// check it. Until this task runs the allowance is false, so any earlier request to enable debug
// mode falls back to the defaults.
void APMMonitor::start() {
  std::weak_ptr<APMMonitor> weak = weak_from_this();
  queue_->async([weak] {
    // A weak capture: if the monitor is gone before the queue runs the task, the task does nothing
    // instead of keeping the monitor alive.
    std::shared_ptr<APMMonitor> self = weak.lock();
    if (!self) return;
    self->migrateMonitorDataOnMonitorQueue();
    self->loadMonitoringDataFromUserDefaultsOnMonitorQueue();
    bool allowed = !self->environment_.isProductionStoreBuild();
    self->debugModeAllowed_.store(allowed);
    if (allowed) self->processLaunchArgumentsOnMonitorQueue();
  });
}

// Creation is double-checked. Two threads may each make a monitor, but only the first one stored
// is kept, and both callers return it.
std::shared_ptr<APMMonitor> APMMonitor::shared() {
  {
    absl::MutexLock lock(&sharedMonitorMutex());
    if (sharedMonitorSlot()) return sharedMonitorSlot();
  }
  // Made outside the lock: creating the monitor asks the dispatch runtime for a queue.
  std::shared_ptr<APMMonitor> made = initWithLibraryVersion(APMRudAvidereruziLibraryVersion());
  // The message layer logs through the monitor from now on.
  static std::once_flag sinkInstalled;
  // The sink logs through APMLog, which looks up the shared slot on each line. Installing it once
  // is therefore enough, even after setShared swaps the monitor.
  std::call_once(sinkInstalled, &APMInstallMessageLogSink);
  absl::MutexLock lock(&sharedMonitorMutex());
  if (!sharedMonitorSlot()) sharedMonitorSlot() = std::move(made);
  return sharedMonitorSlot();
}

// Returns the old monitor so the caller can put it back.
std::shared_ptr<APMMonitor> APMMonitor::setShared(std::shared_ptr<APMMonitor> monitor) {
  absl::MutexLock lock(&sharedMonitorMutex());
  return std::exchange(sharedMonitorSlot(), std::move(monitor));
}

// --- Logging ---

void APMMonitor::logWithLevel(int64_t level, int64_t messageCode, std::string_view message) {
  logWithLevel(level, messageCode, message, std::vector<APMLogContext>());
}

// Mirrors the filtering in logWithLevel so that the template overload can skip building contexts;
// the two must stay in step. Example: level 8 without a listener is wanted only if it is loggable
// and verbose logging is on.
bool APMMonitor::wantsMessage(int64_t level) const {
  if (hasListener_.load(std::memory_order_relaxed)) return true;
  if (!isLoggableLevel(level) && !isMonitorableLevel(level)) return false;
  return level < kVerboseLogLevel || isVerboseLoggingEnabled();
}

void APMMonitor::logWithLevel(int64_t level, int64_t messageCode, std::string_view message,
                              std::vector<APMLogContext> contexts) {
  // The listener is copied under the lock and called outside it. A listener can therefore log or
  // call setListener without deadlocking on mu_.
  if (hasListener_.load(std::memory_order_relaxed)) {
    std::shared_ptr<Listener> listener;
    {
      absl::MutexLock lock(&mu_);
      listener = listener_;
    }
    if (listener) (*listener)(level, messageCode, message, contexts);
  }

  bool loggable = isLoggableLevel(level);
  bool monitorable = isMonitorableLevel(level);
  if (!loggable && !monitorable) return;
  // Levels 8 and above pass only with verbose logging, even the monitorable 9 and up.
  if (level >= kVerboseLogLevel && !isVerboseLoggingEnabled()) return;
  if (loggable) {
    // encodeContexts switches the console text to the privacy-reduced forms instead of full
    // descriptions.
    logToConsole(stringWithLogMessage(message, level, contexts, encodeContexts()), messageCode,
                 level);
  }
  if (monitorable) {
    // Example: contexts 42 and "abc" give "42,-". Any object contexts from
    // APMMonitorContextWithObjects follow after a comma.
    std::string encoded = encodedStringWithContextArray(contexts, /*insertSpaces=*/false);
    std::string errorContexts = APMMonitorContextWithObjects(contexts);
    if (!errorContexts.empty()) encoded += "," + errorContexts;
    insertOrUpdateMonitoringDataWithMessage(message, std::move(encoded), level);
  }
}

// Silent levels (2, 5, 9 and up) never print, whatever the facility accepts.
bool APMMonitor::isLoggableLevel(int64_t level) const {
  return DOZIsLoggableLevel(APMASLLogger::DOZLoggerLevelFromLogLevel(level)) &&
         !isSilentLevel(level);
}

void APMMonitor::logToConsole(std::string text, int64_t messageCode, int64_t level) {
  // The line carries the tag in force when it was logged.
  std::weak_ptr<APMMonitor> weak = weak_from_this();
  queue_->async([weak, text = std::move(text), tag = logTag(), messageCode, level] {
    std::shared_ptr<APMMonitor> self = weak.lock();
    if (!self) return;
    self->logger_->logMessage(text, tag, messageCode, level);
  });
}

void APMMonitor::insertOrUpdateMonitoringDataWithMessage(std::string_view message,
                                                         std::string encodedContext,
                                                         int64_t level) {
  // Built on the caller's thread. Example: level 1, version 100 and message "Oops" give
  // "1E_100:Oops". Lines with the same key merge in the sample.
  std::string key = monitoringDataKeyWithMessage(message, level, libraryVersion_);
  std::weak_ptr<APMMonitor> weak = weak_from_this();
  // The count is raised before enqueueing, so it is at least 1 when the task runs and decrements
  // it.
  waitingSamples_.fetch_add(1, std::memory_order_relaxed);
  queue_->async([weak, key = std::move(key), encodedContext = std::move(encodedContext)] {
    std::shared_ptr<APMMonitor> self = weak.lock();
    if (!self) return;
    const platform::WallTime now = self->environment_.clock->now();
    self->sampledData_.insertOrUpdateSampledDataWithKey(key, encodedContext, now,
                                                        self->environment_.random);
    // While a copy is outstanding, the line also goes into sinceCopy_, so sampleDispatched can
    // narrow the sample to just these lines.
    if (self->sinceCopy_) {
      self->sinceCopy_->insertOrUpdateSampledDataWithKey(key, encodedContext, now,
                                                         self->environment_.random);
    }
    // fetch_sub returns the prior value, so 1 marks the last waiting sample. Example: three queued
    // lines count down 3, 2, 1, and only the third saves.
    if (self->waitingSamples_.fetch_sub(1, std::memory_order_relaxed) == 1) {
      self->saveMonitoringDataToUserDefaultsOnMonitorQueue();
    }
  });
}

// The callable is wrapped in a shared_ptr so logWithLevel can copy the pointer under the lock. An
// empty function is stored as null, which clears hasListener_.
APMMonitor::Listener APMMonitor::setListener(Listener listener) {
  std::shared_ptr<Listener> next;
  if (listener) next = std::make_shared<Listener>(std::move(listener));
  absl::MutexLock lock(&mu_);
  hasListener_.store(next != nullptr);
  std::shared_ptr<Listener> previous = std::exchange(listener_, std::move(next));
  // A copy of the previous callable, or an empty Listener when there was none.
  return previous ? *previous : Listener();
}

std::string APMMonitor::logTag() const {
  absl::MutexLock lock(&mu_);
  return logTag_;
}

void APMMonitor::setLogTag(std::string_view tag) {
  absl::MutexLock lock(&mu_);
  logTag_ = std::string(tag);
}

// --- Switches ---

void APMMonitor::applyFacilityLevel(DOZLoggerLevel level) {
  // While deferring to RARUdiviv, which the launch arguments decide, the global facility level is
  // left alone and only the monitor's own level changes.
  if (!deferToRARUdiviv()) DOZSetLoggerLevel(level);
}

// Enabling requires the allowance; otherwise the call takes the disable branch. Example: in a
// production store build, setDebugModeEnabled(true) sets level 6 and removes the stored key.
void APMMonitor::setDebugModeEnabled(bool enabled) {
  if (enabled && isDebugModeAllowed()) {
    setLogLevel(kDebugLogLevel);
    applyFacilityLevel(DOZLoggerLevel::kDebug);
    environment_.sharedUserDefaults->setBool(true, kDebugModeKey);
    debugModeEnabled_.store(true);
  } else {
    setLogLevel(kDefaultLogLevel);
    applyFacilityLevel(DOZLoggerLevel::kNotice);
    environment_.sharedUserDefaults->removeObjectForKey(kDebugModeKey);
    debugModeEnabled_.store(false);
  }
}

void APMMonitor::setVerboseLoggingEnabled(bool enabled) {
  if (enabled && isDebugModeAllowed()) {
    setLogLevel(kVerboseLogLevel);
    applyFacilityLevel(DOZLoggerLevel::kDebug);
    environment_.sharedUserDefaults->setBool(true, kVerboseLoggingKey);
    verboseLoggingEnabled_.store(true);
  } else {
    // Turning verbose logging off goes back to level 7 if debug mode is on, otherwise 6, with the
    // facility level mapped from that.
    int64_t level = isDebugModeEnabled() ? kDebugLogLevel : kDefaultLogLevel;
    setLogLevel(level);
    applyFacilityLevel(APMASLLogger::DOZLoggerLevelFromLogLevel(level));
    environment_.sharedUserDefaults->removeObjectForKey(kVerboseLoggingKey);
    verboseLoggingEnabled_.store(false);
  }
}

// Unlike setDebugModeEnabled, this checks no allowance and stores no key. The facility level is
// applied before the message is logged, so the message is filtered against the new level.
void APMMonitor::setSZTMDebugModeEnabled(bool enabled) {
  setLogLevel(enabled ? kDebugLogLevel : kDefaultLogLevel);
  applyFacilityLevel(enabled ? DOZLoggerLevel::kDebug : DOZLoggerLevel::kNotice);
  if (enabled) {
    logWithLevel(7, 24006, "SZTM debug mode is on");
  } else {
    logWithLevel(7, 24007, "SZTM debug mode is off");
  }
  debugModeEnabled_.store(enabled);
}

void APMMonitor::processLaunchArgumentsOnMonitorQueue() {
  // An argument counts only on an exact match of a whole argument.
  std::vector<std::string> arguments = environment_.launchArguments();
  auto has = [&arguments](std::string_view argument) {
    return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
  };
  // Deferral needs a RARUdiviv-style debug argument and the VURConfiguration class present at
  // runtime.
  deferToRARUdiviv_.store((has("-VURDebugDisabled") || has("-VURDebugEnabled")) &&
                          APMClassExists("VURConfiguration"));

  const APMUserDefaults& defaults = *environment_.sharedUserDefaults;
  std::optional<bool> debug;
  // Disable arguments win over the stored switch and the enable arguments. With neither, debug
  // stays unset and the level is left unchanged.
  if (has("-noAPMAnalyticsDebugEnabled") || has("-noZOZOvuzadudiDebugEnabled") ||
      has("-VURDebugDisabled")) {
    debug = false;
  } else if (defaults.boolForKey(kDebugModeKey) || has("-APMAnalyticsDebugEnabled") ||
             has("-ZOZOvuzadudiDebugEnabled") || has("-VURDebugEnabled")) {
    debug = true;
  }
  if (debug) setDebugModeEnabled(*debug);

  // Verbose logging is handled after debug mode, so disabling it falls back to whatever level
  // debug mode has just set.
  std::optional<bool> verbose;
  if (has("-APMAnalyticsVerboseLoggingDisabled") || has("-ZOZOvuzadudiVerboseLoggingDisabled")) {
    verbose = false;
  } else if (defaults.boolForKey(kVerboseLoggingKey) || has("-APMAnalyticsVerboseLoggingEnabled") ||
             has("-ZOZOvuzadudiVerboseLoggingEnabled")) {
    verbose = true;
  }
  if (verbose) setVerboseLoggingEnabled(*verbose);
}

// --- Monitoring data ---

void APMMonitor::syncOnMonitorQueue(const std::function<void()>& work) {
  // A wait on the queue from the queue itself would never end; run in place instead.
  if (queue_->isCurrent()) {
    work();
  } else {
    queue_->sync(work);
  }
}

std::optional<std::string> APMMonitor::monitoringDataForDispatchWithSamplePeriod(
    double samplePeriodSeconds, double lastSampledTimestamp) {
  std::optional<std::string> result;
  // The sample is saved only when a text was produced; when nothing is returned, storage is left
  // untouched.
  syncOnMonitorQueue([&] {
    result = sampledData_.monitoringDataForDispatchWithSamplePeriod(
        samplePeriodSeconds, lastSampledTimestamp, environment_.clock->now());
    if (result) saveMonitoringDataToUserDefaultsOnMonitorQueue();
  });
  return result;
}

void APMMonitor::clearMonitoringData() {
  // The sample is removed from both stores, including the legacy shared location. Reloading from
  // the now-empty suite then resets the in-memory sample. The in-memory debug switch keeps its
  // value.
  syncOnMonitorQueue([&] {
    environment_.sharedUserDefaults->removeObjectForKey(kDebugModeKey);
    environment_.sharedUserDefaults->removeObjectForKey(kHealthMonitorKey);
    environment_.monitorUserDefaults->removeObjectForKey(kHealthMonitorKey);
    loadMonitoringDataFromUserDefaultsOnMonitorQueue();
    // The lines before the clear are gone for a copy taken before it too.
    if (sinceCopy_) sinceCopy_.emplace();
  });
}

void APMMonitor::migrateMonitorDataOnMonitorQueue() {
  APMUserDefaults& shared = *environment_.sharedUserDefaults;
  APMUserDefaults& suite = *environment_.monitorUserDefaults;
  // A three-step state kept in the suite: 0 copies the legacy array from the shared defaults
  // unless the suite already holds one, 1 removes it from the shared defaults, and 2 means done.
  // Each step is stored before the next starts, so an interrupted run resumes at the first
  // unrecorded step. Copying before deleting means the data is never missing from both stores.
  int64_t state = suite.integerForKey(kMigrationStateKey);
  if (state == 0) {
    std::optional<platform::Value::Array> legacy = shared.arrayForKey(kHealthMonitorKey);
    if (legacy && suite.objectForKey(kHealthMonitorKey).isNull()) {
      suite.setObject(platform::Value(*legacy), kHealthMonitorKey);
    }
    suite.setInteger(1, kMigrationStateKey);
    suite.synchronize();
    state = 1;
  }
  if (state == 1) {
    shared.removeObjectForKey(kHealthMonitorKey);
    shared.synchronize();
    suite.setInteger(2, kMigrationStateKey);
    suite.synchronize();
  }
}

void APMMonitor::loadMonitoringDataFromUserDefaultsOnMonitorQueue() {
  // Whatever the suite holds, even nothing, is handed to initWithArray.
  sampledData_ = APMMonitoringSampledData::initWithArray(
      environment_.monitorUserDefaults->objectForKey(kHealthMonitorKey));
}

void APMMonitor::saveMonitoringDataToUserDefaultsOnMonitorQueue() {
  // synchronize after every save writes the sample to storage at once.
  environment_.monitorUserDefaults->setObject(sampledData_.toArray(), kHealthMonitorKey);
  environment_.monitorUserDefaults->synchronize();
}

// Each copy starts a fresh sinceCopy_ and a new mark. A later copy replaces sinceCopy_, so earlier
// marks become stale.
APMMonitor::SampleCopy APMMonitor::copySampleForDispatch() {
  SampleCopy copy;
  syncOnMonitorQueue([&] {
    copy.sample = sampledData_.sampledData();
    sinceCopy_.emplace();
    copy.mark = ++copyMark_;
  });
  return copy;
}

void APMMonitor::sampleDispatched(int64_t mark) {
  syncOnMonitorQueue([&] {
    // A stale mark, or no outstanding copy, leaves the sample alone. Example: after copies 1 and
    // 2, sampleDispatched(1) does nothing and sampleDispatched(2) applies.
    if (mark != copyMark_ || !sinceCopy_) return;
    // The sample becomes only the lines logged since the copy, because the copy's lines were sent.
    sampledData_ = std::move(*sinceCopy_);
    sinceCopy_.reset();
    saveMonitoringDataToUserDefaultsOnMonitorQueue();
  });
}

std::optional<APMMonitoringSample> APMMonitor::sampledData() {
  std::optional<APMMonitoringSample> copy;
  syncOnMonitorQueue([&] { copy = sampledData_.sampledData(); });
  return copy;
}

// --- Class operations ---

std::optional<std::string_view> APMMonitor::logLevelDescriptionFromLogLevel(int64_t level) {
  // Negative levels and levels 8 and up have no description.
  if (level >= 0 && level <= 2) return "ERROR";
  if (level >= 3 && level <= 5) return "WARNING";
  if (level == 6) return "NOTICE";
  if (level == 7) return "DEBUG";
  return std::nullopt;
}

bool APMMonitor::isSilentLevel(int64_t level) { return level == 2 || level == 5 || level >= 9; }

// Levels 0, 3, 6, 7 and 8 only print; they never enter the sample.
bool APMMonitor::isMonitorableLevel(int64_t level) {
  return level == 1 || level == 2 || level == 4 || level == 5 || level >= 9;
}

// Example: the double 1234.7 is converted to int64 with saturation and then encoded as
// "1000...9999".
std::string APMMonitor::encodedStringWithContextObject(const APMLogContext& context) {
  switch (context.kind()) {
    case APMLogContext::Kind::kNull:
      return "";
    case APMLogContext::Kind::kString:
      return "-";
    case APMLogContext::Kind::kInteger:
      return encodedNumber(context.integerValue());
    case APMLogContext::Kind::kDouble:
      return encodedNumber(APMSaturatingInt64FromDouble(context.doubleValue()));
    case APMLogContext::Kind::kError:
      return context.error().domain().empty() ? "-" : context.error().domain();
    case APMLogContext::Kind::kException: {
      std::string symbol = lastAPMSymbolFromException(context.exception());
      return symbol.empty() ? "-" : symbol;
    }
    case APMLogContext::Kind::kObject:
      return "?";
  }
  // Reached only for a kind value outside the enumerators listed above.
  return "?";
}

std::string APMMonitor::encodedStringWithContextArray(const std::vector<APMLogContext>& contexts,
                                                      bool insertSpaces) {
  std::vector<std::string> parts;
  parts.reserve(contexts.size());
  for (const APMLogContext& context : contexts) {
    parts.push_back(encodedStringWithContextObject(context));
  }
  // Example: a null, 7 and an error with domain "D" give ",7,D" without spaces, or ", 7, D" with
  // them.
  return absl::StrJoin(parts, insertSpaces ? ", " : ",");
}

std::string APMMonitor::stringWithLogMessage(std::string_view message, int64_t /*level*/,
                                             const std::vector<APMLogContext>& contexts,
                                             bool encodeContexts) {
  std::string text;
  // Null data is reported apart from an empty message.
  if (message.data() == nullptr) {
    text = "(Message was nil)";
  } else if (message.empty()) {
    text = "(Message was empty)";
  } else {
    text = std::string(message);
  }
  if (contexts.empty()) return text;
  if (encodeContexts) {
    return text + ": " + encodedStringWithContextArray(contexts, /*insertSpaces=*/true);
  }
  std::vector<std::string> parts;
  parts.reserve(contexts.size());
  for (const APMLogContext& context : contexts) {
    // Exception descriptions are prefixed with the last APM frame's symbol when one is found.
    // Every description is escaped before joining.
    if (context.kind() == APMLogContext::Kind::kException) {
      std::string symbol = lastAPMSymbolFromException(context.exception());
      parts.push_back(APMEscapedLogText(symbol.empty()
                                            ? context.description()
                                            : absl::StrCat(symbol, ": ", context.description())));
    } else {
      parts.push_back(APMEscapedLogText(context.description()));
    }
  }
  return text + ": " + absl::StrJoin(parts, ", ");
}

// Each stack line is split on whitespace. The fourth field is the symbol, joined with the fifth
// unless the fifth is "+". Example: "2 Lib 0x1 APMFoo + 12" gives "APMFoo", and "2 Lib 0x1
// -[APMFoo bar] + 12" gives "-[APMFoo bar]". Lines with fewer than five fields are skipped.
std::string APMMonitor::lastAPMSymbolFromException(const APMException& exception) {
  const std::vector<std::string>& lines = exception.callStackSymbols;
  if (lines.size() < 2) return exception.name;
  for (size_t i = 2; i < lines.size(); ++i) {
    std::vector<std::string> pieces =
        absl::StrSplit(lines[i], absl::ByAnyChar(" \t\r\n"), absl::SkipEmpty());
    if (pieces.size() < 5) continue;
    std::string symbol = pieces[4] == "+" ? pieces[3] : pieces[3] + " " + pieces[4];
    if (containsIgnoringCase(symbol, "APM")) return symbol;
  }
  return exception.name;
}

std::string APMMonitor::monitoringDataKeyWithMessage(std::string_view message, int64_t level,
                                                     int64_t libraryVersion) {
  // Negative levels and levels 6 and up use '?'. Example: level 4, version 3 and message "x" give
  // "1W_3:x".
  char letter = '?';
  if (level >= 0 && level <= 2) {
    letter = 'E';
  } else if (level >= 3 && level <= 5) {
    letter = 'W';
  }
  std::string key = absl::StrCat("1", std::string(1, letter), "_", libraryVersion, ":");
  key.append(message);
  return key;
}
