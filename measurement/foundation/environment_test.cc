#include "measurement/foundation/environment.h"

#include <cstdlib>

#include "gtest/gtest.h"
#include "measurement/foundation/testing/scoped_monitor.h"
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

// The language is worked out again, and a missing one reported again, only when one of the
// locale variables changed.
TEST(EnvironmentTest, UserLanguageFollowsTheLocaleVariablesOnly) {
  APMScopedMonitor log;
  APMEnvironmentInfo& environment = APMEnvironmentInfo::sharedInstance();
  testing_support::ScopedEnv none({{"LANGUAGE", std::nullopt},
                                   {"LC_ALL", std::nullopt},
                                   {"LC_MESSAGES", std::nullopt},
                                   {"LANG", std::nullopt}});
  EXPECT_EQ(environment.userDefaultLanguage(), std::nullopt);
  EXPECT_EQ(environment.userDefaultLanguage(), std::nullopt);
  EXPECT_EQ(log.count(14001), 1u);
  {
    // A variable whose name only begins with a locale variable's is none of them.
    testing_support::ScopedEnv longer({{"LANG_EXTRA", "pt_BR.UTF-8"}, {"LC_ALLX", "x"}});
    EXPECT_EQ(environment.userDefaultLanguage(), std::nullopt);
    EXPECT_EQ(log.count(14001), 1u);
  }
  {
    testing_support::ScopedEnv lang("LANG", "pt_BR.UTF-8");
    EXPECT_EQ(environment.userDefaultLanguage(), "pt-br");
    testing_support::ScopedEnv messages("LC_MESSAGES", "fr_CA.UTF-8");
    EXPECT_EQ(environment.userDefaultLanguage(), "fr-ca");
  }
  EXPECT_EQ(environment.userDefaultLanguage(), std::nullopt);
  EXPECT_EQ(log.count(14001), 2u);
}

}  // namespace
