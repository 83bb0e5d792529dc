// Threads the program leaves running (queue workers among them) may still take the locks of
// process-wide state while static destructors run at exit.
#include <atomic>
#include <cstdlib>
#include <thread>

#include "gtest/gtest.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/process_info.h"

namespace platform {
namespace {

std::atomic<int> g_rounds{0};  // trivially destroyed: readable all through exit

TEST(ExitThreadsTest, ProcessWideLocksOutliveStaticDestructors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread([] {
          for (;;) {
            (void)ProcessInfo::current();
            (void)ProcessInfo::operatingSystemVersionString();
            (void)BundleInfo::main();
            g_rounds.fetch_add(1);
          }
        }).detach();
        while (g_rounds.load() < 3) std::this_thread::yield();
        std::exit(0);  // the worker is still taking the locks while destructors run
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform
