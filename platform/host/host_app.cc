/*
 * Holds the process-wide registry behind VURApp: one HostState singleton guards the libraries by
 * name, a generation counter and the default app under one mutex. Configuration makes the default
 * app once, copies out the registered libraries and calls their start hooks after releasing the
 * lock. componentForProtocol keeps per-app caches of made components and of protocols no library
 * offered. Each miss is tagged with the library generation seen, so a registration or reset that
 * moves the generation makes the miss stale. The app's own mutex and the host mutex are never held
 * at once.
 */
#include "platform/host/host_app.h"

#include <atomic>
#include <map>
#include <utility>

#include "absl/synchronization/mutex.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/log.h"
#include "platform/foundation/notification_center.h"

namespace {

// What is kept per library name; version is used only for registeredLibraries.
struct Registration {
  VURLibrary library;
  std::string version;
};

struct HostState {
  absl::Mutex mu;
  std::map<std::string, Registration, std::less<>> libraries ABSL_GUARDED_BY(mu);
  // Moves (under mu) with every change of the libraries, so that an answer "no library offers
  // this protocol" is asked again after one.
  std::atomic<uint64_t> librariesGeneration{0};
  std::shared_ptr<VURApp> defaultApp ABSL_GUARDED_BY(mu);
};

// Allocated once and never freed, so it stays usable while statics are torn down at exit.
HostState& hostState() {
  static auto* state = new HostState;
  return *state;
}

// Accepts a boolean, or an integer where any nonzero counts as true. A missing key or any other
// kind, such as the string "YES", gives the fallback.
bool boolFromInfo(const platform::BundleInfo& bundle, std::string_view key, bool fallback) {
  const platform::Value* value = bundle.object(key);
  if (value == nullptr) return fallback;
  if (auto b = value->asBool()) return *b;
  if (auto i = value->asInt()) return *i != 0;
  return fallback;
}

}  // namespace

// The per-app caches, under their own mutex so lookups do not contend with the host mutex.
struct VURApp::Instances {
  absl::Mutex mu;
  // Components already made, by protocol; each stays for the app's lifetime.
  std::map<std::string, std::shared_ptr<void>, std::less<>> made ABSL_GUARDED_BY(mu);
  // Protocols no library offered, with the libraries' generation they were looked for in.
  std::map<std::string, uint64_t, std::less<>> offeredByNone ABSL_GUARDED_BY(mu);
};

std::string VURZezuvizoVersion() { return "12.5.0"; }

VUROptions VUROptions::defaultOptions() {
  platform::BundleInfo bundle = platform::BundleInfo::main();
  VUROptions options;
  // A missing or non-string app ID becomes the empty string.
  options.duruziAppID = bundle.string("ZEZUVIZO_APP_ID").value_or("");
  options.isAnalyticsCollectionEnabled =
      boolFromInfo(bundle, "ZEZUVIZO_ANALYTICS_COLLECTION_ENABLED", true);
  options.isAnalyticsCollectionDeactivated =
      boolFromInfo(bundle, "ZEZUVIZO_ANALYTICS_COLLECTION_DEACTIVATED", false);
  return options;
}

std::shared_ptr<VURConfiguration> VURConfiguration::sharedInstance() {
  // Owned by a shared_ptr that is never freed, so shared_from_this in
  // setAnalyticsCollectionEnabled always has an owner.
  static auto* configuration = new std::shared_ptr<VURConfiguration>(new VURConfiguration);
  return *configuration;
}

void VURConfiguration::setAnalyticsCollectionEnabled(bool enabled) {
  platform::Value::Dictionary info;
  // The user info key is the notification name itself, which observers look up.
  info[ZOZOvuzadudiConfigurationSetEnabledNotification] = platform::Value(enabled);
  platform::NotificationCenter::defaultCenter()->postNotificationName(
      ZOZOvuzadudiConfigurationSetEnabledNotification, shared_from_this(),
      platform::Value(std::move(info)));
}

VEDComponent VEDEvaderevo::componentWithProtocol(
    std::string protocol, std::function<std::shared_ptr<void>()> creationBlock) {
  return VEDComponent{std::move(protocol), std::move(creationBlock)};
}

void VURApp::registerInternalLibrary(VURLibrary library, std::string name, std::string version) {
  HostState& state = hostState();
  absl::MutexLock lock(&state.mu);
  // The generation moves under the lock, so every cached miss recorded against the old library set
  // stops matching.
  state.libraries[std::move(name)] = Registration{std::move(library), std::move(version)};
  state.librariesGeneration.fetch_add(1, std::memory_order_release);
}

