/*
 * Checks that six tasks on a threaded dispatch runtime can write, read back and scan keys at the
 * same time, each through its own UserDefaults object for the same suite and directory, without
 * losing any entry. Each task writes 40 keys of its own. A blocking counter holds the main thread
 * until every task has finished, and then a fresh object must find all 240 keys with their values.
 */
#include <filesystem>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/blocking_counter.h"
#include "gtest/gtest.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runtime.h"
#include "platform/foundation/user_defaults.h"
#include "testing/temp_dir.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(UserDefaultsThreadsTest, ConcurrentWritersThroughSeparateObjectsLoseNothing) {
  dispatch::ScopedRuntime runtime(std::make_shared<dispatch::ThreadedRuntime>());
  testing_support::TempDir temp("defaults-threads");
  const fs::path& dir = temp.path();

  constexpr int kTasks = 6;
  constexpr int kKeys = 40;
  absl::BlockingCounter done(kTasks);
  for (int t = 0; t < kTasks; ++t) {
    dispatch::globalQueue()->async([&, t] {
      {
        UserDefaults defaults("shared", dir);
        for (int k = 0; k < kKeys; ++k) {
          const std::string key = absl::StrCat("task", t, "-key", k);
          EXPECT_TRUE(defaults.setObject(Value::Array{t, k}, key));
          EXPECT_EQ(defaults.objectForKey(key), Value(Value::Array{t, k}));
          // Reads of other tasks' keys and of the whole suite run beside the writes.
          defaults.dictionaryRepresentation();
          // (t + 1) % kTasks wraps the last task back to task 0, so task 5 reads task0-keyN. That
          // key may not be written yet, and the result is not checked.
          defaults.integerForKey(absl::StrCat("task", (t + 1) % kTasks, "-key", k));
        }
      }
      // The decrement comes after the inner block ends, so each task's object is destroyed before
      // the main thread reopens the suite.
      done.DecrementCount();
    });
  }
  done.Wait();

  // Every object is gone: a new one reads the file.
  UserDefaults reopened("shared", dir);
  EXPECT_EQ(reopened.storedKeys().size(), static_cast<size_t>(kTasks * kKeys));
  for (int t = 0; t < kTasks; ++t) {
    for (int k = 0; k < kKeys; ++k) {
      EXPECT_EQ(reopened.objectForKey(absl::StrCat("task", t, "-key", k)),
                Value(Value::Array{t, k}));
    }
  }
}

}  // namespace
}  // namespace platform
