// The entry road: the host starts the library through the facade, events wait for start and
// reach the controller in order, names are checked, screen views are routed, collection switches,
// and a normal stop finishes what was queued before it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

#include "absl/strings/str_cat.h"
#include "measurement/core/core_test_support.h"
#include "measurement/core/zozi_aliases.h"
#include "measurement/foundation/file_paths.h"
#include "platform/foundation/container.h"
#include "platform/foundation/notification_center.h"
#include "platform/uikit/application.h"
#include "platform/utilities/app_delegate_proxy.h"
#include "testing/raw_database.h"

namespace core_testing {
namespace {

using namespace std::chrono_literals;

const APMValue* parameter(const APMEvent& event, const std::string& name) {
  auto it = event.parameters().find(name);
  return it == event.parameters().end() ? nullptr : &it->second;
}

TEST_F(CoreTest, ConfiguringTheHostStartsTheLibraryOnceWithTheFacadesOptions) {
  int willStart = 0;
  auto center = platform::NotificationCenter::defaultCenter();
  auto token = center->addObserverForName(kZOZOvuzadudiWillStartNotification, nullptr,
                                          [&](const platform::Notification&) { ++willStart; });
  VUROptions o = options();
  o.isAnalyticsCollectionEnabled = false;
  configure(o);
  EXPECT_FALSE(VURApp::configureWithOptions(options("1:2:ios:other")));
  ZOZOvuzadudi::startWithConfiguration(VURConfiguration::sharedInstance(), options("1:3:ios:x"));
  runtime_->runUntilIdle();
  center->removeObserver(token);

  EXPECT_EQ(willStart, 1);
  ASSERT_TRUE(APMMeasurement::hasSharedInstance());
  auto controller = APMMeasurement::sharedInstance();
  EXPECT_EQ(controller->appID(), "1:1024:ios:cafe");
  EXPECT_FALSE(controller->isAnalyticsCollectionEnabled());
  EXPECT_FALSE(controller->isAnalyticsCollectionDeactivated());
  EXPECT_FALSE(controller->wasEnabledDuringInitialization());
  EXPECT_FALSE(APMAnalytics::isAnalyticsEnabled());
  EXPECT_EQ(APMIdentity::sharedInstance()->appIDFromZMP(), "1:1024:ios:cafe");
  EXPECT_EQ(APMIdentifiers::sharedInstance().origin(), "fa");
  EXPECT_EQ(monitor_.monitor().logTag(), kRARUdivivAnalytics);
  auto installationID = APMIdentity::sharedInstance()->zezuvizoInstallationID();
  ASSERT_TRUE(installationID.has_value());
  EXPECT_EQ(installationID->size(), 22u);
  EXPECT_EQ(monitor_.count(23007), 1u);
}

TEST_F(CoreTest, EventsLoggedBeforeStartAreHandedOnInOrderAfterIt) {
  listenToLoggedEvents();
  APMAnalytics::logEventWithName("first", {{"n", platform::Value(int64_t{1})}});
  runtime_->advance(1s);
  ZOZOvuzadudi::logInternalEventWithOrigin("fiam", "_second", {});
  runtime_->runUntilIdle();
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());

  runtime_->advance(1s);
  configure();
  ZOZOvuzadudi::logEventWithName("third", {});
  runtime_->runUntilIdle();

  EXPECT_EQ(eventNames(), (std::vector<std::string>{"first", "_second", "third"}));
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_LT(events_[0]->timestamp(), events_[1]->timestamp());
  EXPECT_LT(events_[1]->timestamp(), events_[2]->timestamp());
  EXPECT_EQ(events_[0]->origin(), "app");
  EXPECT_EQ(events_[1]->origin(), "fiam");
}

TEST_F(CoreTest, TheGuardRefusesTheAppsEventsUntilTheHostIsConfigured) {
  listenToLoggedEvents();
  ZOZOvuzadudi::logEventWithName("early", {});
  ZOZOvuzadudi::initiateOnDeviceConversionMeasurementWithEmailAddress("a@b.c");
  ZOZOvuzadudi::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(std::nullopt);
  // Not guarded: reaches the entry object (and is persisted) before configuration.
  ZOZOvuzadudi::setAnalyticsCollectionEnabled(false);
  runtime_->runUntilIdle();
  EXPECT_EQ(monitor_.count(25018), 1u);
  EXPECT_EQ(monitor_.find(25018)->message, "Event not logged. ZezuvizoApp not configured.");
  EXPECT_TRUE(monitor_.logged(25051));
  EXPECT_TRUE(monitor_.logged(25054));
  EXPECT_FALSE(monitor_.logged(25057));

  configure();
  ZOZOvuzadudi::logEventWithName("late", {});
  runtime_->runUntilIdle();
  // The stored "disabled" wins over the collection flag: nothing is handed to listeners.
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 2);
  EXPECT_FALSE(APMMeasurement::sharedInstance()->isEnabled());
  EXPECT_TRUE(events_.empty());

