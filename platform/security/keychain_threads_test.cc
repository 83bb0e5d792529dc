// Items written from several threads at once: each write reads, changes and replaces the whole
// service file, so without the keychain's lock some would be lost.
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/security/keychain.h"
#include "testing/temp_container.h"

namespace platform::security {
namespace {

TEST(KeychainThreadsTest, ConcurrentWritesToOneServiceAreAllKept) {
  testing_support::TempContainer container;
  constexpr int kThreads = 6;
  constexpr int kItemsEach = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      Keychain keychain;
      for (int i = 0; i < kItemsEach; ++i) {
        std::string account = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(
            keychain.setItem({.service = "shared", .account = account, .data = account}).ok());
        EXPECT_TRUE(keychain.copyItem("shared", account).ok());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  absl::StatusOr<std::vector<KeychainItem>> items = Keychain().items("shared");
  ASSERT_TRUE(items.ok());
  EXPECT_EQ(items->size(), size_t{kThreads * kItemsEach});
}

}  // namespace
}  // namespace platform::security
