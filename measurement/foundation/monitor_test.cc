/*
 * Exercises the monitor through a manual runtime. Table tests pin how a numeric log level maps to
 * a description, a console facility level and the silent and monitorable flags, and how messages
 * and contexts become console text and encoded sample text. Fixture tests build monitors over two
 * user-defaults suites in a temporary folder, log lines and drain the runtime so queued work runs.
 * They then inspect the console capture, the sample and the stored defaults. Each test sets
 * nextRandom_ before logging, which decides whether a later line replaces the sampled one.
 */
#include "measurement/foundation/monitor.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "measurement/foundation/library_version.h"
#include "measurement/foundation/runtime_classes.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"
#include "platform/utilities/logging.h"
#include "testing/temp_container.h"
#include "testing/temp_dir.h"

namespace {

using platform::dispatch::ManualRuntime;
using platform::dispatch::ScopedRuntime;
using ::testing::ElementsAre;

// Library version given to every monitor here; it shows up after the underscore in sample keys, as
// in "1E_120500:First".
constexpr int64_t kVersion = 120500;

// A manual runtime, a console capture at the facility's default (notice) level, and a monitor whose
// random source can be steered.
class MonitorTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  // Builds a level-6 monitor over the fixture's suites and manual clock. Arguments and storeBuild
  // are captured by value, so each lambda returns the same answer on every call. The random lambda
  // returns nextRandom_ modulo the bound: 0 wins every draw, and 1 loses any draw whose bound is
  // above 1.
  std::shared_ptr<APMMonitor> makeMonitor(std::vector<std::string> arguments = {},
                                          bool storeBuild = false) {
    APMMonitor::Environment env;
    env.sharedUserDefaults = shared_;
    env.monitorUserDefaults = suite_;
    env.clock = runtime_->manualClock();
    env.launchArguments = [arguments] { return arguments; };
    env.isProductionStoreBuild = [storeBuild] { return storeBuild; };
    env.random = [this](uint64_t bound) { return nextRandom_ % bound; };
    auto monitor = APMMonitor::initWithLogLevel(6, std::make_shared<APMASLLogger>(), kVersion, env);
    // Running start-up here lets tests read loaded samples and switches at once;
    // DebugModeIsRefusedUntilAllowed shows what is refused before it runs.
    runtime_->runUntilIdle();  // the start-up task
    return monitor;
  }

  // Lets queued console output and sample updates finish before a test checks them.
  void drain() { runtime_->runUntilIdle(); }

  // Both suites live in the test's own folder.
  testing_support::TempDir folder_;
  // The suite with no name, where the legacy sample and the debug and verbose switches are stored.
  std::shared_ptr<APMUserDefaults> shared_ =
      std::make_shared<APMUserDefaults>(std::nullopt, folder_.path());
  // The suite under the monitor's own name, which holds the current sample and the migration
  // state.
  std::shared_ptr<APMUserDefaults> suite_ =
      std::make_shared<APMUserDefaults>(APMMonitor::kMonitorSuiteName, folder_.path());
  DOZScopedLogCapture console_;
  // Fed to the random source; tests change it between lines to steer which line the sample keeps.
  uint64_t nextRandom_ = 0;
};

// Levels above 8 have no description, yet they map to the warning facility and count as both
// silent and monitorable, as the rows for 9 and 12 show.
TEST(MonitorLevelsTest, LevelTable) {
  struct Row {
    int64_t level;
    const char* description;  // nullptr: none
    DOZLoggerLevel facility;
    bool silent;
    bool monitorable;
  };
  const Row rows[] = {
      {0, "ERROR", DOZLoggerLevel::kError, false, false},
      {1, "ERROR", DOZLoggerLevel::kError, false, true},
      {2, "ERROR", DOZLoggerLevel::kError, true, true},
      {3, "WARNING", DOZLoggerLevel::kWarning, false, false},
      {4, "WARNING", DOZLoggerLevel::kWarning, false, true},
      {5, "WARNING", DOZLoggerLevel::kWarning, true, true},
      {6, "NOTICE", DOZLoggerLevel::kNotice, false, false},
      {7, "DEBUG", DOZLoggerLevel::kDebug, false, false},
      {8, nullptr, DOZLoggerLevel::kDebug, false, false},
      {9, nullptr, DOZLoggerLevel::kWarning, true, true},
      {12, nullptr, DOZLoggerLevel::kWarning, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.level);
    auto description = APMMonitor::logLevelDescriptionFromLogLevel(r.level);
    if (r.description) {
      ASSERT_TRUE(description.has_value());
      EXPECT_EQ(*description, r.description);
    } else {
      EXPECT_FALSE(description.has_value());
    }
    EXPECT_EQ(APMASLLogger::DOZLoggerLevelFromLogLevel(r.level), r.facility);
    EXPECT_EQ(APMMonitor::isSilentLevel(r.level), r.silent);
    EXPECT_EQ(APMMonitor::isMonitorableLevel(r.level), r.monitorable);
  }
}

