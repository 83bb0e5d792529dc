/*
 * Exercises the text helpers from several threads at once. The first test makes the process's
 * first calls to counting, lower-casing, the whitespace set and regex compilation happen
 * concurrently; the second shares one compiled Regex among four threads. runOnThreads joins every
 * thread before returning, so the atomic failure counters are read only after all work is done.
 */
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/text/character_set.h"
#include "platform/text/regex.h"
#include "platform/text/unicode.h"

namespace platform::text {
namespace {

constexpr char kGrinning[] = "\xF0\x9F\x98\x80";

void runOnThreads(int count, const std::function<void(int)>& body) {
  std::vector<std::thread> threads;
  // Thread t runs body(t); the index lets each thread build different text.
  for (int t = 0; t < count; ++t) threads.emplace_back(body, t);
  for (std::thread& thread : threads) thread.join();
}

// The first use of the text helpers in this process happens on several threads at once. (This test
// must stay first in the file.)
TEST(TextThreadsTest, FirstUseFromManyThreads) {
  std::atomic<int> failures{0};
  runOnThreads(4, [&](int t) {
    const std::string text = "Item " + std::to_string(t) + kGrinning;
    // "Item 0" plus kGrinning is 10 bytes but 7 clusters, since the last four bytes form a single
    // cluster: 10 - 3 = 7.
    if (count(text, TextUnit::kGraphemeClusters).value_or(0) != text.size() - 3) ++failures;
    // Only the leading capital changes; the digit and kGrinning pass through unchanged.
    if (toLower(text).value_or("") != "item " + std::to_string(t) + kGrinning) ++failures;
    if (!CharacterSet::whitespaces().contains(U' ')) ++failures;
    absl::StatusOr<Regex> regex = Regex::compile("\\d+");
    // The digit t in the text is what "\\d+" must find.
    if (!regex.ok() || !regex->search(text).value_or(false)) ++failures;
  });
  EXPECT_EQ(failures.load(), 0);
}

TEST(TextThreadsTest, OneRegexServesManyThreads) {
  const Regex regex = Regex::compile("(\\w+)-(\\d+)").value();
  std::atomic<int> failures{0};
  runOnThreads(4, [&](int t) {
    for (int i = 0; i < 200; ++i) {
      const std::string text = "item" + std::to_string(t) + "-" + std::to_string(i);
      auto match = regex.firstMatch(text);
      // For "item3-199" the match must end at byte 9, the string's size.
      if (!match.ok() || !match->has_value() || (*match)->range.end != text.size()) ++failures;
    }
  });
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace platform::text
