/*
 * Checks that version parsing handles the shapes of kernel releases, and checks the versions'
 * order and text form. It checks that fromSystem() describes this test binary and machine, and
 * that it sees an environment variable set after the process started. It also checks that an
 * installed override is what current() and operatingSystemVersionString() return until it is
 * cleared.
 */
#include "platform/foundation/process_info.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/scoped_env.h"

namespace platform {
namespace {

TEST(OperatingSystemVersionTest, ParsesTheLeadingVersionNumbers) {
  struct Case {
    std::string text;
    OperatingSystemVersion expected;
  };
  const std::vector<Case> cases = {
      {"6.1.0-18-amd64", {6, 1, 0}}, {"5.15.90.1-microsoft-standard-WSL2", {5, 15, 90}},
      {"17.0", {17, 0, 0}},          {"9", {9, 0, 0}},
      {"4.19-rc3", {4, 19, 0}},      {"", {0, 0, 0}},
      {"v6.1", {0, 0, 0}},           {"99999999999999.1", {INT_MAX, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(OperatingSystemVersion::parse(c.text), c.expected);
  }
  EXPECT_EQ((OperatingSystemVersion{6, 1, 0}).toString(), "6.1.0");
  // The defaulted comparison orders by major, then minor, then patch.
  EXPECT_LT((OperatingSystemVersion{5, 15, 90}), (OperatingSystemVersion{6, 1, 0}));
  EXPECT_LT((OperatingSystemVersion{6, 1, 0}), (OperatingSystemVersion{6, 1, 1}));
}

TEST(ProcessInfoTest, DescribesThisProcessAndMachine) {
  const ProcessInfo info = ProcessInfo::fromSystem();
  ASSERT_FALSE(info.arguments.empty());
  EXPECT_THAT(info.arguments.front(), testing::EndsWith(info.process_name));
  // Holds only while the test binary is built under this name.
  EXPECT_EQ(info.process_name, "platform_foundation_test");
  EXPECT_EQ(info.process_identifier, ::getpid());
  EXPECT_EQ(info.operating_system_name, "Linux");
  EXPECT_GT(info.operating_system_version.major, 0);
  EXPECT_EQ(info.operating_system_version,
            OperatingSystemVersion::parse(info.operating_system_version_string));
  EXPECT_TRUE(info.isOperatingSystemAtLeast({2, 6, 0}));
  // One past the running major is always above the running version, whatever the machine.
  EXPECT_FALSE(info.isOperatingSystemAtLeast({info.operating_system_version.major + 1, 0, 0}));
  EXPECT_FALSE(info.machine.empty());
  // The release read once is the one a snapshot reads.
  EXPECT_EQ(ProcessInfo::operatingSystemVersionString(), info.operating_system_version_string);
  // The second call returns the release kept by the first.
  EXPECT_EQ(ProcessInfo::operatingSystemVersionString(), info.operating_system_version_string);

  // fromSystem() reads environ on each call, so a snapshot taken after this sees the variable; the
  // '=' in the value checks that only the first '=' splits.
  testing_support::ScopedEnv variable("PROCESS_INFO_TEST", "a=b");
  const ProcessInfo after = ProcessInfo::fromSystem();
  EXPECT_EQ(after.environmentValue("PROCESS_INFO_TEST"), "a=b");
  EXPECT_EQ(after.environmentValue("PROCESS_INFO_TEST_MISSING"), std::nullopt);
}

TEST(ProcessInfoTest, TestsCanInstallTheirOwn) {
  ProcessInfo fake;
  fake.arguments = {"/opt/app/vellum", "-DebugDeferredDeepLink"};
  fake.operating_system_version = {14, 2, 0};
  fake.operating_system_version_string = "14.2";
  ProcessInfo::setCurrentForTesting(fake);
  // The override comes first even when an earlier call has already kept the real release.
  EXPECT_EQ(ProcessInfo::operatingSystemVersionString(), "14.2");
  EXPECT_TRUE(ProcessInfo::current().hasArgument("-DebugDeferredDeepLink"));
  // Arguments match only as whole strings, so a prefix does not count.
  EXPECT_FALSE(ProcessInfo::current().hasArgument("-Debug"));
  EXPECT_EQ(ProcessInfo::current().operating_system_version, (OperatingSystemVersion{14, 2, 0}));
  // Clearing the override lets later tests in the process see the real process again.
  ProcessInfo::setCurrentForTesting(std::nullopt);
  EXPECT_EQ(ProcessInfo::current().process_identifier, ::getpid());
  EXPECT_EQ(ProcessInfo::operatingSystemVersionString(),
            ProcessInfo::fromSystem().operating_system_version_string);
}

}  // namespace
}  // namespace platform
