// The ad network: this machine's side offers nothing and fails every update without touching the
// caller's stack; the scripted fake records updates and answers later, on its own queue.
#include <optional>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/test_support.h"
#include "platform/storekit/scripted_ad_network.h"
#include "platform/storekit/sk_ad_network.h"

namespace platform::storekit {
namespace {

// Work posted to queues runs only when runUntilIdle is called, so each test sees exactly when a
// completion is delivered.
class AdNetworkTest : public platform::dispatch::ManualRuntimeFixture {};

// With no ScriptedAdNetwork alive, calls reach the system's side.
TEST_F(AdNetworkTest, ThisMachineOffersNoPostbackUpdate) {
  EXPECT_FALSE(SKAdNetwork::isPostbackConversionValueUpdateAvailable());
  // The outer optional records whether the completion ran; the inner one holds the error it was
  // given.
  std::optional<std::optional<platform::Error>> answer;
  SKAdNetwork::updatePostbackConversionValue(
      5, SKAdNetworkCoarseConversionValueHigh, false,
      [&](const std::optional<platform::Error>& error) { answer = error; });
  EXPECT_FALSE(answer.has_value());  // never inline
  runtime_->runUntilIdle();
  ASSERT_TRUE(answer.has_value() && answer->has_value());
  EXPECT_EQ((*answer)->domain(), SKANErrorDomain);
  EXPECT_EQ((*answer)->code(), SKANErrorUnsupported);
}

TEST_F(AdNetworkTest, TheScriptedNetworkRecordsAndAnswersOnItsOwnQueue) {
  std::vector<std::string> labels;
  std::vector<std::optional<platform::Error>> answers;
  auto completion = [&](const std::optional<platform::Error>& error) {
    labels.push_back(platform::dispatch::currentQueueLabel());
    answers.push_back(error);
  };
  {
    // While network lives, SKAdNetwork calls are served by it.
    ScriptedAdNetwork network;
    EXPECT_TRUE(SKAdNetwork::isPostbackConversionValueUpdateAvailable());
    SKAdNetwork::registerAppForAdNetworkAttribution();
    // The queued error is used up by the first update; the second update then gets no error.
    network.setNextErrors({platform::Error(SKANErrorDomain, SKANErrorNotUpdated)});
    SKAdNetwork::updatePostbackConversionValue(63, SKAdNetworkCoarseConversionValueLow, true,
                                               completion);
    SKAdNetwork::updatePostbackConversionValue(1, SKAdNetworkCoarseConversionValueMedium, false,
                                               completion);
    // From here on, updates wait for answer(): the third one stays pending.
    network.setAutomaticReply(false);
    SKAdNetwork::updatePostbackConversionValue(2, SKAdNetworkCoarseConversionValueHigh, false,
                                               completion);
    EXPECT_TRUE(answers.empty());
    runtime_->runUntilIdle();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]->code(), SKANErrorNotUpdated);
    EXPECT_FALSE(answers[1].has_value());
    // The completion ran on the fake's own queue, which carries this label.
    EXPECT_EQ(labels[0], "ScriptedAdNetwork");
    EXPECT_EQ(network.pendingCount(), 1u);
    // The answer is only delivered when the runtime runs again.
    network.answer(platform::Error(SKANErrorDomain, SKANErrorInvalidConversionValue));
    runtime_->runUntilIdle();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2]->code(), SKANErrorInvalidConversionValue);

    EXPECT_EQ(network.registrationCount(), 1u);
    // Every update is recorded in call order, the pending one included.
    const auto updates = network.updates();
    ASSERT_EQ(updates.size(), 3u);
    EXPECT_EQ(updates[0].fineValue, 63);
    EXPECT_EQ(updates[0].coarseValue, SKAdNetworkCoarseConversionValueLow);
    EXPECT_TRUE(updates[0].lockWindow);
  }
  // Gone: the system's side again.
  EXPECT_FALSE(SKAdNetwork::isPostbackConversionValueUpdateAvailable());
}

}  // namespace
}  // namespace platform::storekit
