#include "measurement/foundation/environment.h"

#include <cstdlib>

#include "gtest/gtest.h"
#include "platform/utilities/app_environment.h"
#include "testing/scoped_env.h"

namespace {

TEST(EnvironmentTest, DevelopmentMachineIsNeverAStoreBuild) {
  struct Row {
    const char* model;
    bool store;
    bool development;
    bool nod;
    bool fas;
  };
  // The machine's model plays no part: a store build on x86_64 is a store build, and verbose
  // logging stays off there.
  const Row rows[] = {
      {"x86_64", true, false, false, true},     {"i386", true, false, false, true},
      {"x86_64", true, true, true, false},      {"aarch64", true, true, true, false},
      {"iPhone15,3", true, false, false, true}, {"iPhone15,3", false, false, false, false},
      {"aarch64", false, false, false, false},  {"x86_64", false, true, true, false},
  };
  for (const Row& r : rows) {
    DOZAppEnvironmentUtil::setOverrides({r.model, "17.0", r.store, r.development});
    EXPECT_EQ(APMAEU::isNOD(), r.nod) << r.model << " development " << r.development;
    EXPECT_EQ(APMAEU::isFAS(), r.fas) << r.model << " development " << r.development;
  }
  DOZAppEnvironmentUtil::setOverrides({});
  // Built here without either setting.
  EXPECT_FALSE(APMAEU::isNOD());
  EXPECT_FALSE(APMAEU::isFAS());
}

TEST(EnvironmentTest, TimeZoneOffsetIsInWholeMinutes) {
  // 14 November 2023: standard time in both zones.
  platform::WallTime at{std::chrono::seconds(1700000000)};
  EXPECT_EQ(APMEnvironmentInfo::timeZoneOffsetMinutes("America/St_Johns", at), -210);
  EXPECT_EQ(APMEnvironmentInfo::timeZoneOffsetMinutes("Asia/Kathmandu", at), 345);
  EXPECT_EQ(APMEnvironmentInfo::timeZoneOffsetMinutes("UTC", at), 0);
}

TEST(EnvironmentTest, UserLanguageIsTheFirstPreferredOneInLowerCase) {
  testing_support::ScopedEnv language("LANGUAGE", "de_CH:fr");
  EXPECT_EQ(APMEnvironmentInfo::sharedInstance().userDefaultLanguage(), "de-ch");
}

}  // namespace
