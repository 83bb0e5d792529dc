/*
 * Tests the error helpers: the domain, code and user-info entries of a built error, and the
 * out-parameter and check helpers with null and non-null slots. It also checks which logged
 * contexts contribute a monitor context, and the context the monitor samples for a logged error.
 */
#include "measurement/foundation/error_helpers.h"

#include <memory>
#include <optional>

#include "gtest/gtest.h"
#include "measurement/foundation/testing/monitor_fixture.h"

namespace {

using platform::Error;
using platform::Value;

// The fixture supplies the monitor_ and runtime_ members that the last test reads.
class ErrorHelpersTest : public APMMonitorFixture {};

TEST_F(ErrorHelpersTest, ErrorCarriesDomainCodeAndNonEmptyUserInfo) {
  Error plain = apm_errorWithCode(12001, "", "");
  EXPECT_EQ(plain.domain(), kAPMErrorDomain);
  EXPECT_EQ(plain.code(), 12001);
  EXPECT_TRUE(plain.userInfo().empty());

  Error full = apm_errorWithCode(12002, "Failed to open database", "sqlite");
  EXPECT_EQ(full.localizedDescription(), "Failed to open database");
  EXPECT_EQ(full.userInfo().at(std::string(kAPMMonitorContextKey)), Value("sqlite"));
  EXPECT_EQ(full.userInfo().size(), 2u);
}

TEST_F(ErrorHelpersTest, OutParameterHelpers) {
  APMSetError(nullptr, 1, "ignored");  // a null slot is fine
  Error error;
  APMSetError(&error, 3, "three");
  EXPECT_EQ(error.code(), 3);
  APMSetErrorWithContext(&error, 4, "four", "ctx");
  EXPECT_EQ(error.userInfo().at(std::string(kAPMMonitorContextKey)), Value("ctx"));

  // Pre-filled with code 9 so the test can tell whether a later call wrote to it.
  Error untouched = apm_errorWithCode(9, "keep");
  EXPECT_TRUE(APMCheckSucceeded(true, &untouched, 5, "x"));
  EXPECT_EQ(untouched.code(), 9);
  EXPECT_FALSE(APMCheckSucceeded(false, &untouched, 5, "failed"));
  EXPECT_EQ(untouched.code(), 5);

  int row = 7;
  std::optional<int> none;
  std::shared_ptr<int> null;
  // A raw pointer, an empty optional and a null shared_ptr exercise the boolean conversion that
  // APMCheckNotNil relies on.
  EXPECT_TRUE(APMCheckNotNil(&row, &error, 6, "row"));
  EXPECT_FALSE(APMCheckNotNil(none, &error, 6, "no row"));
  EXPECT_EQ(error.localizedDescription(), "no row");
  EXPECT_FALSE(APMCheckNotNil(null, nullptr, 6, "no row"));
}

TEST_F(ErrorHelpersTest, MonitorContextsComeOnlyFromTheLibrarysErrors) {
  // Only the first and last entries qualify. The others are a foreign domain, an error without a
  // context, a non-string context and a plain string.
  std::vector<APMLogContext> contexts = {
      apm_errorWithCode(1, "a", "first"),
      Error("other.domain", 1, {{std::string(kAPMMonitorContextKey), Value("foreign")}}),
      apm_errorWithCode(2, "no context"),
      Error(std::string(kAPMErrorDomain), 3, {{std::string(kAPMMonitorContextKey), Value(42)}}),
      "a string",
      apm_errorWithCode(4, "b", "second"),
  };
  EXPECT_EQ(APMMonitorContextWithObjects(contexts), "first,second");
  EXPECT_EQ(APMMonitorContextWithObjects({}), "");
}

TEST_F(ErrorHelpersTest, MonitorSamplesTheErrorContextAndEncodesTheDomain) {
  APMLog(1, 12003, "Failed to run statement", apm_errorWithCode(12003, "disk I/O", "step"),
         Error());
  // The log is handled on the runtime, so the runtime is drained before the sample is read.
  runtime_->runUntilIdle();
  std::optional<APMMonitoringSample> sample = monitor_.monitor().sampledData();
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->encodedContext, "com.duruzi.measurement,-,step");
}

}  // namespace