  ZOZOvuzadudi::setAnalyticsCollectionEnabled(true);
  ZOZOvuzadudi::logEventWithName("later", {});
  runtime_->runUntilIdle();
  EXPECT_EQ(eventNames(), std::vector<std::string>{"later"});
}

TEST_F(CoreTest, RefusedPublicNamesBecomeErrorEventsAndNeverReachTheController) {
  configure();
  listen();
  struct Case {
    std::string name;
    int64_t errorCode;
  };
  const std::vector<Case> cases = {
      {"zezuvizo_event", 13},    {"duruzi_x", 13}, {"za_y", 13}, {"first_open", 13},
      {std::string(41, 'a'), 2}, {"", 2},          {"1st", 2},   {"with space", 2},
  };
  for (const auto& c : cases) {
    events_.clear();
    ZOZOvuzadudi::logEventWithName(c.name, {});
    runtime_->runUntilIdle();
    ASSERT_EQ(events_.size(), 1u) << c.name;
    EXPECT_EQ(events_[0]->name(), "_err") << c.name;
    EXPECT_EQ(events_[0]->origin(), "auto");
    const APMValue* code = parameter(*events_[0], "_err");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->int64Value(), c.errorCode) << c.name;
  }
  events_.clear();
  ZOZOvuzadudi::logEventWithName(std::string(40, 'a'), {});
  runtime_->runUntilIdle();
  EXPECT_EQ(eventNames(), std::vector<std::string>{std::string(40, 'a')});
}

TEST_F(CoreTest, ScreenViewsSetTheScreenOtherEventsCarry) {
  configure();
  listen();
  ZOZOvuzadudi::logEventWithName("screen_view", {{"screen_name", platform::Value("Vault")},
                                                 {"screen_class", platform::Value("MainView")}});
  ZOZOvuzadudi::logEventWithName("open_file", {});
  ZOZOvuzadudi::logEventWithName("own_screen", {{"_sc", platform::Value("Other")}});
  runtime_->runUntilIdle();

  // The screen view itself is reported as "_vs" from the screen-view reporter's queue.
  std::vector<std::string> names = eventNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"_vs", "open_file", "own_screen"}));
  std::vector<std::shared_ptr<APMEvent>> own;
  for (const auto& event : events_) {
    if (event->name() == "_vs") {
      EXPECT_EQ(event->origin(), "app");
      ASSERT_NE(parameter(*event, "_sn"), nullptr);
      EXPECT_EQ(*parameter(*event, "_sn")->stringValue(), "Vault");
    } else {
      own.push_back(event);
    }
  }
  ASSERT_EQ(own.size(), 2u);
  ASSERT_NE(parameter(*own[0], "_sn"), nullptr);
  EXPECT_EQ(*parameter(*own[0], "_sn")->stringValue(), "Vault");
  EXPECT_EQ(*parameter(*own[0], "_sc")->stringValue(), "MainView");
  EXPECT_NE(parameter(*own[0], "_si"), nullptr);
  EXPECT_EQ(parameter(*own[1], "_sn"), nullptr);
  EXPECT_EQ(parameter(*own[1], "_si"), nullptr);
}

TEST_F(CoreTest, DeactivationWinsOverEnablingButTheRequestIsStored) {
  VUROptions o = options();
  o.isAnalyticsCollectionDeactivated = true;
  configure(o);
  listen();
  EXPECT_TRUE(APMAnalytics::isAnalyticsCollectionDeactivated());
  ZOZOvuzadudi::setAnalyticsCollectionEnabled(true);
  ZOZOvuzadudi::logEventWithName("ignored", {});
  runtime_->runUntilIdle();
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 1);
  EXPECT_FALSE(APMAnalytics::isAnalyticsEnabled());
  EXPECT_FALSE(APMMeasurement::sharedInstance()->isEnabled());
  EXPECT_TRUE(events_.empty());

  ZOZOvuzadudi::setAnalyticsCollectionEnabled(false);
  runtime_->runUntilIdle();
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 2);
  EXPECT_FALSE(APMAnalytics::isAnalyticsEnabled());
}

