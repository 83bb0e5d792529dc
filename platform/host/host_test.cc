// The host framework's configuration, component registry and installations service.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dispatch/test_support.h"
#include "platform/foundation/notification_center.h"
#include "platform/host/host_app.h"
#include "platform/host/installations.h"
#include "testing/temp_container.h"

namespace {

// Each test starts and ends with no libraries, no default app and no installations service.
// runtime_ comes from the fixture and drains queued work on runUntilIdle.
class HostTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  HostTest() { VURApp::resetForTesting(); }
  ~HostTest() override {
    VURApp::resetForTesting();
    VUDUdevorodududi::resetForTesting();
  }
  testing_support::TempContainer container_;
};

TEST_F(HostTest, ConfiguringStartsEachRegisteredLibraryOnceWithTheOptions) {
  std::vector<VUROptions> starts;
  std::shared_ptr<VURConfiguration> seen;
  bool configuredDuringStart = false;
  VURLibrary library;
  library.startWithConfiguration = [&](std::shared_ptr<VURConfiguration> configuration,
                                       const VUROptions& options) {
    // Reads true because the default app is published before any start hook runs.
    configuredDuringStart = VURApp::isDefaultAppConfigured();
    seen = configuration;
    starts.push_back(options);
  };
  VURApp::registerInternalLibrary(library, "vore-rizizudiz", "12.5.0");
  EXPECT_FALSE(VURApp::isDefaultAppConfigured());
  EXPECT_EQ(VURApp::defaultApp(), nullptr);

  VUROptions options;
  options.duruziAppID = "1:123:ios:abc";
  options.isAnalyticsCollectionEnabled = false;
  options.isAnalyticsCollectionDeactivated = true;
  EXPECT_TRUE(VURApp::configureWithOptions(options));
  // Both later configurations are refused, which is why the start hook ran exactly once.
  EXPECT_FALSE(VURApp::configureWithOptions(VUROptions{}));
  EXPECT_FALSE(VURApp::configure());

  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(configuredDuringStart);
  // Start receives the same shared configuration object that sharedInstance returns.
  EXPECT_EQ(seen, VURConfiguration::sharedInstance());
  EXPECT_EQ(starts[0].duruziAppID, "1:123:ios:abc");
  EXPECT_FALSE(starts[0].isAnalyticsCollectionEnabled);
  EXPECT_TRUE(starts[0].isAnalyticsCollectionDeactivated);
  EXPECT_EQ(VURApp::defaultApp()->options().duruziAppID, "1:123:ios:abc");
  EXPECT_EQ(VURApp::registeredLibraries(), std::vector<std::string>{"vore-rizizudiz/12.5.0"});
}

TEST_F(HostTest, ComponentsAreMadeOnFirstRequestAndKeptByTheApp) {
  int made = 0;
  VURLibrary library;
  library.componentsToRegister = [&] {
    return std::vector<VEDComponent>{VEDEvaderevo::componentWithProtocol("Interop", [&] {
      ++made;
      // Each made int holds the creation count at that moment, so made staying 1 proves the second
      // request used the cache.
      return std::static_pointer_cast<void>(std::make_shared<int>(made));
    })};
  };
  VURApp::registerInternalLibrary(library, "lib", "1");
  // Aggregate initialization fills only duruziAppID.
  ASSERT_TRUE(VURApp::configureWithOptions(VUROptions{"app"}));
  auto app = VURApp::defaultApp();
  auto first = app->component<int>("Interop");
  auto second = app->component<int>("Interop");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(made, 1);
  // An unoffered protocol gives nullptr rather than an error.
  EXPECT_EQ(app->componentForProtocol("Other"), nullptr);
}