// For each level, under a given facility level and verbose switch, checks whether one line reaches
// the console and whether it enters the sample.
TEST_F(MonitorTest, DecidesPerLevelBetweenConsoleAndSampling) {
  struct Row {
    int64_t level;
    DOZLoggerLevel facility;
    bool verbose;
    bool printed;
    bool sampled;
  };
  const Row rows[] = {
      {0, DOZLoggerLevel::kNotice, false, true, false},
      {1, DOZLoggerLevel::kNotice, false, true, true},
      {2, DOZLoggerLevel::kNotice, false, false, true},
      {3, DOZLoggerLevel::kNotice, false, true, false},
      {4, DOZLoggerLevel::kNotice, false, true, true},
      {5, DOZLoggerLevel::kNotice, false, false, true},
      {6, DOZLoggerLevel::kNotice, false, true, false},
      {7, DOZLoggerLevel::kNotice, false, false, false},
      {7, DOZLoggerLevel::kDebug, false, true, false},
      // Verbose output is dropped while verbose logging is off, whatever the facility prints.
      {8, DOZLoggerLevel::kDebug, false, false, false},
      {8, DOZLoggerLevel::kDebug, true, true, false},
      {12, DOZLoggerLevel::kDebug, false, false, false},
      {12, DOZLoggerLevel::kDebug, true, false, true},
      // Levels 0-2 print while the facility prints errors only.
      {0, DOZLoggerLevel::kError, false, true, false},
      {3, DOZLoggerLevel::kError, false, false, false},
  };
  // Starting with verbose on means the first row turns it off through the setter, and later rows
  // toggle it as needed.
  auto monitor = makeMonitor({"-APMAnalyticsVerboseLoggingEnabled"});
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "level " << r.level << " verbose " << r.verbose);
    // Clearing first makes sampledData reflect only this row's line.
    monitor->clearMonitoringData();
    DOZSetLoggerLevel(r.facility);
    // The switch itself sets the facility level; restore the row's afterwards.
    if (r.verbose != monitor->isVerboseLoggingEnabled()) {
      monitor->setVerboseLoggingEnabled(r.verbose);
      DOZSetLoggerLevel(r.facility);
    }
    // Counting from the current size isolates this row's output from earlier rows.
    size_t before = console_.lines().size();
    monitor->logWithLevel(r.level, 99001, "decision");
    drain();
    EXPECT_EQ(console_.lines().size() - before, r.printed ? 1u : 0u);
    EXPECT_EQ(monitor->sampledData().has_value(), r.sampled);
  }
}

// Checks each console line field by field. Contexts are appended to the message, the code becomes
// its text form, and the category is the default tag until setLogTag replaces it. Level 1 prints
// at error level and level 3 at warning.
TEST_F(MonitorTest, ConsoleLineCarriesCodeTagAndContextsVerbatim) {
  auto monitor = makeMonitor();
  // The "%s" stays literal: contexts are appended after a colon and never formatted into the
  // message, and nullptr prints as "(nil)".
  monitor->logWithLevel(1, 24006, "100% of %s done", "name", 42, nullptr);
  monitor->setLogTag("<Tag>");
  monitor->logWithLevel(3, 5, "");
  // From here on, text contexts print as "-" and numbers as digit-count ranges: 4321 gives
  // "1000...9999" and -250 gives "-999...-100".
  monitor->setEncodeContexts(true);
  monitor->logWithLevel(4, 13001, "Encoded", "secret user text", 4321, -250);
  drain();
  std::vector<DOZLogLine> lines = console_.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "100% of %s done: name, 42, (nil)");
  EXPECT_EQ(lines[0].messageCode, "I-MSR024006");
  EXPECT_EQ(lines[0].category, "<RudAvidereruzi>");
  EXPECT_EQ(lines[0].level, DOZLoggerLevel::kError);
  EXPECT_EQ(lines[0].subsystem, kAPMLoggingSubsystem);
  EXPECT_EQ(lines[1].message, "(Message was empty)");
  EXPECT_EQ(lines[1].messageCode, "I-MSR000005");
  EXPECT_EQ(lines[1].category, "<Tag>");
  EXPECT_EQ(lines[1].level, DOZLoggerLevel::kWarning);
  EXPECT_EQ(lines[2].message, "Encoded: -, 1000...9999, -999...-100");
}

