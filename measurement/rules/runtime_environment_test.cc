// Every test of this program runs on a threaded runtime whose clock keeps processor time still:
// a run's processor-time fuse then never decides a test's outcome (a sanitizer build or a loaded
// machine would blow it where the counted budgets are what the test checks). The fuse's own tests
// install a runtime on a manual clock over this one.
#include <memory>

#include "gtest/gtest.h"
#include "platform/dispatch/runtime.h"
#include "platform/dispatch/test_support.h"

namespace {

class StillProcessorTimeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    scope_ = std::make_unique<platform::dispatch::ScopedRuntime>(
        std::make_shared<platform::dispatch::ThreadedRuntime>(
            std::make_shared<platform::dispatch::StillProcessorClock>()));
  }
  void TearDown() override { scope_.reset(); }

 private:
  std::unique_ptr<platform::dispatch::ScopedRuntime> scope_;
};

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new StillProcessorTimeEnvironment);

}  // namespace