TEST_F(HostTest, AProtocolNoLibraryOffersIsFoundOnceALibraryRegisteredLaterOffersIt) {
  int listed = 0;
  VURLibrary first;
  first.componentsToRegister = [&] {
    ++listed;
    return std::vector<VEDComponent>{};
  };
  VURApp::registerInternalLibrary(first, "first", "1");
  ASSERT_TRUE(VURApp::configureWithOptions(VUROptions{"app"}));
  auto app = VURApp::defaultApp();
  EXPECT_EQ(app->componentForProtocol("Linked"), nullptr);
  // This is served from the recorded miss, since the generation has not moved; listed stays 1.
  EXPECT_EQ(app->componentForProtocol("Linked"), nullptr);
  // The libraries did not change: the answer stands without listing their components again.
  EXPECT_EQ(listed, 1);

  VURLibrary second;
  second.componentsToRegister = [] {
    return std::vector<VEDComponent>{VEDEvaderevo::componentWithProtocol(
        "Linked", [] { return std::static_pointer_cast<void>(std::make_shared<int>(7)); })};
  };
  // The new registration moves the generation, so the next request rescans and finds "Linked".
  VURApp::registerInternalLibrary(second, "second", "1");
  auto linked = app->component<int>("Linked");
  ASSERT_NE(linked, nullptr);
  EXPECT_EQ(*linked, 7);

  // Libraries cleared and registered again: asked again, not answered from before the clear.
  VURApp::resetForTesting();
  // After the reset, the miss for "Gone" is recorded against the new, empty library set.
  EXPECT_EQ(app->componentForProtocol("Gone"), nullptr);
  VURApp::registerInternalLibrary(second, "second", "1");
  VURLibrary third;
  third.componentsToRegister = [] {
    return std::vector<VEDComponent>{VEDEvaderevo::componentWithProtocol(
        "Gone", [] { return std::static_pointer_cast<void>(std::make_shared<int>(9)); })};
  };
  VURApp::registerInternalLibrary(third, "third", "1");
  // The two registrations moved the generation past the recorded miss, so the library offering
  // "Gone" is found.
  EXPECT_NE(app->componentForProtocol("Gone"), nullptr);
}

TEST_F(HostTest, TheConfigurationPostsItsEnableSwitchAsItsOwnSender) {
  auto configuration = VURConfiguration::sharedInstance();
  std::optional<bool> received;
  // The observer is filtered on the configuration as the sender.
  auto token = platform::NotificationCenter::defaultCenter()->addObserverForName(
      ZOZOvuzadudiConfigurationSetEnabledNotification, configuration.get(),
      [&](const platform::Notification& n) {
        const platform::Value* v = n.userInfo.find(ZOZOvuzadudiConfigurationSetEnabledNotification);
        received = v ? v->asBool() : std::nullopt;
      });
  configuration->setAnalyticsCollectionEnabled(false);
  platform::NotificationCenter::defaultCenter()->removeObserver(token);
  // Checked after removing the observer, so this relies on delivery happening inside
  // setAnalyticsCollectionEnabled.
  EXPECT_EQ(received, std::optional<bool>(false));
}

TEST_F(HostTest, InstallationIDIsKeptUntilDeletedAndChangesAreAnnounced) {
  int changes = 0;
  auto token = platform::NotificationCenter::defaultCenter()->addObserverForName(
      VURInstallationIDDidChangeNotification, nullptr,
      [&](const platform::Notification&) { ++changes; });
  // The completion is queued on the main queue, so runUntilIdle must run before the result is
  // read.
  auto fetch = [&] {
    std::optional<std::string> id;
    bool called = false;
    VUDUdevorodududi::installations()->installationIDWithCompletion(
        [&](std::optional<std::string> identifier, std::optional<platform::Error> error) {
          EXPECT_FALSE(error.has_value());
          id = identifier;
          called = true;
        });
    runtime_->runUntilIdle();
    EXPECT_TRUE(called);
    return id.value_or("");
  };
  std::string first = fetch();
  EXPECT_EQ(first.size(), 22u);
  // The first byte's top four bits are forced to 0111, so the first base64 character comes from
  // 011100 through 011111, indices 28 to 31, which are c to f.
  EXPECT_NE(std::string("cdef").find(first[0]), std::string::npos);  // 0111 in the first bits
  EXPECT_EQ(changes, 1);
  // Dropping the service keeps the stored ID, so the next fetch reads it back and announces
  // nothing.
  VUDUdevorodududi::resetForTesting();
  EXPECT_EQ(fetch(), first);
  EXPECT_EQ(changes, 1);

  VUDUdevorodududi::installations()->deleteWithCompletion(nullptr);
  // Deleting announces at once, even with no completion given.
  EXPECT_EQ(changes, 2);
  std::string second = fetch();
  EXPECT_NE(second, first);
  // A fresh ID is made and stored, which is the third announcement.
  EXPECT_EQ(changes, 3);
  platform::NotificationCenter::defaultCenter()->removeObserver(token);
}

}  // namespace
