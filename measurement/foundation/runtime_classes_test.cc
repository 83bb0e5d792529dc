/*
 * Checks that a scoped class registration disappears at scope end, and that the older library's
 * switch is called only while registered.
 */
#include "measurement/foundation/runtime_classes.h"

#include "gtest/gtest.h"

namespace {

TEST(RuntimeClassesTest, ScopedRegistrationComesAndGoes) {
  EXPECT_FALSE(APMClassExists("VURConfiguration"));
  {
    APMScopedRuntimeClass present("VURConfiguration");
    EXPECT_TRUE(APMClassExists("VURConfiguration"));
  }
  EXPECT_FALSE(APMClassExists("VURConfiguration"));
}

TEST(RuntimeClassesTest, OlderLibraryIsSwitchedOffWhenPresent) {
  EXPECT_FALSE(APMBackwardCompatibilityUtil::disableVAVAvavavudavo());
  bool enabled = true;
  APMBackwardCompatibilityUtil::registerVAVAvavavudavo([&](bool on) { enabled = on; });
  EXPECT_TRUE(APMBackwardCompatibilityUtil::disableVAVAvavavudavo());
  EXPECT_FALSE(enabled);
  // Passing nullptr removes the switch, after which disabling reports that no older library is
  // present.
  APMBackwardCompatibilityUtil::registerVAVAvavavudavo(nullptr);
  EXPECT_FALSE(APMBackwardCompatibilityUtil::disableVAVAvavavudavo());
}

}  // namespace