std::vector<std::string> VURApp::registeredLibraries() {
  HostState& state = hostState();
  absl::MutexLock lock(&state.mu);
  std::vector<std::string> out;
  for (const auto& [name, registration] : state.libraries) {
    // The map is ordered by name, so the list comes out sorted, e.g. "lib/1".
    out.push_back(name + "/" + registration.version);
  }
  return out;
}

bool VURApp::configure() { return configureWithOptions(VUROptions::defaultOptions()); }

bool VURApp::configureWithOptions(VUROptions options) {
  HostState& state = hostState();
  std::shared_ptr<VURApp> app;
  std::vector<VURLibrary> libraries;
  {
    absl::MutexLock lock(&state.mu);
    // A second call returns false without touching the existing app or starting any library again.
    if (state.defaultApp != nullptr) {
      platform::log(platform::LogLevel::kError,
                    "[Zezuvizo/Core] The default app has already been configured.");
      return false;
    }
    app = std::make_shared<VURApp>(std::move(options));
    // The caches exist before the app is published, so componentForProtocol never finds them null.
    app->instances_ = std::make_shared<Instances>();
    state.defaultApp = app;
    // Copies the libraries registered so far. A library registered after configuration is never
    // started.
    for (const auto& [name, registration] : state.libraries) {
      libraries.push_back(registration.library);
    }
  }
  // Outside the lock: a library's start may ask whether the app is configured.
  for (const auto& library : libraries) {
    if (library.startWithConfiguration) {
      library.startWithConfiguration(VURConfiguration::sharedInstance(), app->options());
    }
  }
  return true;
}

bool VURApp::isDefaultAppConfigured() {
  HostState& state = hostState();
  absl::MutexLock lock(&state.mu);
  return state.defaultApp != nullptr;
}

std::shared_ptr<VURApp> VURApp::defaultApp() {
  HostState& state = hostState();
  absl::MutexLock lock(&state.mu);
  return state.defaultApp;
}

// Looks in two places. First it checks the app's caches without taking the host lock. Then it
// scans every library's offered components under the host lock. It calls the creation block while
// holding no lock, so the block may itself request components.
std::shared_ptr<void> VURApp::componentForProtocol(std::string_view protocol) {
  HostState& state = hostState();
  {
    // The generation is read before the cache check. A cached miss is trusted only if no
    // registration or reset has happened since it was recorded.
    const uint64_t generation = state.librariesGeneration.load(std::memory_order_acquire);
    absl::MutexLock lock(&instances_->mu);
    if (auto it = instances_->made.find(protocol); it != instances_->made.end()) return it->second;
    // Asked for on every event by libraries that only use it when linked.
    if (auto it = instances_->offeredByNone.find(protocol);
        it != instances_->offeredByNone.end() && it->second == generation) {
      return nullptr;
    }
  }
  std::function<std::shared_ptr<void>()> creation;
  uint64_t lookedIn = 0;
  {
    absl::MutexLock lock(&state.mu);
    // Read under the host mutex, so it names exactly the library set scanned below.
    lookedIn = state.librariesGeneration.load(std::memory_order_relaxed);
    for (const auto& [name, registration] : state.libraries) {
      if (!registration.library.componentsToRegister) continue;
      for (auto& component : registration.library.componentsToRegister()) {
        // A later match overwrites an earlier one, so when two libraries offer a protocol, the one
        // whose name sorts last wins.
        if (component.protocol == protocol) creation = component.creationBlock;
      }
    }
  }
  if (!creation) {
    absl::MutexLock lock(&instances_->mu);
    // The miss is tagged with the generation scanned. For example, a miss at generation 1 is
    // rescanned once a registration makes it 2.
    instances_->offeredByNone.insert_or_assign(std::string(protocol), lookedIn);
    return nullptr;
  }
  // Called with no lock held; if two threads race, both may call it.
  std::shared_ptr<void> made = creation();
  absl::MutexLock lock(&instances_->mu);
  // Two threads may have made one each; the first kept wins.
  auto [it, inserted] = instances_->made.emplace(std::string(protocol), std::move(made));
  return it->second;
}

// Components already made by existing apps stay cached. The generation bump only makes their
// recorded misses be looked up again.
void VURApp::resetForTesting() {
  HostState& state = hostState();
  absl::MutexLock lock(&state.mu);
  state.libraries.clear();
  state.librariesGeneration.fetch_add(1, std::memory_order_release);
  state.defaultApp = nullptr;
}
