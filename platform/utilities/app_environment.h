// Facts about the machine and the build that the measurement library reports: the device model, the
// system version and whether this build was distributed through the store.
//
// The real implementation asks the process information of the platform layer. Whether the build is
// a store build, and whether it is made to run on a development machine standing in for a device,
// are fixed at compile time (the CMake options VELLUM_STORE_BUILD and VELLUM_DEVELOPMENT_MACHINE),
// never guessed from the processor's name; tests may override each fact.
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
  // True for a build made to run on a development machine that stands in for a device.
  static bool isDevelopmentMachine();

  struct Overrides {
    std::optional<std::string> deviceModel;
    std::optional<std::string> systemVersion;
    std::optional<bool> isFromAppStore;
    std::optional<bool> isDevelopmentMachine;
  };
  // Replaces the facts above until called again with empty overrides. For tests.
  static void setOverrides(Overrides overrides);
};

#endif  // PLATFORM_UTILITIES_APP_ENVIRONMENT_H_
