// The persisted configuration and its dictionary file from many threads at once, on the threaded
// runtime.
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/storage/persisted_config.h"
#include "measurement/storage/persistent_dictionary.h"
#include "measurement/storage/storage_test_support.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"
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

// synchronize() while the scheduled write is under way on the dictionary's queue: that write has
// already taken the change, so returning at once would leave the caller reading the file before the
// change is in it. Each round hands the write to the queue with the manual clock and synchronizes
// as soon as the write has started.
TEST(PersistentDictionaryThreadsTest, SynchronizeWaitsForTheScheduledWriteUnderWay) {
  testing_support::TempContainer container;
  auto clock = std::make_shared<platform::ManualClock>();
  platform::dispatch::ScopedRuntime scope(
      std::make_shared<platform::dispatch::ThreadedRuntime>(clock));
  auto dictionary = APMPersistentDictionary::initWithFileName("com.example.synchronize");
  ASSERT_TRUE(dictionary);
  for (int64_t round = 1; round <= 20; ++round) {
    dictionary->setInteger(round, "round");
    ASSERT_TRUE(dictionary->persistScheduled());
    clock->advance(std::chrono::seconds(1));
    // The write has started once it has taken the pending change (a ceiling only against hanging).
    const auto ceiling = std::chrono::steady_clock::now() + platform::dispatch::kTestHangLimit;
    while (dictionary->persistScheduled()) {
      ASSERT_LT(std::chrono::steady_clock::now(), ceiling) << "the scheduled write never started";
      std::this_thread::yield();
    }
    dictionary->synchronize();
    auto file = platform::readPropertyListFile(dictionary->fileURL());
    ASSERT_TRUE(file.ok()) << "round " << round << ": " << file.status();
    const platform::Value* stored = file->find("round");
    ASSERT_NE(stored, nullptr) << "round " << round;
    EXPECT_EQ(*stored, platform::Value(round)) << "round " << round;
  }
}

}  // namespace
