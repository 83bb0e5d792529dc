// The program's command line: what starts, and what is an error.
#include "program/arguments.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// The first call passes no environment port, so 8080 can only come from --port, and the library
// switch in the middle is passed over.
TEST(ArgumentsTest, KnownArgumentsAreRead) {
  auto args = parseArguments({"--port", "8080", "-ZOZOvuzadudiDebugEnabled", "--status"}, nullptr);
  ASSERT_TRUE(args.ok()) << args.status();
  EXPECT_EQ(args->port, 8080);
  EXPECT_TRUE(args->status);

  // With no arguments, the environment port is taken as is.
  args = parseArguments({}, "4321");
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args->port, 4321);
  // An explicit 0 is a valid port and replaces the environment's 4321.
  args = parseArguments({"--port", "0"}, "4321");
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args->port, 0) << "the argument wins over the environment";
  // Each list holds only valid arguments, so --help is set whatever else is given.
  for (const std::vector<std::string>& asked : std::vector<std::vector<std::string>>{
           {"--help"}, {"--port", "80", "--help"}, {"--help", "--status"}}) {
    args = parseArguments(asked, nullptr);
    ASSERT_TRUE(args.ok()) << args.status();
    EXPECT_TRUE(args->help);
  }
  // An empty environment port counts as unset and leaves the port at 0.
  args = parseArguments({"-noZOZOvuzadudiDebugEnabled", "-DebugOnDeviceConversionMeasurement"}, "");
  ASSERT_TRUE(args.ok());
  EXPECT_EQ(args->port, 0);
}

TEST(ArgumentsTest, UnknownOrMalformedArgumentsAreErrors) {
  // Each row breaks a different rule: a form not matched exactly, a missing value, a value over
  // 65535, a sign, a space, a trailing letter, or an empty value.
  const std::vector<std::vector<std::string>> bad = {
      {"-port=8080"},  // one dash, then a letter: not a switch the library reads
      {"--port=8080"},
      {"-port", "8080"},
      {"--port"},
      {"--port", "65536"},
      {"--port", "-1"},
      {"--port", "+80"},
      {"--port", " 80"},
      {"--port", "80x"},
      {"--port", ""},
      {"--verbose"},
      {"-ZOZOvuzadudiDebugEnabledX"},
      {"status"},
      {""},
  };
  for (const auto& arguments : bad) {
    std::string joined;
    // Brackets make an empty argument visible in a failure message: {""} shows as "[]".
    for (const auto& a : arguments) joined += "[" + a + "]";
    auto args = parseArguments(arguments, nullptr);
    EXPECT_TRUE(absl::IsInvalidArgument(args.status())) << joined;
  }
  EXPECT_EQ(parseArguments({"-port=8080"}, nullptr).status().message(),
            "Unknown argument: -port=8080");
  EXPECT_TRUE(absl::IsInvalidArgument(parseArguments({}, "http").status()));
  // "70000" passes the five-digit length check and fails only the bound of 65535.
  EXPECT_TRUE(absl::IsInvalidArgument(parseArguments({}, "70000").status()));
}

// How long a stop waits for the usage events: from one second to an hour, else an error that
// names the variable.
TEST(ArgumentsTest, TheSaveWaitIsTakenFromOneSecondToAnHourAndRefusedPastIt) {
  const struct {
    const char* value;
    // A refused value expects the error; zero can stand for refusal here because a wait of 0 is
    // itself refused.
    int64_t seconds;  // 0: refused
  } cases[] = {
      {nullptr, 10}, {"", 10},  {"1", 1},  {"3600", 3600}, {"0", 0},     {"3601", 0},
      {"-5", 0},     {"+5", 0}, {" 5", 0}, {"5s", 0},      {"99999", 0}, {"abc", 0},
  };
  for (const auto& c : cases) {
    const char* shown = c.value ? c.value : "(unset)";
    // The port is null so that only the save wait can cause an error.
    absl::StatusOr<Arguments> args = parseArguments({}, nullptr, c.value);
    if (c.seconds == 0) {
      EXPECT_EQ(args.status().message(),
                "MARROW_VELLUM_SAVE_WAIT is not a number of seconds from 1 to 3600.")
          << shown;
      continue;
    }
    ASSERT_TRUE(args.ok()) << shown << ": " << args.status();
    EXPECT_EQ(args->saveWait.count(), c.seconds) << shown;
  }
}

}  // namespace
