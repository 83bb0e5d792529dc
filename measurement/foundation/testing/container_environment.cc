// Linked into the foundation's test programs: every test runs inside a temp container, so nothing a
// test writes by accident (a monitor's defaults, a keychain item) reaches the real container. Tests
// that need a fresh container of their own still make one.
#include "gtest/gtest.h"
#include "testing/temp_container.h"

namespace {

class ContainerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { container_ = std::make_unique<testing_support::TempContainer>(); }
  void TearDown() override { container_.reset(); }

 private:
  std::unique_ptr<testing_support::TempContainer> container_;
};

[[maybe_unused]] const ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new ContainerEnvironment);

}  // namespace
