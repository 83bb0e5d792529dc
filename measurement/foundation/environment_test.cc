#include "measurement/foundation/environment.h"

#include <cstdlib>

#include "gtest/gtest.h"
#include "platform/utilities/app_environment.h"

namespace {

TEST(EnvironmentTest, DevelopmentMachineIsNeverAStoreBuild) {
  struct Row {
    const char* model;
    bool store;
    bool nod;
    bool fas;
  };
  const Row rows[] = {
      {"x86_64", true, true, false},     {"i386", true, true, false},
      {"iPhone15,3", true, false, true}, {"iPhone15,3", false, false, false},
      {"aarch64", false, false, false},
  };
  for (const Row& r : rows) {
    DOZAppEnvironmentUtil::setOverrides({r.model, "17.0", r.store});
    EXPECT_EQ(APMAEU::isNOD(), r.nod) << r.model;
    EXPECT_EQ(APMAEU::isFAS(), r.fas) << r.model;
  }
  DOZAppEnvironmentUtil::setOverrides({});
}

TEST(EnvironmentTest, TimeZoneOffsetIsInWholeMinutes) {
  platform::WallTime at{std::chrono::seconds(1700000000)};
  EXPECT_EQ(APMEnvironmentInfo::timeZoneOffsetMinutes(absl::FixedTimeZone(-(3 * 3600 + 1800)), at),
            -210);
  EXPECT_EQ(APMEnvironmentInfo::timeZoneOffsetMinutes(absl::FixedTimeZone(5 * 3600 + 2700), at),
            345);
  EXPECT_EQ(APMEnvironmentInfo::timeZoneOffsetMinutes(absl::UTCTimeZone(), at), 0);
}

TEST(EnvironmentTest, PreferredLanguagesComeFromTheLocaleVariables) {
  ::setenv("LANGUAGE", "de_CH:fr::de_CH", 1);
  ::setenv("LC_ALL", "", 1);
  ::setenv("LC_MESSAGES", "", 1);
  ::setenv("LANG", "pt_BR.UTF-8", 1);
  EXPECT_EQ(APMEnvironmentInfo::preferredLanguages(),
            (std::vector<std::string>{"de-CH", "fr", "pt-BR"}));
  EXPECT_EQ(APMEnvironmentInfo::sharedInstance().userDefaultLanguage(), "de-ch");
  ::unsetenv("LANGUAGE");
  ::setenv("LANG", "C", 1);
  EXPECT_TRUE(APMEnvironmentInfo::preferredLanguages().empty());
}

}  // namespace