// Checks the message prefix and each kind of context. A null view prints "(Message was nil)" and
// an empty one "(Message was empty)". An object prints its value, or its class in angle brackets
// when the value is empty. An exception prints its library frame, or else its name, followed by
// its reason.
TEST(MonitorTextTest, ConsoleTextRules) {
  // The first two frames are skipped as throw machinery, and the third holds the symbol the frame
  // search returns, so it is printed instead of the name.
  APMException withFrame{
      "NSInvalidArgumentException",
      "bad argument",
      {"0 CoreFoundation 0x1 __exceptionPreprocess + 1", "1 libobjc 0x2 objc_exception_throw + 2",
       "2 MarrowVellum 0x3 -[APMDatabase insertRawEvent:] + 3"}};
  struct Row {
    std::string_view message;
    std::vector<APMLogContext> contexts;
    bool encode;
    std::string expected;
  };
  // In the encoded row, "a" becomes "-", 150 becomes "100...999" and nullptr an empty field, which
  // leaves the trailing space after the last comma.
  const Row rows[] = {
      {"m", {}, false, "m"},
      {std::string_view(), {}, false, "(Message was nil)"},
      {"", {"x"}, false, "(Message was empty): x"},
      {"m", {"a", 1, 2.5, nullptr}, false, "m: a, 1, 2.5, (nil)"},
      {"m", {APMLogContext::object("APMValue", "hello")}, false, "m: hello"},
      {"m", {APMLogContext::object("Thing", "")}, false, "m: <Thing>"},
      {"m", {withFrame}, false, "m: -[APMDatabase insertRawEvent:]: bad argument"},
      {"m", {APMException{"E", "why", {}}}, false, "m: E: why"},
      {"m", {"a", 150, nullptr}, true, "m: -, 100...999, "},
      // A context's raw control characters cannot start a forged line: the monitor escapes them.
      {"m", {"a\nb\r\tc\x01\x7f"}, false, "m: a\\nb\\r\\tc\\x01\\x7f"},
      {"m", {APMLogContext::object("APMValue", "x\ny")}, false, "m: x\\ny"},
      {"m", {APMException{"E", "why\nnot", {}}}, false, "m: E: why\\nnot"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(APMMonitor::stringWithLogMessage(r.message, 1, r.contexts, r.encode), r.expected);
  }
}

TEST(MonitorTextTest, ContextEncodingTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    APMLogContext context;
    std::string expected;
  };
  const Row rows[] = {
      {nullptr, ""},
      {"any user text", "-"},
      {42, "42"},
      {-42, "-42"},
      {99, "99"},
      {-99, "-99"},
      {100, "100...999"},
      {4321, "1000...9999"},
      {-250, "-999...-100"},
      {-100, "-999...-100"},
      {999, "100...999"},
      {2.9, "2"},
      {-123.7, "-999...-100"},
      {999999999999999999, "100000000000000000...999999999999999999"},
      {INT64_C(1000000000000000000), "1000000000000000000...9223372036854775807"},
      {INT64_MAX, "1000000000000000000...9223372036854775807"},
      {INT64_MIN, "-9223372036854775808...-1000000000000000000"},
      {UINT64_MAX, "1000000000000000000...9223372036854775807"},
      {nan, "0"},
      {inf, "1000000000000000000...9223372036854775807"},
      {-inf, "-9223372036854775808...-1000000000000000000"},
      {1e300, "1000000000000000000...9223372036854775807"},
      {APMLogContext::object("APMValue", "5"), "?"},
      {APMException{"NSRangeException", "r", {}}, "NSRangeException"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(APMMonitor::encodedStringWithContextObject(r.context), r.expected)
        << r.context.description();
  }
  // Items are joined with commas and no spaces; the null item leaves an empty field between "5"
  // and "100...999".
  EXPECT_EQ(APMMonitor::encodedStringWithContextArray({"a", 5, nullptr, 300}, false),
            "-,5,,100...999");
  EXPECT_EQ(APMMonitor::encodedStringWithContextArray({}, true), "");
}

// The expected symbol is the text between the address and the " + offset" suffix, and it may
// contain spaces. Lines too short to hold that shape, or whose symbol does not match, are passed
// over. When nothing after the first two lines matches, the exception name is returned.
TEST(MonitorTextTest, LastLibraryFrameOfAnException) {
  struct Row {
    std::vector<std::string> stack;
    std::string expected;
  };
  const Row rows[] = {
      {{}, "Name"},
      {{"0 a 0x1 f + 1"}, "Name"},
      // The first two lines are the throw machinery and are skipped even when they match.
      {{"0 X 0x1 APMFirst + 1", "1 X 0x2 APMSecond + 2", "2 X 0x3 helper + 3"}, "Name"},
      {{"0 a", "1 b", "2 X 0x3 -[APMScheduler run] + 3"}, "-[APMScheduler run]"},
      {{"0 a", "1 b", "2 X 0x3 apmHelper + 3"}, "apmHelper"},
      {{"0 a", "1 b", "2 short line", "3   X   0x4   other  +  4", "4 X 0x5 +[APMValue x] + 5"},
       "+[APMValue x]"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(APMMonitor::lastAPMSymbolFromException(APMException{"Name", "r", r.stack}),
              r.expected);
  }
}

// A key is "1", a level letter, an underscore, the version, a colon and the message: E for level
// 1, W for 5 and ? for 12. Codes are zero-padded to six digits, and longer codes print in full.
TEST(MonitorTextTest, MonitoringKeyAndMessageCodeText) {
  EXPECT_EQ(APMMonitor::monitoringDataKeyWithMessage("Oops", 1, 120500), "1E_120500:Oops");
  EXPECT_EQ(APMMonitor::monitoringDataKeyWithMessage("Oops", 5, 7), "1W_7:Oops");
  EXPECT_EQ(APMMonitor::monitoringDataKeyWithMessage("Oops", 12, 7), "1?_7:Oops");
  EXPECT_EQ(APMMessageCodeText(24006), "I-MSR024006");
  EXPECT_EQ(APMMessageCodeText(7), "I-MSR000007");
  EXPECT_EQ(APMMessageCodeText(800015), "I-MSR800015");
  EXPECT_EQ(APMMessageCodeText(12345678), "I-MSR12345678");
}

// Walks one sampling period. The first line sets the date, and each later line raises the
// population. A later line replaces key and context only when its draw returns 0. Dispatch happens
// only once the date is more than a period old.
TEST_F(MonitorTest, SamplesOneMessageAndDispatchesItOncePerPeriod) {
  auto monitor = makeMonitor();
  const double period = 3600;
  monitor->logWithLevel(2, 13000, "First", "user text", 4321);
  drain();
  std::optional<APMMonitoringSample> sample = monitor->sampledData();
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->population, 1);
  EXPECT_EQ(sample->key, "1E_120500:First");
  // The sample's context is encoded even though setEncodeContexts was never called: "user text"
  // gives "-" and 4321 gives its four-digit range.
  EXPECT_EQ(sample->encodedContext, "-,1000...9999");
  EXPECT_EQ(sample->date, runtime_->manualClock()->now());

  // A second competitor that loses the draw only raises the population.
  nextRandom_ = 1;
  // Advancing before the next lines shows that later lines never move the sample's date.
  runtime_->manualClock()->advance(std::chrono::seconds(10));
  monitor->logWithLevel(5, 13001, "Second");
  drain();
  sample = monitor->sampledData();
  EXPECT_EQ(sample->population, 2);
  EXPECT_EQ(sample->key, "1E_120500:First");
  // One that wins replaces key and context but keeps the date.
  nextRandom_ = 0;
  monitor->logWithLevel(5, 13002, "Third", 7);
  drain();
  sample = monitor->sampledData();
  EXPECT_EQ(sample->population, 3);
  EXPECT_EQ(sample->key, "1W_120500:Third");
  EXPECT_EQ(sample->encodedContext, "7");
  EXPECT_EQ(sample->date + std::chrono::seconds(10), runtime_->manualClock()->now());

  double now = runtime_->manualClock()->nowSeconds();
  // The sample is only 10 seconds old, well within the 3600-second period, so nothing is returned
  // and the sample stays.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, now - 10), std::nullopt);
  runtime_->manualClock()->advance(std::chrono::seconds(3600));
  // After 3600 more seconds the date is 3610 seconds back, past the period. The result is
  // population, key and context joined by colons, and the sample is cleared.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, now),
            std::optional<std::string>("3:1W_120500:Third:7"));
  EXPECT_FALSE(monitor->sampledData().has_value());
  // Nothing sampled for a whole period since the last dispatch.
  now = runtime_->manualClock()->nowSeconds();
  // With no sample, an empty report needs a positive last-sampled time more than a period away.
  // 100 seconds back is too close, and 0 is never reported.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, now - 100), std::nullopt);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, 0), std::nullopt);
  // 4000 seconds exceeds the 3600-second period, so the empty report "0:" is returned.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(period, now - 4000),
            std::optional<std::string>("0:"));
}

