// The persisted configuration from many threads at once, on the threaded runtime.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/storage_test_support.h"
#include "platform/dispatch/runtime.h"
#include "platform/foundation/property_list.h"

namespace {

TEST(PersistedConfigThreadsTest, ConcurrentReadersAndWritersSeeOneOrder) {
  testing_support::TempContainer container;
  platform::dispatch::ScopedRuntime scope(std::make_shared<platform::dispatch::ThreadedRuntime>());
  auto config = APMPersistedConfig::initWithSuiteName("com.example.threads");
  ASSERT_TRUE(config);
  constexpr int kThreads = 6;
  constexpr int kWrites = 200;
  std::vector<double> offsets(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every first reader races to draw the day boundary; all must see the same one.
      offsets[t] = config->midnightOffset();
      const std::string key = APMPersistedConfig::keyFor("thread_" + std::to_string(t));
      for (int i = 0; i < kWrites; ++i) {
        config->setInt64(i, key);
        EXPECT_EQ(config->int64ForKey(key), i);
        config->sessionNumber();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(std::set<double>(offsets.begin(), offsets.end()).size(), 1u);
  config->dictionary()->synchronize();
  auto file = platform::readPropertyListFile(config->dictionary()->fileURL());
  ASSERT_TRUE(file.ok()) << file.status();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(*file->find(APMPersistedConfig::keyFor("thread_" + std::to_string(t))),
              platform::Value(kWrites - 1));
  }
  config.reset();
}

}  // namespace
