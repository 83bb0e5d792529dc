// Every test of a program that includes this header (or links testing/container_environment.cc)
// runs inside one temp container, so nothing a test writes by accident (a monitor's defaults, a
// keychain item, a stray file) reaches the real container. Tests that need a fresh container of
// their own still make one (testing/temp_container.h).
#ifndef TESTING_CONTAINER_ENVIRONMENT_H_
#define TESTING_CONTAINER_ENVIRONMENT_H_

#include <memory>

#include "gtest/gtest.h"
#include "testing/temp_container.h"

namespace testing_support {

class ContainerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { container_ = std::make_unique<TempContainer>(); }
  void TearDown() override {
    runContainerEndSteps();
    container_.reset();
  }

 private:
  std::unique_ptr<TempContainer> container_;
};

// One registration per program, however many sources include this header.
inline ::testing::Environment* const kContainerEnvironment =
    ::testing::AddGlobalTestEnvironment(new ContainerEnvironment);

}  // namespace testing_support

#endif  // TESTING_CONTAINER_ENVIRONMENT_H_