TEST_F(CoreTest, TheHostConfigurationSwitchesCollectionWithoutPersisting) {
  configure();
  EXPECT_TRUE(APMAnalytics::isAnalyticsEnabled());
  VURConfiguration::sharedInstance()->setAnalyticsCollectionEnabled(false);
  runtime_->runUntilIdle();
  EXPECT_FALSE(APMAnalytics::isAnalyticsEnabled());
  EXPECT_FALSE(APMMeasurement::sharedInstance()->isEnabled());
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 0);

  // Another sender's post is not heard; a post without a number is refused.
  platform::NotificationCenter::defaultCenter()->postNotificationName(
      ZOZOvuzadudiConfigurationSetEnabledNotification, std::make_shared<int>(1),
      platform::Value(platform::Value::Dictionary{
          {ZOZOvuzadudiConfigurationSetEnabledNotification, platform::Value(true)}}));
  platform::NotificationCenter::defaultCenter()->postNotificationName(
      ZOZOvuzadudiConfigurationSetEnabledNotification, VURConfiguration::sharedInstance(),
      platform::Value(platform::Value::Dictionary{
          {ZOZOvuzadudiConfigurationSetEnabledNotification, platform::Value("yes")}}));
  runtime_->runUntilIdle();
  EXPECT_FALSE(APMAnalytics::isAnalyticsEnabled());
  EXPECT_EQ(monitor_.count(25000), 1u);
}

TEST_F(CoreTest, StartChecksDeferToTheFacadeAndRunTheStartBlockOnce) {
  APMAnalytics::startWithAppID("1:1:ios:a", "abc", {});
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(25026));
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());

  APMStartOptions bad;
  bad.entries[kAPMStartOptionLogTag] = platform::Value(int64_t{3});
  bad.entries[kAPMStartOptionSafelistedEvents] = platform::Value(
      platform::Value::Array{platform::Value("_good"), platform::Value("bad name")});
  APMAnalytics::startWithAppID("1:1:ios:a", "fa", bad);
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(25030));
  EXPECT_TRUE(monitor_.logged(25035));
  ASSERT_TRUE(APMMeasurement::hasSharedInstance());
  EXPECT_FALSE(APMMeasurement::sharedInstance()->safelistedEvents().has_value());
}

TEST_F(CoreTest, AValidSafelistReachesTheControllerAndStartConsentIsKept) {
  APMStartOptions o;
  o.entries["ad_storage"] = platform::Value("denied");
  o.entries["unrelated"] = platform::Value("x");
  o.entries[kAPMStartOptionSafelistedEvents] =
      platform::Value(platform::Value::Array{platform::Value("_a"), platform::Value("b")});
  APMAnalytics::startWithAppID("1:1:ios:a", "fa", o);
  runtime_->runUntilIdle();
  ASSERT_TRUE(APMMeasurement::hasSharedInstance());
  EXPECT_EQ(APMMeasurement::sharedInstance()->safelistedEvents(),
            (std::vector<std::string>{"_a", "b"}));
  // The start settings were kept for the controller, which took them with their source.
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), kAPMConsentSourceInternalStart);
  EXPECT_TRUE(APMConsentSettingsUtil::isAdStorageDenied());
}

TEST_F(CoreTest, AnOlderLibraryOrAServiceFileWithoutTheFacadeStopsStart) {
  // The app's bundle on disk, with the service file the older integration reads.
  const std::filesystem::path bundle = container_.root() / "App.app";
  std::filesystem::create_directories(bundle);
  std::ofstream(bundle / "DuruziService-Info.plist") << "<plist><dict/></plist>";
  struct Case {
    const char* label;
    bool olderLibrary;
    bool facade;
    bool serviceFile;
    int64_t code;  // 0: started
  };
  const std::vector<Case> cases = {
      {"older library", true, true, false, 25029},
      {"service file without the facade", false, false, true, 25027},
      {"service file under the facade", false, true, true, 0},
      {"neither", false, false, false, 0},
  };
  for (const Case& c : cases) {
    resetLibraryState();
    if (c.facade) ZOZOvuzadudiRegisterLibrary();
    platform::BundleInfo::setMain(platform::BundleInfo(
        c.serviceFile ? bundle : std::filesystem::path("/nonexistent-bundle"),
        {{platform::kBundleIdentifierKey, platform::Value(kTestBundleIdentifier)}}));
    monitor_.clear();
    {
      std::optional<APMScopedRuntimeClass> older;
      if (c.olderLibrary) older.emplace("ZOZIDatabase");
      APMAnalytics::startWithAppID("1:1:ios:a", "fa", {});
    }
    runtime_->runUntilIdle();
    EXPECT_EQ(APMMeasurement::hasSharedInstance(), c.code == 0) << c.label;
    for (const int64_t code : {25029, 25027}) {
      EXPECT_EQ(monitor_.logged(code), code == c.code) << c.label << " " << code;
    }
  }
}

