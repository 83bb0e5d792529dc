/*
 * Tests the experiment and snapshot value types. They check which experiment answers a flag
 * lookup, the refusal of nameless flags, of missing IDs and of empty SDK names (each with its
 * logged code), an encode and decode round trip, and the difference between copy() and plain
 * copying.
 */
#include "measurement/storage/experiment.h"

#include <chrono>
#include <memory>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "measurement/foundation/testing/monitor_fixture.h"
#include "measurement/messages/flag_helpers.h"
#include "measurement/storage/experiment_test_support.h"
#include "platform/dispatch/runtime.h"

namespace {

using experiment_test::experiment;
using experiment_test::experimentIDsOf;
using experiment_test::flagNamed;
using experiment_test::intFlag;
using experiment_test::snapshot;
using experiment_test::stringFlag;
using ::testing::ElementsAre;

class ExperimentTest : public APMMonitorFixture {};

// The experiments are given as 9 then 7; the lookup still answers "shared" from 7, the lowest ID
// that has it. Adding the flag under ID 3 creates experiment 3, which then wins, and IDs come out
// in ascending order.
TEST_F(ExperimentTest, SnapshotAnswersAFlagFromTheLowestExperimentThatHasIt) {
  APMESnapshot s = snapshot("sdk", {experiment(9, {intFlag("shared", 9), intFlag("only9", 1)}),
                                    experiment(7, {intFlag("shared", 7)})});
  EXPECT_EQ(std::get<int64_t>(*experiment_test::valueOf(s.flagByName("shared"))), 7);
  EXPECT_TRUE(s.flagByName("only9").has_value());
  EXPECT_FALSE(s.flagByName("missing").has_value());
  s.addFlag(stringFlag("shared", "new"), 3);
  EXPECT_EQ(std::get<std::string>(*experiment_test::valueOf(s.flagByName("shared"))), "new");
  EXPECT_THAT(experimentIDsOf(s), ElementsAre(3, 7, 9));
}

TEST_F(ExperimentTest, RefusesFlagsWithoutNameAndSnapshotsWithoutClient) {
  // Of the two flags, only the named one survives, and dropping the other logs 870006.
  APMEExperiment e = experiment(4, {APMPBFlag(), intFlag("kept", 1)});
  EXPECT_EQ(e.flags().size(), 1u);
  EXPECT_TRUE(monitor_.logged(870006));
  EXPECT_FALSE(APMEExperiment::initWithExperimentID(std::nullopt, {}).has_value());
  EXPECT_TRUE(monitor_.logged(870000));
  EXPECT_FALSE(APMESnapshot::initWithSDKName("", {}).has_value());
  EXPECT_TRUE(monitor_.logged(840000));
  EXPECT_FALSE(e.flagWithName("").has_value());
  EXPECT_TRUE(monitor_.logged(870007));
}

TEST_F(ExperimentTest, ProtoRoundTripKeepsClientExperimentsAndFlags) {
  APMESnapshot original =
      snapshot("sdk", {experiment(0, {intFlag("a", 1)}), experiment(12, {stringFlag("b", "x")})});
  // The snapshot is encoded and then decoded with the limits for its own bytes, then turned back
  // into an APMESnapshot.
  std::optional<APMPBSnapshot> decoded = APMPBSnapshot::initWithBuffer(
      experiment_test::encoded(original), measurement_messages::kDecodeLimitsForOwnBytes);
  ASSERT_TRUE(decoded.has_value());
  std::optional<APMESnapshot> back = APMESnapshot::initWithProtobuf(*decoded);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->SDKName(), "sdk");
  // Experiment 0 survives the round trip alongside 12.
  EXPECT_THAT(experimentIDsOf(*back), ElementsAre(0, 12));
  EXPECT_EQ(std::get<std::string>(*experiment_test::valueOf(back->flagByName("b"))), "x");
  // An experiment without an id on the wire is the launched one.
  APMPBExperiment noID;
  APMPBMessageSetArray(noID, APMPBExperiment::kFlags, std::vector<APMPBFlag>{flagNamed("f")});
  EXPECT_EQ(APMEExperiment::initWithProtobuf(noID)->experimentID(), 0);
}

// copy() stamps the current time on the new snapshot (made + 30 after a 30-second advance) and
// clears manual activation. Copy construction keeps both unchanged.
TEST_F(ExperimentTest, CopyIsMadeNowAndNotMarkedForManualActivation) {
  APMESnapshot original = snapshot("sdk", {experiment(1)});
  original.setManuallyActivated(true);
  double made = original.timestamp();
  runtime_->advance(std::chrono::seconds(30));
  APMESnapshot copy = original.copy();
  EXPECT_EQ(copy.timestamp(), made + 30);
  EXPECT_FALSE(copy.manuallyActivated());
  EXPECT_THAT(experimentIDsOf(copy), ElementsAre(1));
  APMESnapshot exact = original;
  EXPECT_EQ(exact.timestamp(), made);
  EXPECT_TRUE(exact.manuallyActivated());
}

}  // namespace
