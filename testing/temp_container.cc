#include "testing/temp_container.h"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/foundation/container.h"

namespace testing_support {

TempContainer::TempContainer() : dir_("vellum-container") {
  // Container has no getter for the override alone: the root differs from the environment's rule
  // exactly when an override is in force.
  std::filesystem::path before = platform::Container::root();
  platform::Container::setRoot({});
  if (before != platform::Container::root()) previous_root_ = before;

  platform::Container::setRoot(dir_.path());
  if (absl::Status s = platform::Container::createFolders(); !s.ok()) {
    std::fprintf(stderr, "TempContainer: %s\n", s.ToString().c_str());
    std::abort();
  }
}

TempContainer::~TempContainer() { platform::Container::setRoot(previous_root_); }

namespace {

std::vector<std::function<void()>>& containerEndSteps() {
  static auto* steps = new std::vector<std::function<void()>>;
  return *steps;
}

}  // namespace

void addContainerEndStep(std::function<void()> step) {
  containerEndSteps().push_back(std::move(step));
}

void runContainerEndSteps() {
  for (const auto& step : containerEndSteps()) step();
}

}  // namespace testing_support