// What start does beside the controller: the app-delegate proxy (only when the host allows it and
// collection is not deactivated), the optional tag manager, and an older library switched off.
TEST_F(CoreTest, StartInstallsTheOptionalPartsItFinds) {
  platform::uikit::ScopedApplication application;
  struct Case {
    const char* label;
    std::optional<bool> proxyEnabled;  // the host's property-list switch
    bool deactivated;
    bool tagManager;
    bool tagManagerInitializer;
    bool olderLibrary;
    bool proxyInstalled;
  };
  const std::vector<Case> cases = {
      {"defaults", std::nullopt, false, false, false, false, true},
      {"proxy switched off", false, false, false, false, false, false},
      {"deactivated", true, true, false, false, false, false},
      {"tag manager without initialiser", true, false, true, false, false, true},
      {"tag manager", true, false, true, true, true, true},
  };
  for (const Case& c : cases) {
    resetLibraryState();
    ZOZOvuzadudiRegisterLibrary();
    platform::Value::Dictionary info = {
        {platform::kBundleIdentifierKey, platform::Value(kTestBundleIdentifier)}};
    if (c.proxyEnabled)
      info[kVUZAppDelegateProxyEnabledPlistKey] = platform::Value(*c.proxyEnabled);
    platform::BundleInfo::setMain(platform::BundleInfo("/nonexistent-bundle", info));
    std::optional<APMScopedRuntimeClass> tagManager;
    if (c.tagManager) tagManager.emplace("VEDAdezuvu");
    int initialised = 0;
    APMSetVedAdezuvuInitializer(
        c.tagManagerInitializer ? std::function<void()>([&] { ++initialised; }) : nullptr);
    std::vector<bool> olderSwitched;
    APMBackwardCompatibilityUtil::registerVAVAvavavudavo(
        c.olderLibrary ? APMBackwardCompatibilityUtil::EnableSwitch(
                             [&](bool on) { olderSwitched.push_back(on); })
                       : nullptr);
    monitor_.clear();
    VUROptions o = options();
    o.isAnalyticsCollectionDeactivated = c.deactivated;
    configure(o);

    EXPECT_EQ(platform::uikit::UIApplicationDelegateProxy::isInstalled(), c.proxyInstalled)
        << c.label;
    EXPECT_EQ(monitor_.logged(25036), c.proxyEnabled == false) << c.label;
    EXPECT_EQ(monitor_.logged(25016), c.tagManager && !c.tagManagerInitializer) << c.label;
    EXPECT_EQ(initialised, c.tagManagerInitializer ? 1 : 0) << c.label;
    EXPECT_EQ(olderSwitched, c.olderLibrary ? std::vector<bool>{false} : std::vector<bool>{})
        << c.label;
    EXPECT_EQ(monitor_.logged(23210), c.olderLibrary) << c.label;
    APMSetVedAdezuvuInitializer(nullptr);
    APMBackwardCompatibilityUtil::registerVAVAvavavudavo(nullptr);
  }
}

TEST_F(CoreTest, TheInterceptorTakesPublicEventsAndListenersHearTheRest) {
  configure();
  listen();
  std::vector<std::string> intercepted;
  ZOZOvuzadudi::setLogEventInterceptor([&](const std::string& origin, const std::string& name,
                                           const APMObjectParameters& parameters, double) {
    intercepted.push_back(origin + ":" + name + ":" + std::to_string(parameters.size()));
  });
  ZOZOvuzadudi::logEventWithName("public_one", {{"p", platform::Value("v")}});
  ZOZOvuzadudi::logInternalEventWithOrigin("fiam", "_internal", {});
  ZOZOvuzadudi::logInternalEventWithOrigin("am", "_ad", {});
  runtime_->runUntilIdle();
  EXPECT_EQ(intercepted, std::vector<std::string>{"app:public_one:1"});
  // The ads library's events are handled without telling listeners.
  EXPECT_EQ(eventNames(), std::vector<std::string>{"_internal"});
}