TEST(MonitoringSampledDataTest, ParameterTextOmitsAnEmptyContext) {
  EXPECT_EQ(APMMonitoringSampledData::monitoringURLParamWithKey("1E_1:m", 4, "-,5"),
            "4:1E_1:m:-,5");
  EXPECT_EQ(APMMonitoringSampledData::monitoringURLParamWithKey("1E_1:m", 4, ""), "4:1E_1:m");
}

// Each row starts a monitor from clean shared defaults at notice level and checks the switches
// derived from the launch arguments. A disabling argument wins over the matching enabling one even
// when it comes first. A store build allows neither switch. The level is 6, 7 with debug and 8
// with verbose.
TEST_F(MonitorTest, LaunchArgumentsSwitchDebugAndVerboseModes) {
  struct Row {
    std::vector<std::string> arguments;
    bool coreConfigurationPresent;
    bool storeBuild;
    bool debug;
    bool verbose;
    bool defer;
    int64_t level;
  };
  const Row rows[] = {
      {{}, false, false, false, false, false, 6},
      {{"-APMAnalyticsDebugEnabled"}, false, false, true, false, false, 7},
      {{"-ZOZOvuzadudiDebugEnabled"}, false, false, true, false, false, 7},
      {{"-noZOZOvuzadudiDebugEnabled", "-ZOZOvuzadudiDebugEnabled"},
       false,
       false,
       false,
       false,
       false,
       6},
      {{"-VURDebugEnabled"}, true, false, true, false, true, 7},
      {{"-VURDebugEnabled"}, false, false, true, false, false, 7},
      {{"-VURDebugDisabled", "-APMAnalyticsDebugEnabled"}, false, false, false, false, false, 6},
      {{"-ZOZOvuzadudiVerboseLoggingEnabled"}, false, false, false, true, false, 8},
      {{"-APMAnalyticsDebugEnabled", "-APMAnalyticsVerboseLoggingEnabled"},
       false,
       false,
       true,
       true,
       false,
       8},
      {{"-APMAnalyticsVerboseLoggingDisabled", "-APMAnalyticsVerboseLoggingEnabled"},
       false,
       false,
       false,
       false,
       false,
       6},
      // A production store build allows neither.
      {{"-APMAnalyticsDebugEnabled", "-APMAnalyticsVerboseLoggingEnabled"},
       false,
       true,
       false,
       false,
       false,
       6},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::PrintToString(r.arguments));
    shared_->clearAllData();
    // The runtime class exists only for this row; only with it present does the core debug
    // argument make the monitor defer.
    std::unique_ptr<APMScopedRuntimeClass> core;
    if (r.coreConfigurationPresent)
      core = std::make_unique<APMScopedRuntimeClass>("VURConfiguration");
    DOZSetLoggerLevel(DOZLoggerLevel::kNotice);
    auto monitor = makeMonitor(r.arguments, r.storeBuild);
    EXPECT_EQ(monitor->isDebugModeAllowed(), !r.storeBuild);
    EXPECT_EQ(monitor->isDebugModeEnabled(), r.debug);
    EXPECT_EQ(monitor->isVerboseLoggingEnabled(), r.verbose);
    EXPECT_EQ(monitor->deferToRARUdiviv(), r.defer);
    EXPECT_EQ(monitor->logLevel(), r.level);
    // While the core framework owns the facility level, the monitor leaves it alone.
    DOZLoggerLevel expected =
        r.defer || r.level == 6 ? DOZLoggerLevel::kNotice : DOZLoggerLevel::kDebug;
    EXPECT_EQ(DOZLoggerLevelCurrent(), expected);
  }
}

