// The application delegate: launch steps and the orientation rule.
//
// At launch it configures the host framework (which brings up the measurement library: the program
// installs that through `setHostConfiguration`, see app_measurement.h), asks the storage framework
// to create its folder, and prints its memento. Launch never fails. Main thread.
#ifndef APP_APP_DELEGATE_H_
#define APP_APP_DELEGATE_H_

#include <functional>
#include <map>
#include <optional>
#include <string>

enum class UIInterfaceOrientationMask : unsigned {
  kPortrait = 2,
  kLandscapeLeft = 16,
  kLandscapeRight = 8,
  kPortraitUpsideDown = 4,
  kAll = 30,
};

class AppDelegate {
 public:
  // Not read; kept as text for the record.
  using LaunchOptions = std::map<std::string, std::string>;

  AppDelegate();

  // Launch: configure the host framework, create the storage folder, print the memento. Always
  // true; the launch options are not read.
  bool applicationDidFinishLaunchingWithOptions(const LaunchOptions& options);
  // Portrait only, for every window.
  UIInterfaceOrientationMask applicationSupportedInterfaceOrientationsForWindow() const;

  const std::optional<std::string>& memento() const { return memento_; }

  // The host framework's configuration call. The measurement library's installation sets it; until
  // something is installed (tests of the app alone), it does nothing.
  static void setHostConfiguration(std::function<void()> configure);

 private:
  std::optional<std::string> memento_;
};

#endif  // APP_APP_DELEGATE_H_