TEST_F(CoreTest, ListenerTokensAreCheckedOnRemoval) {
  configure();
  EXPECT_FALSE(ZOZOvuzadudi::addLogEventListener(nullptr).has_value());
  EXPECT_TRUE(monitor_.logged(25012));
  ZOZOvuzadudi::removeLogEventListener(std::nullopt);
  EXPECT_TRUE(monitor_.logged(25013));
  ZOZOvuzadudi::removeLogEventListener(7);
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(25014));

  int heard = 0;
  auto token =
      ZOZOvuzadudi::addLogEventListener([&](const std::shared_ptr<APMEvent>&) { ++heard; });
  ZOZOvuzadudi::logEventWithName("one", {});
  runtime_->runUntilIdle();
  ZOZOvuzadudi::removeLogEventListener(token);
  ZOZOvuzadudi::logEventWithName("two", {});
  ZOZOvuzadudi::removeLogEventListener(token);
  runtime_->runUntilIdle();
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(monitor_.count(25015), 1u);
}

TEST_F(CoreTest, AnAdEventIDTextBecomesANumberWhenItIsOne) {
  configure();
  // The ads library's events reach no listener, so only the refusal is visible here.
  struct Case {
    std::string text;
    bool converted;
  };
  const std::vector<Case> cases = {{"12345", true}, {"-7", true}, {"12a", false}, {"", false}};
  for (const auto& c : cases) {
    monitor_.clear();
    ZOZOvuzadudi::sharedInstance()->instanceLogInternalEventWithOrigin(
        "am", "_ae", {{"_aeid", platform::Value(c.text)}});
    runtime_->runUntilIdle();
    EXPECT_EQ(monitor_.logged(25024), !c.converted) << c.text;
  }
}

TEST_F(CoreTest, HashedUserDataIsReadAsHexadecimalTextOnlyAt64Bytes) {
  const std::string hex = std::string(62, 'a') + "0F";
  platform::Value::Data hexData(hex.begin(), hex.end());
  platform::Value::Data expected(31, 0xaa);
  expected.push_back(0x0f);
  struct Case {
    std::optional<platform::Value::Data> input;
    platform::Value::Data output;
    bool logs;
  };
  const std::vector<Case> cases = {
      {hexData, expected, true},
      {platform::Value::Data(32, 7), platform::Value::Data(32, 7), false},
      {platform::Value::Data(10, 1), platform::Value::Data(10, 1), true},
      {std::nullopt, {}, true},
      {platform::Value::Data(64, 'z'), platform::Value::Data(32, 0), true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    monitor_.clear();
    EXPECT_EQ(APMNormalizedHashedUserData(cases[i].input, 25056, "m"), cases[i].output) << i;
    EXPECT_EQ(monitor_.logged(25056), cases[i].logs) << i;
  }
}

TEST_F(CoreTest, InstallationIDChangesReachTheIdentity) {
  configure();
  auto first = APMIdentity::sharedInstance()->zezuvizoInstallationID();
  ASSERT_TRUE(first.has_value());
  ZOZOvuzadudi::observeZezuvizoInstallationIDChanges();
  VUDUdevorodududi::installations()->deleteWithCompletion(nullptr);
  runtime_->runUntilIdle();
  auto second = APMIdentity::sharedInstance()->zezuvizoInstallationID();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_FALSE(monitor_.logged(25038));
}

// Following installation-ID changes again replaces the subscription: one change, one fetch. The
// fetches fail here (the service cannot store a new ID), so each one says so once.
TEST_F(CoreTest, FollowingInstallationIDChangesTwiceKeepsOneSubscription) {
  configure();
  ZOZOvuzadudi::observeZezuvizoInstallationIDChanges();
  const std::filesystem::path stored =
      platform::Container::preferences() / "com.zezuvizo.installations.plist";
  std::filesystem::remove(stored);
  std::filesystem::create_directories(stored);
  monitor_.clear();
  VUDUdevorodududi::installations()->deleteWithCompletion(nullptr);
  runtime_->runUntilIdle();
  EXPECT_EQ(monitor_.count(25038), 1u);
  EXPECT_FALSE(APMIdentity::sharedInstance()->zezuvizoInstallationID().has_value());
  std::filesystem::remove_all(stored);
}

// A normal stop finishes the work queued before it. The manual runtime fixes the order in which the
// queues run, so the finishing meets each link of the chain at the same point on every run: a
// listener that logs hears the event only once the worker has written it, and what it logs goes
// through the gate and the serial queue again before the worker writes it.
struct ListenerChain {
  const char* label;
  // Logged by the app; the listener logs each next name when it hears the one before.
  std::vector<std::string> names;
  // The listener logs from a block handed straight to the serial queue this many times over (a
  // block that hands on the next), not through the gate.
  int straightHops;
};

// Runs `work` once it was handed straight to the serial queue `hops` times over.
void afterStraightHops(int hops, const std::function<void()>& work) {
  if (hops == 0) {
    work();
    return;
  }
  APMAnalytics::dispatchAsyncOnSerialQueue([hops, work] { afterStraightHops(hops - 1, work); });
}

void PrintTo(const ListenerChain& chain, std::ostream* out) { *out << chain.label; }

class FinishingQueuedWorkTest : public CoreTest,
                                public ::testing::WithParamInterface<ListenerChain> {
 protected:
  // The chain's events on disk right after the finish, read with a connection of the test's own:
  // an event the worker has not committed yet is not there.
  std::vector<std::string> storedChain(const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
      absl::StrAppend(&list, list.empty() ? "" : ",", "'", name, "'");
    }
    testing_support::RawDatabase raw(APMMeasurement::sharedInstance()->database()->databasePath(),
                                     testing_support::RawDatabase::Access::kReadOnly);
    std::vector<std::string> stored;
    for (const auto& row : raw.query(absl::StrCat("SELECT name FROM raw_events WHERE name IN (",
                                                  list, ") ORDER BY rowid"))) {
      stored.push_back(row.at(0));
    }
    return stored;
  }
};

