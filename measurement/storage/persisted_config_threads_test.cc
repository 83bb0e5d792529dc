// The persisted configuration and its dictionary file from many threads at once, on the threaded
// runtime.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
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

// Threads that each write a key of their own, a rising value at a time, all at once, while each
// reads every key between its writes. A write is one step: a key once read never
// reads as missing or older again, whichever thread wrote last; and once all are done each key
// holds its thread's last value, as read in memory and as `reopened` reads it from the file.
// `write(key, value)`, `read(key)` (0 for a missing key) and `reopened(key)` are the store's.
template <typename Write, typename Read, typename Reopen>
void writeKeysOfTheirOwnAtOnce(const std::vector<std::string>& keys, int64_t writes, Write write,
                               Read read, Reopen reopened) {
  std::atomic<int> missingOrOlder{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < keys.size(); ++t) {
    threads.emplace_back([&, t] {
      std::vector<int64_t> last(keys.size(), 0);
      ready.fetch_add(1);
      while (ready.load() < static_cast<int>(keys.size())) std::this_thread::yield();
      for (int64_t i = 1; i <= writes; ++i) {
        write(keys[t], i);
        for (size_t other = 0; other < keys.size(); ++other) {
          const int64_t now = read(keys[other]);
          if (now < last[other]) missingOrOlder.fetch_add(1);
          last[other] = std::max(last[other], now);
        }
        if (last[t] != i) missingOrOlder.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(missingOrOlder.load(), 0) << "a key read as missing or older than it was";
  for (const std::string& key : keys) {
    EXPECT_EQ(read(key), writes) << key;
    EXPECT_EQ(reopened(key), writes) << key << " in the file";
  }
}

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

// Each setter of the persisted configuration, from several threads at once: what one thread
// wrote stays beside what the others wrote, for its readers and in the file a new instance reads.
TEST(PersistedConfigThreadsTest, ThreadsWritingKeysOfTheirOwnAtOnceLoseNone) {
  testing_support::TempContainer container;
  platform::dispatch::ScopedRuntime scope(std::make_shared<platform::dispatch::ThreadedRuntime>());
  constexpr char kSuite[] = "com.example.own-keys";
  auto config = APMPersistedConfig::initWithSuiteName(kSuite);
  ASSERT_TRUE(config);
  std::vector<std::string> keys;
  for (int t = 0; t < 6; ++t)
    keys.push_back(APMPersistedConfig::keyFor("own_" + std::to_string(t)));
  // Each write takes a turn of the configuration's queue: fewer of them.
  writeKeysOfTheirOwnAtOnce(
      keys, 300, [&](const std::string& key, int64_t value) { config->setInt64(value, key); },
      [&](const std::string& key) { return config->int64ForKey(key); },
      [&](const std::string& key) {
        config->synchronizeToDisk();
        auto reopened = APMPersistedConfig::initWithSuiteName(kSuite);
        return reopened ? reopened->int64ForKey(key) : -1;
      });
  config.reset();
}

// The dictionary on its own, which takes writes from any thread.
TEST(PersistentDictionaryThreadsTest, ThreadsWritingKeysOfTheirOwnAtOnceLoseNone) {
  testing_support::TempContainer container;
  platform::dispatch::ScopedRuntime scope(std::make_shared<platform::dispatch::ThreadedRuntime>());
  constexpr char kName[] = "com.example.own-keys";
  auto dictionary = APMPersistentDictionary::initWithFileName(kName);
  ASSERT_TRUE(dictionary);
  std::vector<std::string> keys;
  for (int t = 0; t < 6; ++t) keys.push_back("own_" + std::to_string(t));
  writeKeysOfTheirOwnAtOnce(
      keys, 2000,
      [&](const std::string& key, int64_t value) { dictionary->setInteger(value, key); },
      [&](const std::string& key) { return dictionary->integerForKey(key); },
      [&](const std::string& key) {
        dictionary->synchronize();
        auto reopened = APMPersistentDictionary::initWithFileName(kName);
        return reopened ? reopened->integerForKey(key) : -1;
      });
  dictionary.reset();
}

}  // namespace
