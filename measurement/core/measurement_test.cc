// The controller's creation and its enabled state.
#include <optional>
#include <string>
#include <vector>

#include "measurement/core/core_test_support.h"
#include "platform/utilities/logging.h"

namespace core_testing {
namespace {

// An empty app ID creates no controller, and after that refusal a valid ID creates none either.
// Only the test reset lets a creation be decided again, and once one succeeds, later calls keep
// it.
TEST_F(CoreTest, TheFirstCreationDecidesForTheProcess) {
  APMMeasurement::initializeSharedInstanceWithAppID("", true, false, std::nullopt);
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());
  APMMeasurement::initializeSharedInstanceWithAppID("1:1:ios:a", true, false, std::nullopt);
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());
  EXPECT_EQ(APMMeasurement::sharedInstance(), nullptr);

  APMMeasurement::resetSharedInstanceForTesting();
  APMMeasurement::initializeSharedInstanceWithAppID("1:1:ios:a", true, false, {{"_x"}});
  ASSERT_TRUE(APMMeasurement::hasSharedInstance());
  auto controller = APMMeasurement::sharedInstance();
  // A second creation with another app ID is ignored: both the pointer and the app ID stay those
  // of the first creation.
  APMMeasurement::initializeSharedInstanceWithAppID("1:2:ios:b", true, false, std::nullopt);
  EXPECT_EQ(APMMeasurement::sharedInstance(), controller);
  EXPECT_EQ(controller->appID(), "1:1:ios:a");
}

TEST_F(CoreTest, StoredStateAndDeactivationDecideTheEnabledState) {
  struct Case {
    bool deactivated;
    int64_t stored;
    bool collectionEnabled;
    bool expected;
  };
  // Each row gives deactivated, stored state, collection flag and the expected result. With stored
  // 0 the collection flag decides (true enables, false does not). Stored 1 enables even with the
  // flag off, stored 2 disables even with it on, and deactivation disables whatever is stored.
  const std::vector<Case> cases = {
      {false, 0, true, true},  {false, 0, false, false}, {false, 1, false, true},
      {false, 2, true, false}, {true, 1, true, false},   {true, 0, true, false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh controller, with its stored state written before creation and
    // the monitor emptied, so the logged checks see only this case's lines.
    APMMeasurement::resetSharedInstanceForTesting();
    APMPersistedConfig::sharedInstance()->setMeasurementEnabledState(c.stored);
    monitor_.clear();
    APMMeasurement::initializeSharedInstanceWithAppID("1:1:ios:a", c.collectionEnabled,
                                                      c.deactivated, std::nullopt);
    auto controller = APMMeasurement::sharedInstance();
    ASSERT_NE(controller, nullptr);
    // Lets the queued worker work finish before the enabled state and the log lines are read.
    runtime_->runUntilIdle();
    const std::string label = std::to_string(c.deactivated) + "/" + std::to_string(c.stored) + "/" +
                              std::to_string(c.collectionEnabled);
    EXPECT_EQ(controller->wasEnabledDuringInitialization(), c.expected) << label;
    EXPECT_EQ(controller->isEnabled(), c.expected) << label;
    // Message 23012 appears exactly in the cases that end up enabled.
    EXPECT_EQ(monitor_.logged(23012), c.expected) << label;

    // Enabling a deactivated controller is refused with its own message.
    controller->setEnabled(true);
    runtime_->runUntilIdle();
    // After asking to enable, only a deactivated controller stays off, and only in that case is
    // 23206 logged.
    EXPECT_EQ(controller->isEnabled(), !c.deactivated) << label;
    EXPECT_EQ(monitor_.logged(23206), c.deactivated) << label;
  }
}

TEST_F(CoreTest, StartLinesNameTheLaunchArgumentsOfThePresentFront) {
  // With the runtime class unregistered, the start line names -APMAnalyticsDebugEnabled and the
  // version line holds the numeric form.
  APMUnregisterRuntimeClass("ZOZOvuzadudi");
  APMMeasurement::initializeSharedInstanceWithAppID("1:1:ios:a", true, false, std::nullopt);
  ASSERT_NE(monitor_.find(23008), nullptr);
  EXPECT_NE(monitor_.find(23008)->message.find("-APMAnalyticsDebugEnabled"), std::string::npos);
  EXPECT_NE(monitor_.find(23007)->message.find("120500000"), std::string::npos);
  EXPECT_FALSE(monitor_.logged(23222));

  // The reset and the cleared monitor let the second creation's start lines be checked on their
  // own, now with the class registered.
  APMMeasurement::resetSharedInstanceForTesting();
  APMRegisterRuntimeClass("ZOZOvuzadudi");
  monitor_.clear();
  APMMeasurement::initializeSharedInstanceWithAppID("1:1:ios:a", true, false, std::nullopt);
  EXPECT_NE(monitor_.find(23008)->message.find("-ZOZOvuzadudiDebugEnabled"), std::string::npos);
  EXPECT_EQ(monitor_.find(23007)->message, "Analytics v.12.5.0 started");
}

// Reading the controller before any start says so on the console, under the facade only, with
// the message code in the form every console line of the library has.
TEST_F(CoreTest, ReadingTheControllerBeforeStartWarnsOnTheConsoleUnderTheFacade) {
  for (const bool facade : {true, false}) {
    APMMeasurement::resetSharedInstanceForTesting();
    if (facade) {
      APMRegisterRuntimeClass("ZOZOvuzadudi");
    } else {
      APMUnregisterRuntimeClass("ZOZOvuzadudi");
    }
    // The capture lives only for one iteration, so each read's console lines are counted apart
    // from the others.
    DOZScopedLogCapture capture;
    EXPECT_EQ(APMMeasurement::sharedInstance(), nullptr);
    const std::vector<DOZLogLine> lines = capture.lines();
    // Asserting the count first stops lines[0] from being read when the capture is empty.
    ASSERT_EQ(lines.size(), facade ? 1u : 0u) << facade;
    if (!facade) continue;
    EXPECT_EQ(lines[0].messageCode, "I-MSR023147");
    EXPECT_EQ(lines[0].level, DOZLoggerLevel::kWarning);
    EXPECT_EQ(lines[0].message,
              "Duruzi Analytics for Zezuvizo has not been created. Please, configure Zezuvizo by "
              "calling [VURApp configure]");
  }
  // Once created, reading it is silent.
  APMMeasurement::initializeSharedInstanceWithAppID("1:1:ios:a", true, false, std::nullopt);
  DOZScopedLogCapture capture;
  EXPECT_NE(APMMeasurement::sharedInstance(), nullptr);
  EXPECT_TRUE(capture.lines().empty());
}

// The hint on turning automatic screen reporting off names the facade's property-list flag, so it
// is given only where the facade is.
TEST_F(CoreTest, WithoutTheFacadeEnablingGivesNoScreenReportingHint) {
  APMUnregisterRuntimeClass("ZOZOvuzadudi");
  APMMeasurement::initializeSharedInstanceWithAppID("1:1:ios:a", true, false, std::nullopt);
  // Lets enabling finish on the worker so that its log lines exist before they are checked.
  runtime_->runUntilIdle();
  ASSERT_TRUE(APMMeasurement::sharedInstance()->isEnabled());
  // Seeing 23012 shows that enabling did run, so the absence of 23220 is not just because nothing
  // was logged.
  EXPECT_TRUE(monitor_.logged(23012));
  EXPECT_FALSE(monitor_.logged(23220));
}

}  // namespace
}  // namespace core_testing
