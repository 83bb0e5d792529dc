/*
 * Tests the process-wide APMMeasurementState singleton. Its enabled flag reads true only while the
 * shared-instance flag is also set, and reset clears every stored value back to empty or false.
 */
#include "measurement/foundation/measurement_state.h"

#include "gtest/gtest.h"

namespace {

class MeasurementStateTest : public ::testing::Test {
 protected:
  // Every fixture binds the same shared object, so resetting after each test stops one test's
  // values from leaking into the next.
  void TearDown() override { APMMeasurementState::shared().reset(); }
  APMMeasurementState& state_ = APMMeasurementState::shared();
};

TEST_F(MeasurementStateTest, EnabledOnlyWhileTheControllerExists) {
  EXPECT_FALSE(state_.hasSharedInstance());
  state_.setEnabled(true);
  EXPECT_FALSE(state_.isEnabled());
  state_.setHasSharedInstance(true);
  EXPECT_TRUE(state_.isEnabled());
  state_.setEnabled(false);
  EXPECT_FALSE(state_.isEnabled());
}

TEST_F(MeasurementStateTest, ResetForgetsEverything) {
  state_.setHasSharedInstance(true);
  state_.setEnabled(true);
  state_.setIdentityAppVersion("2.1");
  state_.setSZTMPreviewHeaders(APMMeasurementState::HeaderFields{{"X-Ztm-Server-Preview", "p"}});
  ASSERT_TRUE(state_.SZTMPreviewHeaders().has_value());
  state_.reset();
  EXPECT_FALSE(state_.hasSharedInstance());
  EXPECT_FALSE(state_.isEnabled());
  EXPECT_EQ(state_.identityAppVersion(), std::nullopt);
  EXPECT_EQ(state_.SZTMPreviewHeaders(), std::nullopt);
  EXPECT_EQ(state_.remoteConfig(), nullptr);
}

}  // namespace
