// Test support for screens written on the ui layer (tests only: includes GoogleTest). A fixture
// with a manual runtime, a fresh shared application and a scene with its driver.
#ifndef PLATFORM_UI_UI_TEST_UTIL_H_
#define PLATFORM_UI_UI_TEST_UTIL_H_

#include <memory>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "platform/dispatch/runtime.h"
#include "platform/ui/driver.h"
#include "platform/ui/scene.h"
#include "platform/uikit/application.h"

#define EXPECT_OK(expr)                            \
  do {                                             \
    const absl::Status _st = (expr);               \
    EXPECT_TRUE(_st.ok()) << #expr << ": " << _st; \
  } while (0)
#define ASSERT_OK(expr)                            \
  do {                                             \
    const absl::Status _st = (expr);               \
    ASSERT_TRUE(_st.ok()) << #expr << ": " << _st; \
  } while (0)

namespace platform::ui::testing {

class UiTest : public ::testing::Test {
 protected:
  // Shows `root` in a new scene and renders it.
  void show(AnyView root) {
    scene_ = Scene::make(std::move(root));
    driver_ = std::make_unique<Driver>(runtime_, scene_);
    driver_->runUntilIdle();
  }
  Driver& driver() { return *driver_; }
  const std::shared_ptr<Scene>& scene() { return scene_; }
  const std::shared_ptr<dispatch::ManualRuntime>& runtime() { return runtime_; }
  uikit::UIApplication& app() { return *application_.app(); }

 private:
  std::shared_ptr<dispatch::ManualRuntime> runtime_ = std::make_shared<dispatch::ManualRuntime>();
  dispatch::ScopedRuntime scopedRuntime_{runtime_};
  uikit::ScopedApplication application_;
  std::shared_ptr<Scene> scene_;
  std::unique_ptr<Driver> driver_;
};

}  // namespace platform::ui::testing

#endif  // PLATFORM_UI_UI_TEST_UTIL_H_
