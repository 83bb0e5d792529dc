// Installs a main bundle (platform::BundleInfo::setMain) for the life of a scope. At the end, also
// when a test fails half-way, none is installed again, so the next main() loads the bundle named
// by the environment as a fresh process would. The main bundle is process-wide: make and drop a
// guard while no other thread reads it.
#ifndef TESTING_SCOPED_MAIN_BUNDLE_H_
#define TESTING_SCOPED_MAIN_BUNDLE_H_

#include <utility>

#include "platform/foundation/bundle_info.h"

namespace testing_support {

class ScopedMainBundle {
 public:
  explicit ScopedMainBundle(platform::BundleInfo bundle) { set(std::move(bundle)); }
  ~ScopedMainBundle() { platform::BundleInfo::setMain(std::nullopt); }
  ScopedMainBundle(const ScopedMainBundle&) = delete;
  ScopedMainBundle& operator=(const ScopedMainBundle&) = delete;

  // Installs another bundle within the scope.
  void set(platform::BundleInfo bundle) { platform::BundleInfo::setMain(std::move(bundle)); }
};

}  // namespace testing_support

#endif  // TESTING_SCOPED_MAIN_BUNDLE_H_