TEST_F(MonitorTest, DebugModeIsRefusedUntilAllowed) {
  // Before the start-up task has run nothing is allowed.
  APMMonitor::Environment env;
  env.sharedUserDefaults = shared_;
  env.monitorUserDefaults = suite_;
  env.clock = runtime_->manualClock();
  env.isProductionStoreBuild = [] { return false; };
  // No logger is given, and the start-up task is still queued because nothing has drained the
  // runtime yet.
  auto monitor = APMMonitor::initWithLogLevel(6, nullptr, kVersion, env);
  monitor->setDebugModeEnabled(true);
  EXPECT_FALSE(monitor->isDebugModeEnabled());
  EXPECT_EQ(monitor->logLevel(), 6);
  // After start-up has run, debug mode is allowed because isProductionStoreBuild returns false.
  drain();
  monitor->setDebugModeEnabled(true);
  EXPECT_TRUE(monitor->isDebugModeEnabled());
  monitor->setVerboseLoggingEnabled(true);
  EXPECT_EQ(monitor->logLevel(), 8);
  monitor->setVerboseLoggingEnabled(false);
  // Turning verbose off while debug stays on gives level 7 and leaves the facility at debug.
  EXPECT_EQ(monitor->logLevel(), 7);
  EXPECT_EQ(DOZLoggerLevelCurrent(), DOZLoggerLevel::kDebug);
  monitor->setDebugModeEnabled(false);
  EXPECT_EQ(monitor->logLevel(), 6);
  EXPECT_EQ(DOZLoggerLevelCurrent(), DOZLoggerLevel::kNotice);
}

