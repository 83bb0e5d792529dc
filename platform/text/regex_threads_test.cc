/*
 * Checks that one compiled Regex can be shared by four threads, each matching 200 strings while
 * also counting grapheme clusters; failures go into an atomic counter that is read only after
 * every thread is joined.
 */
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/text/regex.h"
#include "platform/text/unicode.h"

namespace platform::text {
namespace {

// One compiled expression (and the per-thread grapheme iterator) used from several threads.
TEST(RegexThreadsTest, OneRegexServesManyThreads) {
  const Regex regex = Regex::compile("(\\w+)-(\\d+)").value();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string text = "item" + std::to_string(t) + "-" + std::to_string(i);
        auto match = regex.firstMatch(text);
        // Both groups together span the whole string, so the match must end at its size; for
        // "item2-17" that is 8.
        if (!match.ok() || !match->has_value() || (*match)->range.end != text.size()) ++failures;
        // The appended four-byte sequence counts as one cluster and each ASCII byte as one, so
        // "item0-0" plus it gives 7 + 1 = 8.
        if (count(text + "\xF0\x9F\x98\x80", TextUnit::kGraphemeClusters).value_or(0) !=
            text.size() + 1) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace platform::text