TEST_P(FinishingQueuedWorkTest, EveryEventOfTheChainIsStoredWhenItReturns) {
  const ListenerChain& chain = GetParam();
  configure();
  const std::vector<std::string> names = chain.names;
  const int hops = chain.straightHops;
  APMAnalytics::addLogEventListener([names, hops](const std::shared_ptr<APMEvent>& event) {
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      if (event->name() != names[i]) continue;
      afterStraightHops(hops, [next = names[i + 1]] { APMAnalytics::logEventWithName(next, {}); });
    }
  });
  runtime_->runUntilIdle();

  const platform::Duration before = elapsed();
  APMAnalytics::logEventWithName(names.front(), {});
  ASSERT_TRUE(APMAnalytics::finishQueuedWork(absl::Seconds(10)));
  EXPECT_EQ(storedChain(names), names);
  // Nothing was left to a timer: the clock did not move.
  EXPECT_EQ(elapsed(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, FinishingQueuedWorkTest,
    ::testing::Values(
        ListenerChain{"AnEvent", {"tap"}, 0},
        ListenerChain{"AListenerLogsForIt", {"tap", "tap_heard"}, 0},
        ListenerChain{"AListenerLogsForWhatItLogged", {"tap", "tap_heard", "heard_heard"}, 0},
        ListenerChain{"ListenersLogFiveDeep", {"tap", "one", "two", "three", "four", "five"}, 0},
        // Blocks handed straight to the serial queue count as much as those through the gate: in
        // the longer of these chains a block is handed over after a round's markers have passed
        // both queues, and only its count sends the finish round again.
        ListenerChain{"AListenerLogsAfterTwoStraightHops", {"tap", "tap_heard"}, 2},
        ListenerChain{
            "ListenersLogThreeDeepAfterThreeStraightHopsEach", {"tap", "one", "two", "three"}, 3}),
    [](const ::testing::TestParamInfo<ListenerChain>& info) { return info.param.label; });

// A listener that logs for what it logged keeps the work going: the finish gives up at its bound
// (each hop here takes a second of the clock, and the chain is thirty hops long) with what was
// written by then on disk.
TEST_F(FinishingQueuedWorkTest, AChainLongerThanTheBoundEndsAtIt) {
  configure();
  std::shared_ptr<platform::ManualClock> clock = runtime_->manualClock();
  auto hops = std::make_shared<int>(0);
  APMAnalytics::addLogEventListener([clock, hops](const std::shared_ptr<APMEvent>& event) {
    if (event->name() != "again" || ++*hops > 30) return;
    clock->advance(1s);
    APMAnalytics::logEventWithName("again", {});
  });
  runtime_->runUntilIdle();

  const platform::Duration before = elapsed();
  APMAnalytics::logEventWithName("again", {});
  EXPECT_FALSE(APMAnalytics::finishQueuedWork(absl::Seconds(10)));
  EXPECT_GE(elapsed() - before, 10s);
  EXPECT_LE(elapsed() - before, 11s);
  const size_t stored = storedChain({"again"}).size();
  EXPECT_GE(stored, 10u);
  EXPECT_LE(stored, 11u);
}

// The bound is time on the runtime's clock. Handing over user data closes the gate for half a
// second: a finish bounded below that gives up with the event unwritten, a longer one waits for
// the gate and writes it.
TEST_F(FinishingQueuedWorkTest, TheBoundIsCountedOnTheRuntimesClock) {
  configure();
  APMAnalytics::setUserData({{"email", platform::Value("someone@example.com")}});
  APMAnalytics::logEventWithName("tap", {});
  const platform::Duration before = elapsed();
  EXPECT_FALSE(APMAnalytics::finishQueuedWork(absl::Milliseconds(200)));
  EXPECT_EQ(elapsed() - before, 200ms);
  EXPECT_EQ(storedChain({"tap"}), std::vector<std::string>{});

  EXPECT_TRUE(APMAnalytics::finishQueuedWork(absl::Seconds(10)));
  EXPECT_EQ(elapsed() - before, 500ms);
  EXPECT_EQ(storedChain({"tap"}), std::vector<std::string>{"tap"});
}

// Work that ran is not work that was stored. Another program holds a read transaction on the
// database past the busy timeout: the event's write cannot begin, the event is named as lost, and
// the finish says that not everything was saved; once the reader let go, the next finish writes
// and says so.
TEST_F(FinishingQueuedWorkTest, AWriteThatCannotBeginFailsTheFinish) {
  configure();
  runtime_->runUntilIdle();
  testing_support::RawDatabase reader(APMMeasurement::sharedInstance()->database()->databasePath(),
                                      testing_support::RawDatabase::Access::kReadOnly);
  ASSERT_EQ(reader.exec("BEGIN"), SQLITE_OK);
  ASSERT_FALSE(reader.scalar("SELECT count(*) FROM raw_events").empty());
  monitor_.clear();

  APMAnalytics::logEventWithName("tap", {});
  EXPECT_FALSE(APMAnalytics::finishQueuedWork(absl::Seconds(10)));
  std::vector<std::string> lost;
  for (const APMScopedMonitor::Record& record : monitor_.records()) {
    if (record.messageCode != 23071) continue;
    lost.push_back(
        APMMonitor::stringWithLogMessage(record.message, record.level, record.contexts, false));
  }
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].find("Data loss"), std::string::npos) << lost[0];
  EXPECT_NE(lost[0].find("tap"), std::string::npos) << lost[0];

  ASSERT_EQ(reader.exec("COMMIT"), SQLITE_OK);
  EXPECT_EQ(storedChain({"tap"}), std::vector<std::string>{});
  APMAnalytics::logEventWithName("tap", {});
  EXPECT_TRUE(APMAnalytics::finishQueuedWork(absl::Seconds(10)));
  EXPECT_EQ(storedChain({"tap"}), std::vector<std::string>{"tap"});
}