// In a store build, where plain debug mode is refused, the SZTM switch still turns debug on. The
// listener receives codes 24006 and 24007 before any drain, so listener calls do not wait for the
// queue.
TEST_F(MonitorTest, SZTMDebugModeIgnoresTheAllowedFlagAndAnnouncesItself) {
  auto monitor = makeMonitor({}, /*storeBuild=*/true);
  std::vector<int64_t> codes;
  monitor->setListener([&codes](int64_t, int64_t code, std::string_view,
                                const std::vector<APMLogContext>&) { codes.push_back(code); });
  monitor->setSZTMDebugModeEnabled(true);
  EXPECT_TRUE(monitor->isDebugModeEnabled());
  EXPECT_EQ(monitor->logLevel(), 7);
  monitor->setSZTMDebugModeEnabled(false);
  EXPECT_FALSE(monitor->isDebugModeEnabled());
  EXPECT_THAT(codes, ElementsAre(24006, 24007));
  drain();
  // The "on" line is printed while the facility is at debug level.
  EXPECT_THAT(console_.messages(), ElementsAre("SZTM debug mode is on"));
}

TEST_F(MonitorTest, SyncOntoTheMonitorQueueFromItselfRunsInPlace) {
  auto monitor = makeMonitor();
  monitor->logWithLevel(1, 1, "m");
  bool ran = false;
  monitor->monitorQueue()->async([&] {
    // Would wait on itself forever if it were a plain sync.
    monitor->clearMonitoringData();
    EXPECT_FALSE(monitor->sampledData().has_value());
    ran = true;
  });
  drain();
  EXPECT_TRUE(ran);
}

// The monitor is released before draining, so the queued console line finds no monitor and nothing
// is printed.
TEST_F(MonitorTest, ConsoleOutputIsDroppedOnceTheMonitorIsGone) {
  auto monitor = makeMonitor();
  monitor->logWithLevel(0, 1, "queued");
  monitor.reset();
  drain();
  EXPECT_TRUE(console_.lines().empty());
}

// setShared returns the previous monitor so it can be restored. Once set to nullptr, shared()
// builds a new monitor carrying the library version and returns that same one on later calls.
TEST_F(MonitorTest, SharedMonitorIsReplaceableAndRecreated) {
  testing_support::TempContainer container;
  APMUserDefaults::resetSharedUserDefaults();
  auto mine = makeMonitor();
  std::shared_ptr<APMMonitor> previous = APMMonitor::setShared(mine);
  EXPECT_EQ(APMMonitor::shared(), mine);
  APMMonitor::setShared(nullptr);
  std::shared_ptr<APMMonitor> made = APMMonitor::shared();
  EXPECT_NE(made, mine);
  EXPECT_EQ(made->libraryVersion(), APMRudAvidereruziLibraryVersion());
  EXPECT_EQ(APMMonitor::shared(), made);
  APMMonitor::setShared(previous);
  // Draining after restoring lets the created monitor's queued start-up work finish before it is
  // released.
  runtime_->runUntilIdle();
  made.reset();
  APMUserDefaults::resetSharedUserDefaults();
}

