// The device facts of the config request.
#include "ads/conversion_tracking/app_conversion/odm/environment_info.h"

#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"
#include "platform/foundation/formatters.h"
#include "platform/utilities/app_environment.h"
#include "platform/utilities/logging.h"
#include "testing/scoped_env.h"

namespace {

using testing_support::ScopedEnv;

// The fixture supplies runtime_, whose clock timeZoneOffsetMinutes reads.
class ZIREnvironmentInfoTest : public platform::dispatch::ManualRuntimeFixture {};

TEST_F(ZIREnvironmentInfoTest, DeviceFacts) {
  // The overrides replace the platform answers for the two getters and are cleared at the end so
  // other tests see the real values.
  DOZAppEnvironmentUtil::setOverrides({.deviceModel = "arm64", .systemVersion = "6.1.0"});
  auto info = ZIREnvironmentInfo::sharedInstance();
  // Two calls return the same pointer.
  EXPECT_EQ(info, ZIREnvironmentInfo::sharedInstance());
  EXPECT_EQ(info->deviceModel(), "arm64");
  EXPECT_EQ(info->deviceOSVersion(), "6.1.0");
  DOZAppEnvironmentUtil::setOverrides({});
}

TEST_F(ZIREnvironmentInfoTest, PreferredLanguageLowercasedOrAbsent) {
  // The other locale variables are cleared so LANGUAGE alone decides the result.
  ScopedEnv locale(
      {{"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}, {"LANG", std::nullopt}});
  {
    ScopedEnv language("LANGUAGE", "de_DE:en");
    // From "de_DE:en" only the first entry is used, and it comes back lowercased with a hyphen.
    EXPECT_EQ(ZIREnvironmentInfo::sharedInstance()->userDefaultLanguage(), "de-de");
  }
  // With no language source left, the list is empty, which yields nullopt and exactly one error
  // log.
  ScopedEnv language("LANGUAGE", std::nullopt);
  DOZScopedLogCapture capture;
  EXPECT_EQ(ZIREnvironmentInfo::sharedInstance()->userDefaultLanguage(), std::nullopt);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].messageCode, "I-ZIR009001");
  EXPECT_EQ(lines[0].message, "Failed to get preferred language");
}

TEST_F(ZIREnvironmentInfoTest, TimeZoneOffsetOnTheRuntimeClock) {
  // Both sides read the same runtime clock, so they agree whatever the host time zone is.
  EXPECT_EQ(ZIREnvironmentInfo::sharedInstance()->timeZoneOffsetMinutes(),
            platform::timeZoneOffsetMinutes(runtime_->clock()->now()).value());
}

}  // namespace
