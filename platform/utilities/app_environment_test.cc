/*
 * Checks that the real facts are non-empty, and that overrides replace them until they are
 * cleared.
 */
#include "platform/utilities/app_environment.h"

#include "gtest/gtest.h"

namespace {

TEST(DOZAppEnvironmentUtilTest, ReadsTheMachineAndHonoursOverrides) {
  EXPECT_FALSE(DOZAppEnvironmentUtil::deviceModel().empty());
  EXPECT_FALSE(DOZAppEnvironmentUtil::systemVersion().empty());
  EXPECT_FALSE(DOZAppEnvironmentUtil::isFromAppStore());

  // Aggregate initialisation fills the first three fields in order; isDevelopmentMachine stays
  // unset.
  DOZAppEnvironmentUtil::setOverrides({"iPhone14,2", "17.1", true});
  EXPECT_EQ(DOZAppEnvironmentUtil::deviceModel(), "iPhone14,2");
  EXPECT_EQ(DOZAppEnvironmentUtil::systemVersion(), "17.1");
  EXPECT_TRUE(DOZAppEnvironmentUtil::isFromAppStore());
  // Empty overrides bring back the compile-time answer, which the test expects to be false.
  DOZAppEnvironmentUtil::setOverrides({});
  EXPECT_FALSE(DOZAppEnvironmentUtil::isFromAppStore());
}

}  // namespace
