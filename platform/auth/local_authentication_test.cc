/*
 * Tests the system context and the scripted fake under the manual runtime of ManualRuntimeFixture,
 * where queued work runs only when the test calls runUntilIdle(). record() collects every reply
 * into answers_, so a test can check that nothing arrives inline and that each answer carries the
 * right code. While a ScriptedBiometrics lives, it replaces the system context as make()'s
 * factory.
 */
#include "platform/auth/local_authentication.h"

#include <memory>
#include <optional>
#include <vector>

#include "gtest/gtest.h"
#include "platform/auth/scripted_biometrics.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"

namespace platform::auth {
namespace {

using dispatch::ManualRuntime;
using dispatch::ScopedRuntime;

struct Answer {
  bool success;
  std::optional<LAError> error;
};

class AuthTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  // Captures this, so every reply built from it has to run while the fixture lives.
  LAReply record() {
    return [this](bool success, std::optional<LAError> error) {
      answers_.push_back({success, std::move(error)});
    };
  }

  std::vector<Answer> answers_;
};

// This machine has no biometrics and no passcode: the real context lets nobody in.
TEST_F(AuthTest, SystemContextFailsClosedForEveryPolicy) {
  for (LAPolicy policy :
       {LAPolicy::kDeviceOwnerAuthenticationWithBiometrics, LAPolicy::kDeviceOwnerAuthentication}) {
    std::shared_ptr<LAContext> context = LAContext::make();
    // No ScriptedBiometrics is alive here, so make() must give the system context.
    ASSERT_NE(dynamic_cast<SystemLAContext*>(context.get()), nullptr);
    // Prefilled with a code the system context never reports, so the checks below prove
    // canEvaluatePolicy overwrote it.
    LAError error{LAErrorCode::kAppCancel, ""};
    EXPECT_FALSE(context->canEvaluatePolicy(policy, &error));
    EXPECT_EQ(error.code, policy == LAPolicy::kDeviceOwnerAuthenticationWithBiometrics
                              ? LAErrorCode::kBiometryNotAvailable
                              : LAErrorCode::kPasscodeNotSet);
    // A null error pointer must be accepted.
    EXPECT_FALSE(context->canEvaluatePolicy(policy, nullptr));
    EXPECT_EQ(context->biometryType(), LABiometryType::kNone);

    // Cleared for each policy so the size check below sees only this pass's reply.
    answers_.clear();
    context->evaluatePolicy(policy, "Authentication Required", record());
    EXPECT_TRUE(answers_.empty()) << "the reply must never run inline";
    runtime_->runUntilIdle();
    ASSERT_EQ(answers_.size(), 1u);
    EXPECT_FALSE(answers_[0].success);
    ASSERT_TRUE(answers_[0].error.has_value());
    // The asynchronous failure carries the same code canEvaluatePolicy reported, e.g.
    // kPasscodeNotSet for kDeviceOwnerAuthentication.
    EXPECT_EQ(answers_[0].error->code, error.code);
  }
}

TEST_F(AuthTest, ScriptedBiometricsIsTheFactoryWhileItLives) {
  {
    ScriptedBiometrics biometrics;
    std::shared_ptr<LAContext> context = LAContext::make();
    EXPECT_EQ(dynamic_cast<SystemLAContext*>(context.get()), nullptr);
    // The discarded context still counts toward contextsMade.
    LAContext::make();
    EXPECT_EQ(biometrics.contextsMade(), 2u);
  }
  // The destructor reinstated the previous factory, which is empty here, so make() falls back to
  // the system context.
  std::shared_ptr<LAContext> context = LAContext::make();
  EXPECT_NE(dynamic_cast<SystemLAContext*>(context.get()), nullptr);
}

TEST_F(AuthTest, ScriptedAvailabilityFollowsTheScript) {
  struct Case {
    bool biometrics, passcode;
    bool can_biometric, can_owner;
  };
  // The device-owner policy accepts biometrics or a passcode, so {true, false} still allows it;
  // only the biometric policy needs biometrics.
  const Case cases[] = {
      {false, false, false, false},
      {false, true, false, true},
      {true, false, true, true},
      {true, true, true, true},
  };
  ScriptedBiometrics biometrics;
  for (const Case& c : cases) {
    biometrics.setBiometricsAvailable(c.biometrics);
    biometrics.setPasscodeSet(c.passcode);
    std::shared_ptr<LAContext> context = LAContext::make();
    // Checked only when the biometric policy is refused.
    LAError error{};
    EXPECT_EQ(
        context->canEvaluatePolicy(LAPolicy::kDeviceOwnerAuthenticationWithBiometrics, &error),
        c.can_biometric);
    if (!c.can_biometric) {
      EXPECT_EQ(error.code, LAErrorCode::kBiometryNotAvailable);
    }
    EXPECT_EQ(context->canEvaluatePolicy(LAPolicy::kDeviceOwnerAuthentication, nullptr),
              c.can_owner);
  }
}

// The type is the hardware's, reported only after a check, enrolled or not.
TEST_F(AuthTest, ScriptedBiometryTypeIsKnownOnlyAfterACheck) {
  ScriptedBiometrics biometrics;
  biometrics.setBiometryType(LABiometryType::kTouchID);
  for (bool available : {false, true}) {
    biometrics.setBiometricsAvailable(available);
    std::shared_ptr<LAContext> context = LAContext::make();
    // A fresh context reports kNone until its first canEvaluatePolicy, even though the type is
    // already scripted.
    EXPECT_EQ(context->biometryType(), LABiometryType::kNone);
    EXPECT_EQ(
        context->canEvaluatePolicy(LAPolicy::kDeviceOwnerAuthenticationWithBiometrics, nullptr),
        available);
    // Reported after the check whether or not biometrics were available.
    EXPECT_EQ(context->biometryType(), LABiometryType::kTouchID);
  }
}

TEST_F(AuthTest, ScriptedRequestsWaitForTheTestsAnswer) {
  ScriptedBiometrics biometrics;
  LAContext::make()->evaluatePolicy(LAPolicy::kDeviceOwnerAuthenticationWithBiometrics, "first",
                                    record());
  LAContext::make()->evaluatePolicy(LAPolicy::kDeviceOwnerAuthentication, "second", record());
  // Requests are recorded at once, in the order made, indexed from 0.
  ASSERT_EQ(biometrics.requestCount(), 2u);
  EXPECT_EQ(biometrics.request(0).reason, "first");
  EXPECT_EQ(biometrics.request(1).policy, LAPolicy::kDeviceOwnerAuthentication);
  runtime_->runUntilIdle();
  // Draining the queues answers nothing, because the fake waits for the test.
  EXPECT_TRUE(answers_.empty());
  EXPECT_EQ(biometrics.pendingCount(), 2u);

  // Answers out of order: the later request first.
  biometrics.fail(1, LAErrorCode::kUserCancel);
  EXPECT_TRUE(answers_.empty()) << "answers arrive on the reply queue, not inline";
  runtime_->runUntilIdle();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_FALSE(answers_[0].success);
  EXPECT_EQ(answers_[0].error->code, LAErrorCode::kUserCancel);

  // Request 0 is answered twice and both replies arrive, while pendingCount still counts it only
  // once, because answered is just a flag.
  biometrics.succeed(0);
  // A second answer to the same request is delivered too: callers must ignore it themselves.
  biometrics.succeed(0);
  runtime_->runUntilIdle();
  ASSERT_EQ(answers_.size(), 3u);
  EXPECT_TRUE(answers_[1].success);
  EXPECT_FALSE(answers_[1].error.has_value());
  EXPECT_TRUE(answers_[2].success);
  EXPECT_EQ(biometrics.pendingCount(), 0u);
}

TEST_F(AuthTest, AutomaticReplyAnswersEachNewRequest) {
  ScriptedBiometrics biometrics;
  // Set before the request so it applies to it; the answer still goes through the reply queue.
  biometrics.setAutomaticReply(
      ScriptedBiometrics::Outcome{.success = false, .error = LAErrorCode::kBiometryLockout});
  LAContext::make()->evaluatePolicy(LAPolicy::kDeviceOwnerAuthentication, "r", record());
  EXPECT_TRUE(answers_.empty());
  runtime_->runUntilIdle();
  ASSERT_EQ(answers_.size(), 1u);
  EXPECT_EQ(answers_[0].error->code, LAErrorCode::kBiometryLockout);
  // An automatic answer marks the request answered as it is recorded.
  EXPECT_EQ(biometrics.pendingCount(), 0u);
}

}  // namespace
}  // namespace platform::auth