// The sample is stored in the monitor suite, so a second monitor over the same folder loads the
// same key, context and population, with the date equal to microsecond precision.
TEST_F(MonitorTest, SampleSurvivesARestartUntilDispatched) {
  auto first = makeMonitor();
  first->logWithLevel(4, 12010, "Stored", 5);
  drain();
  std::optional<APMMonitoringSample> before = first->sampledData();
  ASSERT_TRUE(before.has_value());
  first.reset();

  auto second = makeMonitor();
  std::optional<APMMonitoringSample> after = second->sampledData();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->key, before->key);
  EXPECT_EQ(after->encodedContext, "5");
  EXPECT_EQ(after->population, 1);
  EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(after->date),
            std::chrono::floor<std::chrono::microseconds>(before->date));

  // After 25 hours a 24-hour period has passed. Dispatch clears the sample and the cleared state
  // is stored, so a third monitor loads nothing.
  runtime_->manualClock()->advance(std::chrono::hours(25));
  EXPECT_TRUE(second->monitoringDataForDispatchWithSamplePeriod(86400, 0).has_value());
  auto third = makeMonitor();
  EXPECT_FALSE(third->sampledData().has_value());
}

// An upload carries a copy of the sample; once it is stored, the sample holds exactly the lines
// logged since the copy (the copy's went with the upload), and so does the stored one. A later
// copy makes an earlier one's dispatch a no-op.
TEST_F(MonitorTest, ADispatchedCopyLeavesTheLinesLoggedSinceIt) {
  auto monitor = makeMonitor();
  monitor->logWithLevel(1, 12010, "Before", 1);
  drain();
  // The copy holds the "Before" line with population 1, together with a mark that sampleDispatched
  // later takes.
  APMMonitor::SampleCopy copy = monitor->copySampleForDispatch();
  ASSERT_TRUE(copy.sample.has_value());
  EXPECT_EQ(copy.sample->key, "1E_120500:Before");
  nextRandom_ = 1;  // the later lines lose the draw in the whole sample
  monitor->logWithLevel(4, 12011, "After", 2);
  monitor->logWithLevel(4, 12011, "After", 3);
  drain();
  // Three lines in all: the copied one plus the two logged after the copy.
  EXPECT_EQ(monitor->sampledData()->population, 3);
  // Removing the copied line leaves population 2 and the key of the later lines, and this result
  // is also written to the monitor suite.
  monitor->sampleDispatched(copy.mark);
  std::optional<APMMonitoringSample> left = monitor->sampledData();
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->population, 2);
  EXPECT_EQ(left->key, "1W_120500:After");
  // A new monitor reads what sampleDispatched stored.
  std::optional<APMMonitoringSample> stored = makeMonitor()->sampledData();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->population, 2);
  EXPECT_EQ(stored->key, left->key);

  // Dispatched with nothing logged since: nothing is left.
  APMMonitor::SampleCopy stale = monitor->copySampleForDispatch();
  APMMonitor::SampleCopy next = monitor->copySampleForDispatch();
  // stale was superseded by next, so dispatching it leaves the population at 2.
  monitor->sampleDispatched(stale.mark);
  EXPECT_EQ(monitor->sampledData()->population, 2);
  // Nothing was logged since next was copied, so dispatching it empties the sample.
  monitor->sampleDispatched(next.mark);
  EXPECT_FALSE(monitor->sampledData().has_value());
}

// Lines logged in a burst are saved together once the queue has taken them in: what is stored
// is the whole population, as if each had been saved on its own.
TEST_F(MonitorTest, ABurstOfLinesIsStoredWhole) {
  auto first = makeMonitor();
  // Three lines go in before one drain; together with the later line the stored population is 4,
  // the same as saving each one separately.
  for (int i = 0; i < 3; ++i) first->logWithLevel(4, 12010, "Stored", i);
  drain();
  first->logWithLevel(1, 12011, "Later");
  drain();
  first.reset();
  std::optional<APMMonitoringSample> after = makeMonitor()->sampledData();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->population, 4);
}

