// Facts about the machine and the build that the measurement library reports: the device model, the
// system version and whether this build was distributed through the store.
//
// The real implementation asks the process information of the platform layer. Whether the build is
// a store build is fixed at compile time (the CMake option VELLUM_STORE_BUILD); tests may override
// each fact.
#ifndef PLATFORM_UTILITIES_APP_ENVIRONMENT_H_
#define PLATFORM_UTILITIES_APP_ENVIRONMENT_H_

#include <optional>
#include <string>

class DOZAppEnvironmentUtil {
 public:
  // The machine's hardware name, e.g. "x86_64" or "aarch64" ("" when it cannot be read).
  static std::string deviceModel();
  // The operating system's version as the kernel reports it ("6.1.0-18-amd64").
  static std::string systemVersion();
  // True for a build distributed through the store.
  static bool isFromAppStore();

  struct Overrides {
    std::optional<std::string> deviceModel;
    std::optional<std::string> systemVersion;
    std::optional<bool> isFromAppStore;
  };
  // Replaces the facts above until called again with empty overrides. For tests.
  static void setOverrides(Overrides overrides);
};

#endif  // PLATFORM_UTILITIES_APP_ENVIRONMENT_H_