// Another program holds the database file in a write transaction as the library starts. The
// open waits for its lock from its first statement on: held for 0.3 s, the start goes through and
// the taps logged after it are stored. Held for 6 s, both opens of the start give up after the busy
// timeout and the start fails; the taps logged then cannot be stored: each is named as lost, and
// the finish says that the library could not start and how many events it lost.
TEST_F(FinishingQueuedWorkTest, AWriterHoldingTheDatabaseAsTheLibraryStarts) {
  const struct {
    std::chrono::milliseconds heldFor;
    bool started;
  } holds[] = {
      {300ms, true},
      {6000ms, false},
  };
  for (const auto& hold : holds) {
    SCOPED_TRACE(::testing::Message() << "held for " << hold.heldFor.count() << " ms");
    resetLibraryState();
    APMMeasurement::setExperimentManagerForTesting(
        APMEManager::initWithTaskManager(APMETaskManager::init()));
    ZOZOvuzadudiRegisterLibrary();
    monitor_.clear();
    const std::filesystem::path path =
        APMApplicationSupportDirectoryPath(APMMeasurement::kDatabaseName);
    std::filesystem::create_directories(path.parent_path());
    testing_support::RawDatabase writer(path);
    ASSERT_EQ(writer.exec("CREATE TABLE IF NOT EXISTS other_program (v INTEGER)"), SQLITE_OK);
    ASSERT_EQ(writer.exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    ASSERT_EQ(writer.exec("INSERT INTO other_program VALUES (1)"), SQLITE_OK);
    platform::dispatch::QueuePtr writerQueue = platform::dispatch::makeSerialQueue("writer");
    writerQueue->asyncAfter(hold.heldFor, [&writer] { writer.exec("COMMIT"); });

    configure();
    EXPECT_EQ(APMMeasurement::sharedInstance()->didInitializeComponents(), hold.started);
    EXPECT_EQ(monitor_.logged(23011), !hold.started);
    for (int i = 0; i < 3; ++i) APMAnalytics::logEventWithName("tap", {});
    const APMAnalytics::FinishReport report = APMAnalytics::finishQueuedWork(absl::Seconds(10));
    runtime_->advance(hold.heldFor);
    EXPECT_TRUE(report.ranInTime);
    EXPECT_EQ(report.lostInWrites.total(), 0u);
    size_t namedLost = 0;
    for (const APMScopedMonitor::Record& record : monitor_.records()) {
      if (record.messageCode != 23071) continue;
      const std::string text =
          APMMonitor::stringWithLogMessage(record.message, record.level, record.contexts, false);
      if (text.find("tap") != std::string::npos) ++namedLost;
    }
    if (hold.started) {
      EXPECT_TRUE(report.allSaved());
      EXPECT_EQ(storedChain({"tap"}), (std::vector<std::string>{"tap", "tap", "tap"}));
      EXPECT_EQ(namedLost, 0u);
    } else {
      EXPECT_FALSE(report.allSaved());
      EXPECT_GE(report.lostToFailedStart.events, 3u);
      EXPECT_EQ(namedLost, 3u);
    }
    EXPECT_EQ(writer.scalar("SELECT count(*) FROM other_program"), "1");
    ASSERT_EQ(writer.exec("DELETE FROM other_program"), SQLITE_OK);
  }
}

// Sibling libraries' names for the library's classes: the same classes, the same shared objects.
static_assert(std::is_base_of_v<APMMeasurement, ZOZIMeasurement>);
static_assert(std::is_base_of_v<APMScreenViewReporter, ZOZIScreenViewReporter>);
static_assert(std::is_base_of_v<APMAdExposureReporter, ZOZIAdExposureReporter>);
static_assert(std::is_base_of_v<APMConditionalUserProperty, ZOZIConditionalUserProperty>);
static_assert(
    std::is_base_of_v<APMConditionalUserPropertyController, ZOZIConditionalUserPropertyController>);
static_assert(std::is_base_of_v<APMEvent, ZOZIEvent>);
static_assert(std::is_base_of_v<APMIdentifiers, ZOZIIdentifiers>);
static_assert(std::is_base_of_v<APMUserAttribute, ZOZIUserAttribute>);
static_assert(std::is_base_of_v<APMValue, ZOZIValue>);

TEST_F(CoreTest, TheAliasClassesAnswerWithTheLibrarysSharedObjects) {
  configure();
  ASSERT_NE(ZOZIMeasurement::sharedInstance(), nullptr);
  EXPECT_EQ(ZOZIMeasurement::sharedInstance(), APMMeasurement::sharedInstance());
  EXPECT_EQ(ZOZIScreenViewReporter::sharedInstance(), APMScreenViewReporter::sharedInstance());

  ZOZOvuzadudi::setUserPropertyString("blue", "colour");
  runtime_->runUntilIdle();
  std::optional<APMUserAttribute> read;
  ZOZIMeasurement::sharedInstance()->userAttributeWithName(
      "colour", [&](std::optional<APMUserAttribute> attribute) { read = std::move(attribute); });
  runtime_->runUntilIdle();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value(), ZOZIValue("blue"));
}

}  // namespace
}  // namespace core_testing