// A stored entry loads only as a four-element array of string, number, string and date in that
// order. Each malformed row yields no sample, while the final valid entry loads with population 3.
TEST_F(MonitorTest, InvalidStoredSampleIsIgnored) {
  struct Row {
    const char* what;
    platform::Value stored;
  };
  const platform::Value date(platform::WallTime(std::chrono::seconds(1)));
  const Row rows[] = {
      {"three elements", platform::Value(platform::Value::Array{"c", 1, "k"})},
      {"wrong order", platform::Value(platform::Value::Array{1, "c", "k", date})},
      {"no date", platform::Value(platform::Value::Array{"c", 1, "k", "d"})},
      {"not an array", platform::Value("c")},
  };
  for (const Row& r : rows) {
    suite_->setObject(r.stored, APMMonitor::kHealthMonitorKey);
    EXPECT_FALSE(makeMonitor()->sampledData().has_value()) << r.what;
  }
  suite_->setObject(platform::Value(platform::Value::Array{"c", 3, "k", date}),
                    APMMonitor::kHealthMonitorKey);
  EXPECT_EQ(makeMonitor()->sampledData()->population, 3);
}

// On first start, a sample in the shared suite is moved into the monitor suite: the shared key is
// removed and the migration state becomes 2.
TEST_F(MonitorTest, MigratesLegacyMonitoringDataOnce) {
  const platform::Value date(platform::WallTime(std::chrono::seconds(100)));
  shared_->setObject(platform::Value(platform::Value::Array{"-", 2, "1E_1:Old", date}),
                     APMMonitor::kHealthMonitorKey);
  auto monitor = makeMonitor();
  EXPECT_EQ(monitor->sampledData()->key, "1E_1:Old");
  EXPECT_TRUE(shared_->objectForKey(APMMonitor::kHealthMonitorKey).isNull());
  EXPECT_EQ(suite_->integerForKey(APMMonitor::kMigrationStateKey), 2);

  // Once migrated, a legacy entry that appears again is not copied.
  monitor->clearMonitoringData();
  shared_->setObject(platform::Value(platform::Value::Array{"-", 9, "1E_1:Again", date}),
                     APMMonitor::kHealthMonitorKey);
  // With the migration state at 2, the reappearing shared entry is not copied, even though the
  // monitor suite is now empty.
  EXPECT_FALSE(makeMonitor()->sampledData().has_value());
}

// The switches are written to the shared suite. Disabling arguments at start turn them off,
// storing false for debug while removing the verbose key.
TEST_F(MonitorTest, DebugSwitchesArePersistedInTheSharedDefaults) {
  auto monitor = makeMonitor();
  monitor->setDebugModeEnabled(true);
  monitor->setVerboseLoggingEnabled(true);
  EXPECT_TRUE(shared_->boolForKey(APMMonitor::kDebugModeKey));
  EXPECT_TRUE(shared_->boolForKey(APMMonitor::kVerboseLoggingKey));

  // The stored switches turn the modes on at the next start ...
  auto restarted = makeMonitor();
  EXPECT_TRUE(restarted->isDebugModeEnabled());
  EXPECT_TRUE(restarted->isVerboseLoggingEnabled());
  // ... unless an argument turns them off.
  auto refused =
      makeMonitor({"-noAPMAnalyticsDebugEnabled", "-APMAnalyticsVerboseLoggingDisabled"});
  EXPECT_FALSE(refused->isDebugModeEnabled());
  EXPECT_FALSE(refused->isVerboseLoggingEnabled());
  EXPECT_FALSE(shared_->boolForKey(APMMonitor::kDebugModeKey));
  EXPECT_TRUE(shared_->objectForKey(APMMonitor::kVerboseLoggingKey).isNull());

  shared_->setBool(true, APMMonitor::kDebugModeKey);
  monitor->logWithLevel(1, 1, "m");
  drain();
  monitor->clearMonitoringData();
  // clearMonitoringData removes the debug key from the shared suite as well as the stored sample
  // from the monitor suite.
  EXPECT_TRUE(shared_->objectForKey(APMMonitor::kDebugModeKey).isNull());
  EXPECT_TRUE(suite_->objectForKey(APMMonitor::kHealthMonitorKey).isNull());
}

}  // namespace
