// The device facts of the config request.
#include "ads/conversion_tracking/app_conversion/odm/environment_info.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "gtest/gtest.h"
#include "platform/dispatch/runtime.h"
#include "platform/foundation/formatters.h"
#include "platform/utilities/app_environment.h"
#include "platform/utilities/logging.h"

namespace {

// Sets or clears an environment variable for the scope of one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ZIREnvironmentInfoTest, DeviceFacts) {
  DOZAppEnvironmentUtil::setOverrides({.deviceModel = "arm64", .systemVersion = "6.1.0"});
  auto info = ZIREnvironmentInfo::sharedInstance();
  EXPECT_EQ(info, ZIREnvironmentInfo::sharedInstance());
  EXPECT_EQ(info->deviceModel(), "arm64");
  EXPECT_EQ(info->deviceOSVersion(), "6.1.0");
  DOZAppEnvironmentUtil::setOverrides({});
}

TEST(ZIREnvironmentInfoTest, PreferredLanguageLowercasedOrAbsent) {
  ScopedEnv all("LC_ALL", nullptr);
  ScopedEnv messages("LC_MESSAGES", nullptr);
  ScopedEnv lang("LANG", nullptr);
  {
    ScopedEnv language("LANGUAGE", "de_DE:en");
    EXPECT_EQ(ZIREnvironmentInfo::sharedInstance()->userDefaultLanguage(), "de-de");
  }
  ScopedEnv language("LANGUAGE", nullptr);
  DOZScopedLogCapture capture;
  EXPECT_EQ(ZIREnvironmentInfo::sharedInstance()->userDefaultLanguage(), std::nullopt);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].messageCode, "I-ZIR009001");
  EXPECT_EQ(lines[0].message, "Failed to get preferred language");
}

TEST(ZIREnvironmentInfoTest, TimeZoneOffsetOnTheRuntimeClock) {
  auto runtime = std::make_shared<platform::dispatch::ManualRuntime>();
  platform::dispatch::ScopedRuntime scoped(runtime);
  EXPECT_EQ(ZIREnvironmentInfo::sharedInstance()->timeZoneOffsetMinutes(),
            platform::timeZoneOffsetMinutes(runtime->clock()->now()).value());
}

}  // namespace
