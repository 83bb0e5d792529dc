/*
 * Tests the logging facility through a DOZScopedLogCapture, which swaps in a collecting sink and
 * puts the previous sink and level back when it goes out of scope. The tests cover level filtering
 * and forcing, verbatim delivery of messages, escaping in the formatted text, what the default
 * stderr sink writes, and nested captures.
 */
#include "platform/utilities/logging.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "gtest/gtest.h"
#include "testing/terminal_check.h"

namespace {

TEST(DOZLoggingTest, PrintsOnlyLevelsUpToTheFacilityLevelUnlessForced) {
  // The capture is created before the level is set, so the level it saved (and restores at the
  // end) is the one from before this test.
  DOZScopedLogCapture capture;
  DOZSetLoggerLevel(DOZLoggerLevel::kNotice);
  struct Case {
    DOZLoggerLevel level;
    bool force;
    bool printed;
  };
  const Case cases[] = {
      {DOZLoggerLevel::kError, false, true},  {DOZLoggerLevel::kWarning, false, true},
      {DOZLoggerLevel::kNotice, false, true}, {DOZLoggerLevel::kInfo, false, false},
      {DOZLoggerLevel::kDebug, false, false}, {DOZLoggerLevel::kDebug, true, true},
  };
  for (const Case& c : cases) {
    // The capture keeps every line, so each case counts only the lines its own call added.
    size_t before = capture.lines().size();
    DOZOSLogBasic(c.level, "sub", "cat", c.force, "I-MSR000001", "m");
    EXPECT_EQ(capture.lines().size() - before, c.printed ? 1u : 0u)
        << static_cast<int>(c.level) << " force=" << c.force;
    // With the level at notice (5), only numbers up to 5 are loggable: kInfo (6) is not, even
    // though forcing can still print kDebug (7).
    EXPECT_EQ(DOZIsLoggableLevel(c.level), static_cast<int>(c.level) <= 5);
  }
  DOZSetLoggerLevel(DOZLoggerLevel::kDebug);
  EXPECT_TRUE(DOZIsLoggableLevel(DOZLoggerLevel::kDebug));
}

TEST(DOZLoggingTest, MessageIsDeliveredVerbatimNeverAsAFormat) {
  DOZScopedLogCapture capture;
  DOZOSLogError("sub", "<RudAvidereruzi>", false, "I-MSR024006", "100% of %s %n %@ done");
  ASSERT_EQ(capture.lines().size(), 1u);
  const DOZLogLine line = capture.lines()[0];
  EXPECT_EQ(line.message, "100% of %s %n %@ done");
  EXPECT_EQ(line.level, DOZLoggerLevel::kError);
  EXPECT_EQ(line.subsystem, "sub");
  EXPECT_EQ(line.category, "<RudAvidereruzi>");
  EXPECT_EQ(line.messageCode, "I-MSR024006");
}

TEST(DOZLoggingTest, ConsoleTextEscapesControlCharacters) {
  DOZLogLine line{DOZLoggerLevel::kWarning, "sub", "cat", "I-MSR041001", "a\nb\tc\x01%d"};
  EXPECT_EQ(DOZFormatLogLine(line), "warning sub cat[I-MSR041001] a\\nb\\tc\\x01%d");
}

// The default sink writes the line as a terminal may be shown it: what the line's own escaping
// leaves (C1 controls, bytes outside UTF-8) does not reach stderr raw either.
TEST(DOZLoggingTest, TheDefaultSinkWritesNothingATerminalActsOn) {
  // Flushing before the redirect keeps earlier buffered output out of the temporary file; the
  // flush after the call makes sure the line lands in the file before stderr is restored.
  std::fflush(stderr);
  char path[] = "/tmp/doz-stderr-XXXXXX";
  const int file = ::mkstemp(path);
  ASSERT_GE(file, 0);
  // The duplicate keeps the real stderr so that it can be put back after the call.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  DOZOSLogError("sub", "cat", true, "I-MSR024006",
                "\x1b]0;title\x07 \x1b[2J\r\n \xc2\x9b"
                "6n \x9b \xc2\x85"
                "end");
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::ifstream in(path);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ::close(file);
  ::unlink(path);
  // The test needs the checker to find nothing in the written text.
  EXPECT_EQ(testing_support::firstActedOn(written, /*lines=*/true), "");
  EXPECT_NE(written.find("\\u009b6n"), std::string::npos) << written;
  EXPECT_NE(written.find("end"), std::string::npos) << written;
}

TEST(DOZLoggingTest, CaptureRestoresThePreviousSinkAndLevel) {
  DOZScopedLogCapture outer;
  DOZSetLoggerLevel(DOZLoggerLevel::kWarning);
  {
    // The inner capture saves the outer capture's sink and the warning level, and restores both
    // when it ends, so the outer capture sees only "outer".
    DOZScopedLogCapture inner;
    DOZSetLoggerLevel(DOZLoggerLevel::kDebug);
    DOZOSLogDebug("s", "c", false, "x", "inner");
    EXPECT_EQ(inner.messages(), std::vector<std::string>{"inner"});
  }
  EXPECT_EQ(DOZLoggerLevelCurrent(), DOZLoggerLevel::kWarning);
  DOZOSLogWarning("s", "c", false, "x", "outer");
  EXPECT_EQ(outer.messages(), std::vector<std::string>{"outer"});
}

}  // namespace
