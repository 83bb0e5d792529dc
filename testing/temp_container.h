// A throw-away app container for one test.
//
// TempContainer makes a private temp folder (0700), points platform::Container at it, creates the
// container's folders, and on destruction removes it all and puts the previous root back. Nested
// containers restore in reverse order. TempContainerTest is the GoogleTest fixture form.
//
// Container's root is process-wide: make and drop a TempContainer while no other thread reads it
// (in the test body or in SetUp/TearDown).
#ifndef TESTING_TEMP_CONTAINER_H_
#define TESTING_TEMP_CONTAINER_H_

#include <filesystem>
#include <functional>

#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace testing_support {

class TempContainer {
 public:
  TempContainer();
  ~TempContainer();
  TempContainer(const TempContainer&) = delete;
  TempContainer& operator=(const TempContainer&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  // The override that was set before, or empty when the root came from the environment.
  std::filesystem::path previous_root_;
};

class TempContainerTest : public ::testing::Test {
 protected:
  const std::filesystem::path& containerRoot() const { return container_.root(); }

 private:
  TempContainer container_;
};

// Steps a test program runs before its shared container (testing/container_environment.h) goes
// at the end: waiting for a process-wide object's writes still queued on another thread, say,
// which would make the folder again after it was removed. Register them before the tests end.
void addContainerEndStep(std::function<void()> step);
void runContainerEndSteps();

}  // namespace testing_support

#endif  // TESTING_TEMP_CONTAINER_H_
