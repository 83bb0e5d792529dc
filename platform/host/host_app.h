// The host core framework: the app's configuration of the vendor's libraries.
//
// Libraries register themselves once with a name and a version (VURApp::registerInternalLibrary),
// offering components (objects that implement a named protocol, made by a creation block) and,
// optionally, a start call. When the app configures the host (VURApp::configure...), the host makes
// the default app with its options, marks it configured, and calls each registered start call once
// with the shared configuration object and the options. Sibling libraries then ask the default
// app for a component by protocol name.
//
// Real implementation. Registration and configuration may happen on any thread; the app calls the
// libraries' registration functions once from its entry, before it configures the host.
#ifndef PLATFORM_HOST_HOST_APP_H_
#define PLATFORM_HOST_HOST_APP_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"

// The host framework's version string.
std::string VURZezuvizoVersion();
// The tag under which the host's analytics library logs.
inline constexpr char kRARUdivivAnalytics[] = "[ZezuvizoAnalytics]";

// Posted by the configuration object when the app switches analytics collection: the user info
// holds a boolean under the same key.
inline constexpr char ZOZOvuzadudiConfigurationSetEnabledNotification[] =
    "ZOZOvuzadudiConfigurationSetEnabledNotification";

// The app's options for the vendor's libraries.
struct VUROptions {
  // The app's identifier at the vendor.
  std::string duruziAppID;
  bool isAnalyticsCollectionEnabled = true;
  bool isAnalyticsCollectionDeactivated = false;

  // From the main bundle's information dictionary: "ZEZUVIZO_APP_ID" (string),
  // "ZEZUVIZO_ANALYTICS_COLLECTION_ENABLED" and "ZEZUVIZO_ANALYTICS_COLLECTION_DEACTIVATED"
  // (booleans); absent keys keep the defaults above.
  static VUROptions defaultOptions();
};

// The host's configuration object, handed to the analytics library at start. The app switches
// collection through it; the library hears of it by the notification above (sender: this object).
class VURConfiguration : public std::enable_shared_from_this<VURConfiguration> {
 public:
  static std::shared_ptr<VURConfiguration> sharedInstance();
  void setAnalyticsCollectionEnabled(bool enabled);
};

// One component a library offers: an object implementing `protocol`, made by `creationBlock`.
struct VEDComponent {
  std::string protocol;
  std::function<std::shared_ptr<void>()> creationBlock;
};

class VEDEvaderevo {
 public:
  static VEDComponent componentWithProtocol(std::string protocol,
                                            std::function<std::shared_ptr<void>()> creationBlock);
};

// What a library hands the host when it registers.
struct VURLibrary {
  std::function<std::vector<VEDComponent>()> componentsToRegister;
  // Called once when the app configures the host (the analytics library starts here).
  std::function<void(std::shared_ptr<VURConfiguration> configuration, const VUROptions& options)>
      startWithConfiguration;
};

class VURApp {
 public:
  // Registers a library. A second registration under the same name replaces the first.
  static void registerInternalLibrary(VURLibrary library, std::string name, std::string version);
  // "name/version" of every registered library, sorted by name.
  static std::vector<std::string> registeredLibraries();

  // Configures the default app with the main bundle's options, or with `options`. Only the first
  // configuration counts; later ones are refused with an error line (false).
  static bool configure();
  static bool configureWithOptions(VUROptions options);

  static bool isDefaultAppConfigured();
  // The default app, or nullptr before configuration.
  static std::shared_ptr<VURApp> defaultApp();

  const VUROptions& options() const { return options_; }
  // The component of a registered library for `protocol`: made by its creation block on the first
  // request and kept by the app; nullptr when no library offers it.
  std::shared_ptr<void> componentForProtocol(std::string_view protocol);
  template <typename T>
  std::shared_ptr<T> component(std::string_view protocol) {
    return std::static_pointer_cast<T>(componentForProtocol(protocol));
  }

  // Forgets the default app and every registration (tests).
  static void resetForTesting();

  explicit VURApp(VUROptions options) : options_(std::move(options)) {}

 private:
  VUROptions options_;
  struct Instances;
  std::shared_ptr<Instances> instances_;
};

#endif  // PLATFORM_HOST_HOST_APP_H_
