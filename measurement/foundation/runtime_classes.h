// Which optional components are present in this process.
//
// The library behaves differently when certain components are linked in beside it (the public
// facade, the core framework's configuration, an older measurement library that must be switched
// off). Each such component registers its class name when its code is loaded; the library asks
// here instead of looking classes up by name at run time.
#ifndef MEASUREMENT_FOUNDATION_RUNTIME_CLASSES_H_
#define MEASUREMENT_FOUNDATION_RUNTIME_CLASSES_H_

#include <functional>
#include <string>
#include <string_view>

void APMRegisterRuntimeClass(std::string_view className);
void APMUnregisterRuntimeClass(std::string_view className);
bool APMClassExists(std::string_view className);

// Registers a class name while it lives (tests).
class APMScopedRuntimeClass {
 public:
  explicit APMScopedRuntimeClass(std::string className);
  ~APMScopedRuntimeClass();
  APMScopedRuntimeClass(const APMScopedRuntimeClass&) = delete;
  APMScopedRuntimeClass& operator=(const APMScopedRuntimeClass&) = delete;

 private:
  std::string className_;
  bool wasRegistered_;
};

// Switches off an older measurement library linked into the same app. Such a library registers its
// enable switch under the name "VAVAvavavudavo".
class APMBackwardCompatibilityUtil {
 public:
  using EnableSwitch = std::function<void(bool enabled)>;
  // Registers (or, with nullptr, removes) the older library's switch.
  static void registerVAVAvavavudavo(EnableSwitch setIsEnabled);
  // Sends "disabled" to the older library; true when there was one.
  static bool disableVAVAvavavudavo();
};

#endif  // MEASUREMENT_FOUNDATION_RUNTIME_CLASSES_H_
