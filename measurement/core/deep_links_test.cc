// URLs opened into the app: the campaign event and the ad-click cache they produce (and, over a
// loopback collector, the uploaded bundle that carries both), the road from the app delegate
// through the interceptor, the link kept from the launch and reported at
// start-up, the server-side tagging preview switch, and the deferred deep link fetched from a
// loopback server and handed to the app delegate.
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "measurement/core/collector_test_support.h"
#include "measurement/core/stored_deep_link.h"
#include "measurement/foundation/measurement_state.h"
#include "measurement/foundation/service_endpoints.h"
#include "measurement/storage/remote_config.h"
#include "message_runtime/message_accessors.h"
#include "platform/foundation/bundle_info.h"
#include "platform/foundation/process_info.h"
#include "platform/uikit/app_delegate.h"
#include "platform/uikit/application.h"
#include "platform/utilities/gzip.h"
#include "testing/loopback_server.h"
#include "testing/proto_reader.h"

namespace core_testing {
namespace {

using namespace std::chrono_literals;
using platform::URL;
using platform::Value;
using testing_support::LoopbackServer;
using testing_support::ProtoMessage;
using testing_support::Reply;

// An advertising identifier in its well-formed shape. Tests set it as the identity's device ID to
// allow click IDs and the deferred request. The query test expects it to pass through the request
// unencoded.
constexpr char kAdvertisingID[] = "8F3C2A10-5B7D-4E21-9C44-1A2B3C4D5E6F";

// Identity support whose answers the tests change between steps. A device ID present means
// tracking is not limited. Resetting it both removes the resettable ID and reports limited ad
// tracking, which is how cases turn click-ID consent off.
class ScriptedIdentitySupport : public APMIdentitySupport {
 public:
  bool hasAppDataConsentStatus() override { return true; }
  int64_t appDataConsentStatus() override { return status; }
  bool hasLimitedAdTracking() override { return true; }
  bool limitedAdTracking() override { return !deviceID.has_value(); }
  std::optional<std::string> resettableDeviceID() override { return deviceID; }

  // Returned as the app data consent status; no test here changes it from 0.
  int64_t status = 0;
  std::optional<std::string> deviceID;
};

// The app's delegate: records what it is asked to open.
class RecordingAppDelegate : public platform::uikit::UIApplicationDelegate {
 public:
  // Claims the open-URL method, so the interceptor and the deferred link have a delegate method to
  // call. The test with a plain delegate shows the other side.
  bool respondsToOpenURL() const override { return true; }
  // Keeps every URL with its options and accepts it. The deferred test reads the "timestamp"
  // option back from here.
  bool applicationOpenURL(platform::uikit::UIApplication&, const URL& url,
                          const Value::Dictionary& options) override {
    opened.push_back({url, options});
    return true;
  }
  std::vector<std::pair<URL, Value::Dictionary>> opened;
};

// value() is taken without a check, so every literal passed here must parse.
URL url(std::string_view text) { return URL::parse(text).value(); }

class DeepLinkTest : public CoreTest {
 protected:
  // Every event the controller handles is copied into handled_ through the test observer, so tests
  // read events without registering listeners. The bundle starts with only the identifier and
  // version.
  DeepLinkTest() {
    APMDefaultIdentitySupport::setPlatformIdentitySupport(identity_);
    APMMeasurement::setEventHandlingObserverForTesting(
        [this](const APMEvent& event) { handled_.push_back(event.copy()); });
    setBundle({});
  }
  // Undoes the process-wide hooks, then drains the runtime before removing the main bundle, so
  // queued work runs while the bundle is still installed.
  ~DeepLinkTest() override {
    APMDefaultIdentitySupport::setPlatformIdentitySupport(nullptr);
    APMServiceEndpoints::setCurrent(std::nullopt);
    APMAnalytics::setOpenURLListener(nullptr);
    runtime_->runUntilIdle();
    platform::BundleInfo::setMain(std::nullopt);
  }

  // Replaces the main bundle. The identifier and short version are written after extra is passed
  // in, so they override any same keys in it; tests only add keys such as the deferred-link
  // switch.
  void setBundle(platform::Value::Dictionary extra) {
    extra[platform::kBundleIdentifierKey] = Value("com.example.vault");
    extra[platform::kBundleShortVersionKey] = Value("1.0");
    platform::BundleInfo::setMain(platform::BundleInfo("/nonexistent-bundle", std::move(extra)));
  }

  // The campaign events handled so far ("_cmp" and "_cmpx").
  std::vector<std::shared_ptr<APMEvent>> campaigns() const {
    std::vector<std::shared_ptr<APMEvent>> found;
    // handled_ is filled in handling order, so found keeps that order, and tests index it by
    // position.
    for (const auto& e : handled_) {
      if (e->name() == "_cmp" || e->name() == "_cmpx") found.push_back(e);
    }
    return found;
  }
  // Each value is rendered through its description, so numbers compare as text: a click_timestamp
  // of 42 reads "42".
  static std::map<std::string, std::string> textParameters(const APMEvent& event) {
    std::map<std::string, std::string> out;
    for (const auto& [key, value] : event.parameters()) out[key] = value.description();
    return out;
  }
  // An absent, non-data or empty stored value gives nullopt, which the cases read as no cache. Any
  // stored bytes must parse, since value() is taken without a check.
  static std::optional<ProtoMessage> campaignBuffer() {
    std::optional<Value> stored = APMPersistedConfig::sharedInstance()->adCampaignInfoBuffer();
    if (!stored || !stored->asData() || stored->asData()->empty()) return std::nullopt;
    const auto& data = *stored->asData();
    return ProtoMessage::Parse(std::string(data.begin(), data.end())).value();
  }

  // Shared with the library through setPlatformIdentitySupport, so changing deviceID between steps
  // changes what the library sees the next time it asks.
  std::shared_ptr<ScriptedIdentitySupport> identity_ = std::make_shared<ScriptedIdentitySupport>();
  std::vector<std::shared_ptr<APMEvent>> handled_;
  platform::uikit::ScopedApplication application_;
};

// Each case restarts the library from fresh state and opens one link. It then checks three
// outputs: the campaign event and its parameters, a monitor code when one is named, and the
// persisted ad-click buffer.
TEST_F(DeepLinkTest, OpenedURLsBecomeCampaignEventsAndTheAdClickCache) {
  struct Case {
    std::string name;
    std::string link;
    // True sets a device ID, so tracking is not limited. False leaves it absent, and the library
    // must then strip zclid from the event.
    bool allowClickIDs;
    std::optional<std::string> expectedEvent;  // nullopt: none
    std::map<std::string, std::string> expectedParameters;
    int64_t expectedCode;  // a monitor code that must appear, or 0
    // Tags of the cached ad-campaign information, or nullopt when it stays as it was (absent).
    std::optional<std::string> expectedZclid;
    // How many zad_ entries the buffer holds. It is read only when a buffer is expected, and every
    // case that expects one carries the single zad_group=1.
    size_t expectedZadEntries = 0;
  };
  // Worked cases: utm_source=news becomes "source" = "news", and "junk" never becomes a parameter.
  // Of utm_source=a&utm_source=b, only "a" is kept. utm_term= has an empty value and leaves no
  // "term" at all, so only "campaign" remains.
  const std::vector<Case> cases = {
      {"utm tags only",
       "https://vault.example/open?utm_source=news&utm_medium=email",
       false,
       "_cmp",
       {{"source", "news"}, {"medium", "email"}},
       0,
       std::nullopt},
      {"ad click",
       "https://vault.example/open?zclid=Cj0K&zad_group=1&junk=x",
       true,
       "_cmp",
       {{"zclid", "Cj0K"}, {"zad_group", "1"}},
       0,
       "Cj0K",
       1},
      {"ad click without click-ID consent",
       "https://vault.example/open?zclid=Cj0K&zad_group=1",
       false,
       "_cmp",
       {{"zad_group", "1"}},
       0,
       "",
       1},
      {"unknown key only",
       "https://vault.example/open?ref=mail",
       true,
       std::nullopt,
       {},
       23001,
       std::nullopt},
      {"no query", "https://vault.example/open", true, std::nullopt, {}, 23000, std::nullopt},
      {"first value of a repeated key",
       "https://vault.example/?utm_source=a&utm_source=b",
       false,
       "_cmp",
       {{"source", "a"}},
       0,
       std::nullopt},
      {"empty values are dropped",
       "https://vault.example/?utm_campaign=spring&utm_term=",
       false,
       "_cmp",
       {{"campaign", "spring"}},
       0,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the library as the fixture's constructor does, then installs the observer
    // again, so no event, consent or cache carries over from the previous case.
    resetLibraryState();
    APMMeasurement::setExperimentManagerForTesting(
        APMEManager::initWithTaskManager(APMETaskManager::init()));
    ZOZOvuzadudiRegisterLibrary();
    APMMeasurement::setEventHandlingObserverForTesting(
        [this](const APMEvent& event) { handled_.push_back(event.copy()); });
    // Set before configure, so the library sees the case's tracking state from start-up on.
    identity_->deviceID =
        c.allowClickIDs ? std::optional<std::string>(kAdvertisingID) : std::nullopt;
    APMDefaultIdentitySupport::setPlatformIdentitySupport(identity_);
    configure();
    // Clears any buffer start-up left behind, so an absent buffer afterwards means the link wrote
    // none.
    APMPersistedConfig::sharedInstance()->setAdCampaignInfoBuffer(std::nullopt);
    // Start-up events and monitor lines are dropped, so only what the opened URL produces is
    // checked.
    handled_.clear();
    monitor_.clear();

    APMAnalytics::handleOpenURL(url(c.link));
    runtime_->runUntilIdle();

    std::vector<std::shared_ptr<APMEvent>> found = campaigns();
    // No campaign event may be handled at all, neither _cmp nor _cmpx.
    if (!c.expectedEvent) {
      EXPECT_TRUE(found.empty());
    } else {
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0]->name(), *c.expectedEvent);
      EXPECT_EQ(found[0]->origin(), "auto");
      std::map<std::string, std::string> parameters = textParameters(*found[0]);
      for (const auto& [key, value] : c.expectedParameters)
        EXPECT_EQ(parameters[key], value) << key;
      // Holds for every case: the link's "junk" key never becomes a parameter.
      EXPECT_EQ(parameters.count("junk"), 0u);
      // Without a device ID, the click ID must be missing from the event even when the link
      // carries one.
      if (!c.allowClickIDs) {
        EXPECT_EQ(parameters.count("zclid"), 0u);
      }
    }
    if (c.expectedCode != 0) {
      EXPECT_TRUE(monitor_.logged(c.expectedCode));
    }
    std::optional<ProtoMessage> buffer = campaignBuffer();
    // For nullopt the buffer must stay absent. For "" it must exist, because the zad_ entry was
    // cached, but hold no field 1, the click ID.
    if (!c.expectedZclid) {
      EXPECT_FALSE(buffer.has_value());
    } else {
      ASSERT_TRUE(buffer.has_value());
      if (c.expectedZclid->empty()) {
        EXPECT_FALSE(buffer->has(1));
      } else {
        EXPECT_EQ(buffer->string(1).value(), *c.expectedZclid);
      }
      // Field 4 is the campaign time, going by the wire tags the upload test names; it is written
      // whenever a buffer is.
      EXPECT_TRUE(buffer->has(4));
      // Field 9 holds the zad_ entries, each as key (field 1) and value (field 2). Field 10 must
      // not be set by a link.
      std::vector<ProtoMessage> entries = buffer->messages(9).value();
      ASSERT_EQ(entries.size(), c.expectedZadEntries);
      EXPECT_EQ(entries[0].string(1).value(), "zad_group");
      EXPECT_EQ(entries[0].string(2).value(), "1");
      EXPECT_FALSE(buffer->has(10));
    }
  }
}

// What a link can put into the stored ad campaign, which every later bundle carries, is capped;
// a click identifier that is no text does not replace the cached one; and no control character
// of a link reaches a log line.
TEST_F(DeepLinkTest, ALinkCannotBloatTheStoredCampaignNorBreakALogLine) {
  // Click IDs are allowed, so the zclid is cached and the caps on it and on the entries can be
  // measured.
  identity_->deviceID = kAdvertisingID;
  configure();
  runtime_->runUntilIdle();

  // 2,000 "zad_" parameters of 500 bytes: 1 MB of link.
  std::string link = "https://vault.example/open?zclid=Valid1";
  // Every one of these values is 500 bytes, past the 256-byte value cap, so none of the 2,000
  // names is kept, however many there are.
  for (int i = 0; i < 2000; ++i) {
    absl::StrAppend(&link, "&zad_p", 1000 + i, "=", std::string(500, 'v'));
  }
  // zad_short=1 is within both caps. The name of zad_ plus 60 n's is 64 bytes, past the 40-byte
  // name cap.
  absl::StrAppend(&link, "&zad_short=1&zad_", std::string(60, 'n'), "=1");
  // Names at the cap of 40 bytes and one byte over; values at the cap of 256 bytes and one over.
  absl::StrAppend(&link, "&zad_", std::string(36, 'a'), "=1&zad_", std::string(37, 'b'), "=1");
  // Of the four above, the 40-byte name of a's and zad_vmax with 256 bytes are kept. The 41-byte
  // name and zad_vover with 257 bytes are dropped.
  absl::StrAppend(&link, "&zad_vmax=", std::string(256, 'v'), "&zad_vover=", std::string(257, 'v'));
  APMAnalytics::handleOpenURL(url(link));
  runtime_->runUntilIdle();
  std::optional<Value> stored = APMPersistedConfig::sharedInstance()->adCampaignInfoBuffer();
  ASSERT_TRUE(stored && stored->asData());
  // 8 KiB bounds the stored bytes, far below the roughly 1 MB link.
  EXPECT_LT(stored->asData()->size(), 8u * 1024) << "bounded however long the link";
  std::optional<ProtoMessage> buffer = campaignBuffer();
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->string(1).value(), "Valid1");
  std::vector<ProtoMessage> entries = buffer->messages(9).value();
  // Three survive, in name order: the name of a's sorts before zad_short, which sorts before
  // zad_vmax.
  ASSERT_EQ(entries.size(), 3u) << "only the entries within the caps";
  EXPECT_EQ(entries[0].string(1).value(), "zad_" + std::string(36, 'a'));
  EXPECT_EQ(entries[1].string(1).value(), "zad_short");
  EXPECT_EQ(entries[2].string(1).value(), "zad_vmax");
  EXPECT_EQ(entries[2].string(2).value(), std::string(256, 'v'));

  // At most 25 entries are kept, the first in name order.
  link = "https://vault.example/open?zclid=Valid2";
  // Forty keys, zad_k10 to zad_k49, each short enough to be kept on its own.
  for (int i = 0; i < 40; ++i) absl::StrAppend(&link, "&zad_k", 10 + i, "=", i);
  APMAnalytics::handleOpenURL(url(link));
  runtime_->runUntilIdle();
  entries = campaignBuffer()->messages(9).value();
  // The cap of 25 keeps zad_k10 through zad_k34 (10 plus 24), the first 25 in name order.
  ASSERT_EQ(entries.size(), 25u);
  EXPECT_EQ(entries.front().string(1).value(), "zad_k10");
  EXPECT_EQ(entries.back().string(1).value(), "zad_k34");

  // A click identifier that is not UTF-8 keeps the valid cached click.
  APMAnalytics::handleOpenURL(url("https://vault.example/open?zclid=%FF%FE&utm_source=s"));
  runtime_->runUntilIdle();
  // The undecodable click ID leaves the cached zclid as Valid2, from the previous link.
  EXPECT_EQ(campaignBuffer()->string(1).value(), "Valid2");

  // Control characters of the link's parameters come out escaped in the console line.
  monitor_.clear();
  APMAnalytics::handleOpenURL(url("https://vault.example/open?utm_source=a%0D%0Aforged%00z%09"));
  runtime_->runUntilIdle();
  // 23051 is the line checked for the link's parameters; its rendered console text must hold no
  // raw CR, LF, NUL or tab.
  std::unique_ptr<APMScopedMonitor::Record> logged = monitor_.find(23051);
  ASSERT_NE(logged, nullptr);
  const std::string line =
      APMMonitor::stringWithLogMessage(logged->message, logged->level, logged->contexts, false);
  // The explicit length of 4 keeps the NUL inside the searched set; a plain literal would end at
  // it.
  EXPECT_EQ(line.find_first_of(std::string("\r\n\0\t", 4)), std::string::npos) << line;
  // Each control byte appears in its escaped form instead: \r, \n, \x00 and \t.
  EXPECT_NE(line.find("a\\r\\nforged\\x00z\\t"), std::string::npos) << line;
}

TEST_F(DeepLinkTest, CampaignTimeOriginAndReengagement) {
  configure();
  std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
  // 1,800,000,000,000 ms is 1,800,000,000 s. That is the floor the first event's time is raised to
  // below.
  APMPersistedConfig::sharedInstance()->setFirstOpenTimestampMilliseconds(1'800'000'000'000);
  handled_.clear();

  // An event time before first open is raised to it; a search-engine referrer gives "gs".
  controller->scheduler().scheduleOnWorkerQueueBlockID("test", [&] {
    // _cc = 1 marks a re-engagement, so this event is handled as _cmpx. Its referrer host passes
    // the search-engine check, which gives origin "gs".
    Value::Dictionary extra{{"_ref", Value("https://www.duruzi.com.br/search?q=vault")},
                            {"_cc", Value(int64_t{1})}};
    // Click time 42 and event time 1,700,000,000 s. The event time lies before first open, so the
    // event comes out at 1,800,000,000.
    controller->handleOpenURLOnWorkerQueue(url("https://vault.example/?utm_source=s"), 42,
                                           1'700'000'000, &extra);
    // This referrer host is not in the search-engine set and there is no _cc. The result is a
    // plain _cmp with origin "auto", and its later time of 1,900,000,000 stays as given.
    Value::Dictionary other{{"_ref", Value("https://www.duruzi.example.org/")}};
    controller->handleOpenURLOnWorkerQueue(url("https://vault.example/?utm_source=s"), std::nullopt,
                                           1'900'000'000, &other);
  });
  runtime_->runUntilIdle();
  std::vector<std::shared_ptr<APMEvent>> found = campaigns();
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]->name(), "_cmpx");
  EXPECT_EQ(found[0]->origin(), "gs");
  EXPECT_EQ(found[0]->timestamp(), 1'800'000'000);
  EXPECT_EQ(textParameters(*found[0])["click_timestamp"], "42");
  // _ref is used for the origin and is not passed on as a parameter.
  EXPECT_EQ(textParameters(*found[0]).count("_ref"), 0u);
  EXPECT_EQ(found[1]->name(), "_cmp");
  EXPECT_EQ(found[1]->origin(), "auto");
  EXPECT_EQ(found[1]->timestamp(), 1'900'000'000);

  // Expected answers of the search-engine host check, case by case. Matching is case-sensitive:
  // the upper-case form of a matching host is false. The empty host is false.
  const std::vector<std::pair<std::string, bool>> hosts = {{"duruzi.com", true},
                                                           {"www.duruzi.com", true},
                                                           {"www.duruzi.co.uk", true},
                                                           {"duruzi.de", true},
                                                           {"duruzi.com.tw", true},
                                                           {"duruzi.com.brt", true},
                                                           {"evil-duruzi.com", false},
                                                           {"duruzi.com.evil", false},
                                                           {"www.duruzi.com.b", false},
                                                           {"WWW.DURUZI.COM", false},
                                                           {"", false}};
  for (const auto& [host, expected] : hosts) {
    EXPECT_EQ(APMMeasurement::isSearchEngineReferrerHost(host), expected) << host;
  }
}

// The observer here records only _cmp, so the order vector interleaves the two hooks. The listener
// must also run on the library's serial queue.
TEST_F(DeepLinkTest, TheInterceptorHandsOpenedURLsToTheControllerThenTheListener) {
  configure();
  std::vector<std::string> order;
  APMMeasurement::setEventHandlingObserverForTesting([&](const APMEvent& event) {
    if (event.name() == "_cmp") order.push_back("controller " + event.name());
  });
  APMAnalytics::setOpenURLListener([&](const URL& opened) {
    EXPECT_TRUE(APMAnalytics::isCurrentQueueSerialQueue());
    order.push_back("listener " + opened.string());
  });
  runtime_->runUntilIdle();
  // The URL road below goes through the delegate proxy, so the test stops if configure did not
  // install it.
  ASSERT_TRUE(platform::uikit::UIApplicationDelegateProxy::isInstalled());

  // The app's own delegate keeps the URL; the interceptor only looks.
  auto appDelegate = std::make_shared<RecordingAppDelegate>();
  // The app delegate is set after the proxy is installed. The proxy must still pass the URL on to
  // it, which opened.size() == 1 checks.
  application_.app()->setDelegate(appDelegate);
  EXPECT_TRUE(application_.app()->openURLIntoApp(url("https://vault.example/?utm_source=x")));
  runtime_->runUntilIdle();
  ASSERT_EQ(appDelegate->opened.size(), 1u);
  // The campaign step runs on the worker queue after the serial queue called the listener.
  EXPECT_EQ(order, (std::vector<std::string>{"listener https://vault.example/?utm_source=x",
                                             "controller _cmp"}));

  // A user activity without a web link is dropped; a browsing one brings its referrer.
  order.clear();
  // An activity type other than web browsing, with no URL: nothing reaches either hook, and 23006
  // is logged.
  application_.app()->continueUserActivity({"com.example.vault.viewing", std::nullopt, {}});
  runtime_->runUntilIdle();
  EXPECT_TRUE(order.empty());
  EXPECT_TRUE(monitor_.logged(23006));
  handled_.clear();
  // The order observer is replaced by the recording one, so campaigns() can read the event from
  // the next activity.
  APMMeasurement::setEventHandlingObserverForTesting(
      [this](const APMEvent& event) { handled_.push_back(event.copy()); });
  // Web browsing with a URL and a search-engine referrer gives one campaign event with origin
  // "gs".
  application_.app()->continueUserActivity({platform::NSUserActivityTypeBrowsingWeb,
                                            url("https://vault.example/v?utm_campaign=c"),
                                            url("https://www.duruzi.com/")});
  runtime_->runUntilIdle();
  ASSERT_EQ(campaigns().size(), 1u);
  EXPECT_EQ(campaigns()[0]->origin(), "gs");

  // Background-session events reach their completion once.
  int completions = 0;
  application_.app()->handleEventsForBackgroundURLSession("session", [&] { ++completions; });
  // Checked before the runtime runs, so the completion must have been called on the spot, and
  // exactly once.
  EXPECT_EQ(completions, 1);
}

// The facade's own forms of the entry object's URL calls reach the same road.
TEST_F(DeepLinkTest, TheFacadeHandsURLsActivitiesAndBackgroundSessionsOn) {
  configure();
  std::vector<std::string> heard;
  // Registered through the facade; heard shows that the facade's handleOpenURL reaches it.
  ZOZOvuzadudi::setOpenURLListener([&](const URL& opened) { heard.push_back(opened.string()); });
  ZOZOvuzadudi::handleOpenURL(url("https://vault.example/?utm_source=facade"));
  runtime_->runUntilIdle();
  EXPECT_EQ(heard, std::vector<std::string>{"https://vault.example/?utm_source=facade"});
  ASSERT_EQ(campaigns().size(), 1u);
  EXPECT_EQ(textParameters(*campaigns()[0]).at("source"), "facade");

  ZOZOvuzadudi::handleUserActivity({platform::NSUserActivityTypeBrowsingWeb,
                                    url("https://vault.example/v?utm_campaign=c"),
                                    url("https://www.duruzi.com/")});
  runtime_->runUntilIdle();
  ASSERT_EQ(campaigns().size(), 2u);
  EXPECT_EQ(campaigns()[1]->origin(), "gs");

  int completions = 0;
  ZOZOvuzadudi::handleEventsForBackgroundURLSession("session", [&] { ++completions; });
  runtime_->runUntilIdle();
  // Unlike the interceptor test, this checks the completion only after draining, so it may also be
  // called from queued work, but still only once.
  EXPECT_EQ(completions, 1);

  // With the listener cleared, the later URL is still handled but not heard, so heard stays at
  // one.
  ZOZOvuzadudi::setOpenURLListener(nullptr);
  ZOZOvuzadudi::handleOpenURL(url("https://vault.example/?utm_source=later"));
  runtime_->runUntilIdle();
  EXPECT_EQ(heard.size(), 1u);
}

// handleNonFirstOpenEventURL is called from the worker queue itself. The call is refused with
// 23163, and no campaign event is made.
TEST_F(DeepLinkTest, OnTheWorkerQueueAnOpenedURLIsRefused) {
  configure();
  std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
  controller->scheduler().scheduleOnWorkerQueueBlockID("test", [&] {
    controller->handleNonFirstOpenEventURL(url("https://vault.example/?utm_source=x"), 1);
  });
  runtime_->runUntilIdle();
  EXPECT_TRUE(monitor_.logged(23163));
  EXPECT_TRUE(campaigns().empty());
}

// Before each case a stale header is planted. A case that expects no header therefore proves the
// call cleared it rather than leaving it in place.
TEST_F(DeepLinkTest, APreviewKeyReachesTheUploadHeadersOnlyWhenItIsSafe) {
  struct Case {
    std::string name;
    std::string query;
    bool debugMode;
    std::optional<std::string> header;
  };
  // 1,025 bytes, one past the 1,024-byte cap; substr(1) gives the key exactly at the cap.
  const std::string longKey(1025, 'k');
  const std::vector<Case> cases = {
      {"enabled with a key", "sztm_debug_enable=1&sztm_preview_key=ZW52LTV8cHJldmlldw%3D%3D", true,
       "ZW52LTV8cHJldmlldw=="},
      {"enabled without a key", "sztm_debug_enable=1", true, std::nullopt},
      {"a key that would add a header",
       "sztm_debug_enable=1&sztm_preview_key=abc%0D%0AX-Evil%3A%201", true, std::nullopt},
      {"a key with a NUL", "sztm_debug_enable=1&sztm_preview_key=abc%00", true, std::nullopt},
      {"a key beyond the cap", "sztm_debug_enable=1&sztm_preview_key=" + longKey, true,
       std::nullopt},
      {"a key at the cap", "sztm_debug_enable=1&sztm_preview_key=" + longKey.substr(1), true,
       longKey.substr(1)},
      {"disabled", "sztm_debug_enable=0&sztm_preview_key=abc", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    APMMeasurementState::shared().setSZTMPreviewHeaders(
        std::map<std::string, std::string>{{"X-Ztm-Server-Preview", "stale"}});
    APMMeasurement::handleSZTMDebugModeWithURL(url("https://vault.example/?" + c.query));
    std::optional<std::map<std::string, std::string>> headers =
        APMMeasurement::SZTMPreviewHeaders();
    // A kept key is the query value after percent-decoding: the query's %3D%3D appears as == in
    // the header.
    if (c.header) {
      ASSERT_TRUE(headers.has_value());
      EXPECT_EQ(*headers,
                (std::map<std::string, std::string>{{"X-Ztm-Server-Preview", *c.header}}));
    } else {
      EXPECT_FALSE(headers.has_value());
    }
  }
  // Another value of the switch changes nothing.
  APMMeasurement::handleSZTMDebugModeWithURL(
      url("https://vault.example/?sztm_debug_enable=1&sztm_preview_key=kept"));
  // sztm_debug_enable=yes is neither 1 nor 0. The header set on the line above stays "kept", and
  // 23260 is logged.
  APMMeasurement::handleSZTMDebugModeWithURL(
      url("https://vault.example/?sztm_debug_enable=yes&sztm_preview_key=other"));
  EXPECT_EQ(APMMeasurement::SZTMPreviewHeaders()->at("X-Ztm-Server-Preview"), "kept");
  EXPECT_TRUE(monitor_.logged(23260));
  // Cleared because the headers are process-wide state, so later tests start without a preview
  // header.
  APMMeasurementState::shared().setSZTMPreviewHeaders(std::nullopt);
}

TEST_F(DeepLinkTest, StoredLinkExpiryAndClickHour) {
  // A suite of its own, so the shared stored link other tests use is untouched.
  APMUserDefaults defaults(std::string("deep-link-test"));
  // With nothing stored, the link is not expired.
  EXPECT_FALSE(APMStoredDeepLinkIsExpired(defaults, 60));
  APMStoreDeepLink(defaults, "https://vault.example/?utm_source=a", "https://ref.example/");
  EXPECT_EQ(defaults.stringForKey(kAPMStoredDeepLinkReferrerKey), "https://ref.example/");
  EXPECT_FALSE(APMStoredDeepLinkIsExpired(defaults, 60));
  // After 61 s the link is expired for an interval of 60 but not for 61, so only an age beyond the
  // interval counts.
  runtime_->advance(std::chrono::seconds(61));
  EXPECT_TRUE(APMStoredDeepLinkIsExpired(defaults, 60));
  EXPECT_FALSE(APMStoredDeepLinkIsExpired(defaults, 61));
  // A time in the future by more than the interval counts too.
  defaults.setDouble(runtime_->manualClock()->nowSeconds() + 120, kAPMStoredDeepLinkTimestampKey);
  EXPECT_TRUE(APMStoredDeepLinkIsExpired(defaults, 60));
  // A stored time that is no time counts as expired.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300}) {
    defaults.setDouble(bad, kAPMStoredDeepLinkTimestampKey);
    EXPECT_TRUE(APMStoredDeepLinkIsExpired(defaults, 1e9)) << bad;
    EXPECT_TRUE(APMStoredDeepLinkTimestamp(defaults).unreadable);
  }
  // Storing without a referrer removes the earlier referrer rather than keeping it.
  APMStoreDeepLink(defaults, "https://vault.example/", std::nullopt);
  EXPECT_TRUE(defaults.objectForKey(kAPMStoredDeepLinkReferrerKey).isNull());
  APMClearStoredDeepLink(defaults);
  EXPECT_TRUE(defaults.objectForKey(kAPMStoredDeepLinkKey).isNull());
  EXPECT_TRUE(defaults.objectForKey(kAPMStoredDeepLinkTimestampKey).isNull());

  // The bucket rule as the table shows it: floor to the whole hour, then go one hour back.
  // 7,200,000 gives 3,600,000, and 7,199,999 floors to 3,600,000 and gives 0. 1,700,000,000,500
  // floors to 1,699,999,200,000 and gives 1,699,995,600,000.
  const std::vector<std::pair<int64_t, int64_t>> buckets = {{7'200'000, 3'600'000},
                                                            {7'199'999, 0},
                                                            {3'600'000, 0},
                                                            {1'700'000'000'500, 1'699'995'600'000}};
  for (const auto& [millis, expected] : buckets) {
    EXPECT_EQ(APMCampaignHourBucketMillis(millis), expected) << millis;
  }
}

TEST_F(DeepLinkTest, ALaunchLinkIsKeptAndReportedAtStartUp) {
  // Launch with a web link (and a URL, which the link wins over); the library starts later.
  platform::UserActivity activity{platform::NSUserActivityTypeBrowsingWeb,
                                  url("https://vault.example/l?utm_source=launch&zclid=Z1"),
                                  url("https://www.duruzi.com/")};
  Value::Dictionary activities{
      {platform::uikit::UIApplicationLaunchOptionsUserActivityKey, activity.toValue()}};
  // The launch options carry both an activity and a URL. The stored link must be the activity's
  // web page, while the URL's sztm switch still takes effect.
  application_.app()->didFinishLaunching(
      {{platform::uikit::UIApplicationLaunchOptionsUserActivityDictionaryKey, Value(activities)},
       {platform::uikit::UIApplicationLaunchOptionsURLKey,
        Value("https://vault.example/u?utm_source=url&sztm_debug_enable=1&sztm_preview_key=p")}});
  runtime_->runUntilIdle();
  // Stored in the shared defaults before the library is ever configured.
  std::shared_ptr<APMUserDefaults> defaults = APMUserDefaults::sharedUserDefaults();
  EXPECT_EQ(defaults->stringForKey(kAPMStoredDeepLinkKey), activity.webpageURL->string());
  EXPECT_EQ(defaults->stringForKey(kAPMStoredDeepLinkReferrerKey), "https://www.duruzi.com/");
  // The launch URL still switched the preview on.
  EXPECT_EQ(APMMeasurement::SZTMPreviewHeaders()->at("X-Ztm-Server-Preview"), "p");
  // Cleared so the header does not leak into the rest of the test.
  APMMeasurementState::shared().setSZTMPreviewHeaders(std::nullopt);

  identity_->deviceID = kAdvertisingID;
  // Ninety minutes pass before start-up, and the link is still reported with its own values, so
  // that age is within the expiry.
  runtime_->advance(std::chrono::minutes(90));
  configure();
  // First open reports it with the click time one millisecond before first open, and the click
  // hour of the stored time.
  std::vector<std::shared_ptr<APMEvent>> found = campaigns();
  ASSERT_EQ(found.size(), 1u);
  // A click hour in "_cc" is no re-engagement: only "_cc" = 1 makes one.
  EXPECT_EQ(found[0]->name(), "_cmp");
  EXPECT_EQ(found[0]->origin(), "gs");
  std::map<std::string, std::string> parameters = textParameters(*found[0]);
  const int64_t firstOpen = APMPersistedConfig::sharedInstance()->firstOpenTimestampMilliseconds();
  // The click time sits one millisecond before first open.
  EXPECT_EQ(parameters["click_timestamp"], std::to_string(firstOpen - 1));
  // The link was stored at 1,700,000,000,000 ms on the manual clock, so _cc holds that time's
  // bucket, 1,699,995,600,000.
  EXPECT_EQ(parameters["_cc"], std::to_string(APMCampaignHourBucketMillis(1'700'000'000'000)));
  EXPECT_EQ(parameters["source"], "launch");
  EXPECT_EQ(parameters["zclid"], "Z1");
  // Reporting consumes the stored link.
  EXPECT_TRUE(defaults->objectForKey(kAPMStoredDeepLinkKey).isNull());
  // The link's zclid also becomes the cached click ID.
  EXPECT_EQ(campaignBuffer()->string(1).value(), "Z1");
}

TEST_F(DeepLinkTest, AnExpiredLaunchLinkIsReportedAsNotSet) {
  configure();
  std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
  std::shared_ptr<APMUserDefaults> defaults = APMUserDefaults::sharedUserDefaults();
  APMStoreDeepLink(*defaults, "https://vault.example/?utm_source=old", std::nullopt);
  // Only the wall clock moves (the user changed the date): no timer has to run on the way.
  auto clock = runtime_->manualClock();
  // Moving only the wall time by the attribution TTL plus one second puts the stored link just
  // past expiry without running any timer.
  clock->setWallTime(
      clock->now() +
      std::chrono::seconds(
          static_cast<int64_t>(controller->remoteConfigInstance()->attributionCacheTTLInterval()) +
          1));
  handled_.clear();
  // Run on the worker queue, where this report call is made.
  controller->scheduler().scheduleOnWorkerQueueBlockID(
      "test", [&] { controller->reportStoredCampaignEventOnWorkerQueue(std::nullopt); });
  runtime_->runUntilIdle();
  std::vector<std::shared_ptr<APMEvent>> found = campaigns();
  ASSERT_EQ(found.size(), 1u);
  // An expired link is reported as a re-engagement (_cmpx with _cc "1"). Its source and medium are
  // replaced by "(not set)", and the link is removed afterwards.
  EXPECT_EQ(found[0]->name(), "_cmpx");
  std::map<std::string, std::string> parameters = textParameters(*found[0]);
  EXPECT_EQ(parameters["source"], "(not set)");
  EXPECT_EQ(parameters["medium"], "(not set)");
  EXPECT_EQ(parameters["_cc"], "1");
  EXPECT_TRUE(defaults->objectForKey(kAPMStoredDeepLinkKey).isNull());

  // A stored time that a damaged file made NaN is reported the same way, at the time of the report.
  for (double bad : {std::nan(""), -std::numeric_limits<double>::infinity()}) {
    APMStoreDeepLink(*defaults, "https://vault.example/?utm_source=old", std::nullopt);
    defaults->setDouble(bad, kAPMStoredDeepLinkTimestampKey);
    handled_.clear();
    controller->scheduler().scheduleOnWorkerQueueBlockID(
        "test", [&] { controller->reportStoredCampaignEventOnWorkerQueue(std::nullopt); });
    runtime_->runUntilIdle();
    found = campaigns();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->name(), "_cmpx");
    EXPECT_EQ(textParameters(*found[0])["source"], "(not set)");
    // With no readable stored time, the event is stamped with the report time: at least now minus
    // one second.
    EXPECT_GE(found[0]->timestamp(), clock->nowSeconds() - 1);
  }

  // Switching collection off drops an expired link.
  APMStoreDeepLink(*defaults, "https://vault.example/?utm_source=old", std::nullopt);
  // Eight days later on the wall clock, this link is expected to be expired, and disabling
  // collection must drop it.
  clock->setWallTime(clock->now() + std::chrono::hours(24 * 8));
  ZOZOvuzadudi::setAnalyticsCollectionEnabled(false);
  runtime_->runUntilIdle();
  EXPECT_TRUE(defaults->objectForKey(kAPMStoredDeepLinkKey).isNull());
}

// The deferred deep link against a loopback ad-services server.
class DeferredDeepLinkTest : public DeepLinkTest {
 protected:
  // Every service endpoint points at the loopback server, so the deferred request lands there. The
  // bundle switch, a device ID and an app delegate are all set, and each of the refusal cases
  // below removes one of them.
  DeferredDeepLinkTest() {
    server_ = LoopbackServer::start().value();
    APMServiceEndpoints::setCurrent(APMServiceEndpoints::allAt(server_->baseUrl()));
    setBundle({{"DURUZI_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED", Value(true)}});
    identity_->deviceID = kAdvertisingID;
    application_.app()->setDelegate(appDelegate_);
  }
  // Stops the server; the base destructor then resets the endpoints and the identity support.
  ~DeferredDeepLinkTest() override { server_->stop(); }

  // Starts the library and waits until the deferred deep-link exchange has ended. On a fresh
  // install the configuration is expired, so start-up leaves the request to the configuration
  // fetch; here the test stores a configuration and makes the request as the fetch's completion
  // does.
  void startAndWait() {
    configure();
    std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
    // True on a fresh install: no request has gone out yet, and the test makes it the way the
    // fetch's completion would.
    if (controller->shouldRequestDeferredDeepLinkAfterConfigFetch()) {
      EXPECT_TRUE(deepLinkRequests().empty());
      controller->scheduler().scheduleOnWorkerQueueBlockID("test", [controller] {
        APMPBMeasurementConfig config;
        // Stores a configuration carrying the controller's own app ID before the request is made.
        APMPBMessageSetString(config, APMPBMeasurementConfig::kAppId, controller->appID());
        ASSERT_TRUE(controller->remoteConfigInstance()->updateMeasurementConfig(config));
        controller->setShouldRequestDeferredDeepLinkAfterConfigFetch(false);
        controller->requestDeferredDeepLink();
      });
    }
    // The request ends on libcurl's thread; its completion comes back to the worker queue.
    ASSERT_TRUE(runtime_->runUntil(
        [&] { return !deepLinkRequests().empty() && !controller->isNetworkRequestPending(); }));
    // Drains whatever the completion queued, such as the delegate call and the campaign event.
    runtime_->runUntilIdle();
  }
  // Only requests to the deferred deep-link path are kept; the library's other traffic to the same
  // server is ignored.
  std::vector<testing_support::RecordedRequest> deepLinkRequests() const {
    std::vector<testing_support::RecordedRequest> found;
    for (const auto& r : server_->requests()) {
      if (r.path == "/pagead/conversion/app/deeplink") found.push_back(r);
    }
    return found;
  }

  std::unique_ptr<LoopbackServer> server_;
  std::shared_ptr<RecordingAppDelegate> appDelegate_ = std::make_shared<RecordingAppDelegate>();
};

TEST_F(DeferredDeepLinkTest, TheDeferredDeepLinkReachesTheAppDelegateAndIsReported) {
  server_->setReply("/pagead/conversion/app/deeplink",
                    Reply(200, R"({"deeplink":"https://vault.example/promo?utm_campaign=spring",)"
                               R"("zclid":"CjwK","timestamp":"1700000000"})"));
  // The reply's deeplink reaches the delegate with the timestamp as an option. The campaign event
  // carries _cis "ddp", the reply's zclid and the link's campaign.
  startAndWait();

  std::vector<testing_support::RecordedRequest> requests = deepLinkRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The advertising ID is sent as rdid with id_type idfa, and retry=0 on a first attempt.
  EXPECT_EQ(requests[0].query,
            std::string("sdk_version=120500&rdid=") + kAdvertisingID +
                "&id_type=idfa&bundleid=com.example.vault&retry=0&gcs=G1--&dma=1");
  ASSERT_EQ(appDelegate_->opened.size(), 1u);
  EXPECT_EQ(appDelegate_->opened[0].first.string(),
            "https://vault.example/promo?utm_campaign=spring");
  EXPECT_EQ(*appDelegate_->opened[0].second.at("timestamp").asString(), "1700000000");

  std::vector<std::shared_ptr<APMEvent>> found = campaigns();
  ASSERT_EQ(found.size(), 1u);
  std::map<std::string, std::string> parameters = textParameters(*found[0]);
  EXPECT_EQ(parameters["_cis"], "ddp");
  EXPECT_EQ(parameters["zclid"], "CjwK");
  EXPECT_EQ(parameters["campaign"], "spring");
  // A stored 0 marks the retrieval as done; the failed-request cases leave it unset instead.
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->deferredDeepLinkRetrievalComplete(),
            Value(int64_t{0}));

  // Retrieved once per install: the next launch asks nothing.
  APMPersistedConfig::sharedInstance()->synchronizeToDisk();
  runtime_->runUntilIdle();
  resetLibraryState();
  ZOZOvuzadudiRegisterLibrary();
  monitor_.clear();
  configure();
  // 23194 is logged and the request count stays at one: no second request is sent.
  EXPECT_TRUE(monitor_.logged(23194));
  EXPECT_EQ(deepLinkRequests().size(), 1u);
}

// Each case starts with no completion mark and a retry count of 0, and answers the one request
// with the case's reply. It then checks the monitor lines and the two persisted values; no case
// may reach the app delegate.
TEST_F(DeferredDeepLinkTest, AnswersAndRefusals) {
  struct Case {
    std::string name;
    std::optional<Reply> reply;  // nullopt: no request is expected
    int64_t expectedCode;
    // nullopt with a retry count of 1 marks a failed request, to be asked again. 0 with a count of
    // 0 marks a finished retrieval, even when nothing usable came back.
    std::optional<Value> expectedComplete;
    int64_t expectedRetryCount;
    int64_t absentCode = 0;          // not logged
    std::string expectedError = {};  // the error the expected line carries, when named
  };
  // A reply of `values` values as the reader counts them: the object, its list, zeros in it.
  const auto withValues = [](size_t values) {
    std::string list;
    for (size_t i = 2; i < values; ++i) list += i == 2 ? "0" : ",0";
    return R"({"zclid":[)" + list + "]}";
  };
  // withValues(maxValues) is at the limit, and withValues(maxValues + 1) is one past it.
  const size_t maxValues = APMMeasurement::kDeferredDeepLinkReplyLimits.maxValues;
  // maxDepth - 1 brackets inside the outer object make maxDepth levels, at the limit; maxDepth
  // brackets make one level too many.
  const int maxDepth = APMMeasurement::kDeferredDeepLinkReplyLimits.maxDepth;
  // The reply cap, 65536 bytes as the error text shows. kCap - 1 spaces plus "{}" make kCap + 1
  // bytes, one past. kCap - 13 spaces plus the 13 bytes of {"zclid":"x"} inflate to exactly kCap.
  constexpr size_t kCap = APMMeasurement::kDeferredDeepLinkMaxReplyBytes;
  // Refused bodies with status 200, and the 204, end the retrieval with 0 and no retry. Statuses
  // 500, 503 and 429 are failed requests that raise the retry count to 1, whatever their body
  // size, without 23202. A 200 past the cap gives 23202 but no 23199.
  const std::vector<Case> cases = {
      {"no content", Reply(204), 23201, Value(int64_t{0}), 0},
      {"not JSON", Reply(200, "<html>"), 23202, Value(int64_t{0}), 0},
      {"no deeplink", Reply(200, R"({"zclid":"x"})"), 0, Value(int64_t{0}), 0},
      {"server error", Reply(500, "{}"), 23199, std::nullopt, 1},
      // What a reply may become is bounded before it is built.
      {"values at the limit", Reply(200, withValues(maxValues)), 0, Value(int64_t{0}), 0, 23202},
      {"values past the limit", Reply(200, withValues(maxValues + 1)), 23202, Value(int64_t{0}), 0},
      {"nesting at the limit",
       Reply(200, R"({"zclid":)" + std::string(maxDepth - 1, '[') + "0" +
                      std::string(maxDepth - 1, ']') + "}"),
       0, Value(int64_t{0}), 0, 23202},
      {"nesting past the limit",
       Reply(200,
             R"({"zclid":)" + std::string(maxDepth, '[') + "0" + std::string(maxDepth, ']') + "}"),
       23202, Value(int64_t{0}), 0},
      {"a body longer than a reply may be",
       Reply(200, std::string(APMMeasurement::kDeferredDeepLinkMaxReplyBytes - 1, ' ') + "{}"),
       23202, Value(int64_t{0}), 0},
      // A compressed reply is held to the same 64 KiB as it inflates, on the network thread: a
      // reply inflating past it ends there (the error names the request's own cap, not the
      // measurement network's 32 MiB), one inflating to it is read.
      {"a compressed body inflating to the cap",
       Reply(200, doz_dataByGzippingData(
                      std::string(APMMeasurement::kDeferredDeepLinkMaxReplyBytes - 13, ' ') +
                      R"({"zclid":"x"})")
                      .value())
           .header("Content-Encoding", "gzip"),
       0, Value(int64_t{0}), 0, 23202},
      {"a compressed body inflating to 40 MiB",
       Reply(200, doz_dataByGzippingData(std::string(size_t{40} << 20, ' ')).value())
           .header("Content-Encoding", "gzip"),
       23202, Value(int64_t{0}), 0, 0, "response body exceeds 65536 bytes"},
      {"a 200 past the cap", Reply(200, std::string(kCap + 1, ' ')), 23202, Value(int64_t{0}), 0,
       23199, "response body exceeds 65536 bytes"},
      // A refusal for size refuses the body, not what the server said: an error page past the cap
      // (a proxy's or a CDN's) is a failed request, asked again on a later launch.
      {"a 503 with a 70 KB body", Reply(503, std::string(70'000, 'u')), 23199, std::nullopt, 1,
       23202},
      {"a 429 with a 100 KB page",
       Reply(429, std::string(100'000, 'h')).header("Content-Type", "text/html"), 23199,
       std::nullopt, 1, 23202},
      {"a 503 declaring 1 MiB, cut short", Reply::cutOff(503, std::string(1 << 20, 'c'), 1000),
       23199, std::nullopt, 1, 23202},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetLibraryState();
    APMMeasurement::setExperimentManagerForTesting(
        APMEManager::initWithTaskManager(APMETaskManager::init()));
    ZOZOvuzadudiRegisterLibrary();
    APMDefaultIdentitySupport::setPlatformIdentitySupport(identity_);
    // The completion mark and the retry count are reset, so each case starts as a first attempt.
    APMPersistedConfig::sharedInstance()->setDeferredDeepLinkRetrievalComplete(std::nullopt);
    APMPersistedConfig::sharedInstance()->setDeferredDeepLinkRetryCount(0);
    server_->setReply("/pagead/conversion/app/deeplink", *c.reply);
    // Counted before start, since the server keeps the requests of earlier cases.
    const size_t before = deepLinkRequests().size();
    monitor_.clear();
    startAndWait();
    EXPECT_EQ(deepLinkRequests().size(), before + 1);
    if (c.expectedCode != 0) {
      EXPECT_TRUE(monitor_.logged(c.expectedCode));
    }
    if (!c.expectedError.empty()) {
      // The expected error is the last context of the expected line.
      std::unique_ptr<APMScopedMonitor::Record> line = monitor_.find(c.expectedCode);
      ASSERT_NE(line, nullptr);
      ASSERT_FALSE(line->contexts.empty());
      EXPECT_EQ(line->contexts.back().text(), c.expectedError);
    }
    if (c.absentCode != 0) {
      EXPECT_FALSE(monitor_.logged(c.absentCode));
    }
    EXPECT_EQ(APMPersistedConfig::sharedInstance()->deferredDeepLinkRetrievalComplete(),
              c.expectedComplete);
    EXPECT_EQ(APMPersistedConfig::sharedInstance()->deferredDeepLinkRetryCount(),
              c.expectedRetryCount);
    // No reply in this table leads to a call to the delegate.
    EXPECT_TRUE(appDelegate_->opened.empty());
  }
}

// Every case sets all the preconditions for a request, then breaks one in arrange. No request may
// be sent, and of the five codes only the case's own is logged; the bundle-switch cases log none.
TEST_F(DeferredDeepLinkTest, RequestIsNotMadeWhenItMayNotBe) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int64_t expectedCode;  // 0: nothing logged
  };
  const std::vector<Case> cases = {
      {"property-list key absent", [this] { setBundle({}); }, 0},
      {"property-list key false",
       [this] {
         setBundle({{"DURUZI_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED", Value(false)}});
       },
       0},
      {"retry limit reached",
       [] { APMPersistedConfig::sharedInstance()->setDeferredDeepLinkRetryCount(5); }, 23195},
      {"no advertising ID", [this] { identity_->deviceID.reset(); }, 23196},
      {"ad storage denied",
       [] {
         // Ad storage denied through the public API blocks the request, with 23252.
         APMConsentSettingsUtil::updateSettings({{"ad_storage", Value("denied")}},
                                                kAPMConsentSourcePublicAPI);
       },
       23252},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetLibraryState();
    APMMeasurement::setExperimentManagerForTesting(
        APMEManager::initWithTaskManager(APMETaskManager::init()));
    ZOZOvuzadudiRegisterLibrary();
    // Restored for each case, since the first two cases replace the bundle.
    setBundle({{"DURUZI_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED", Value(true)}});
    identity_->deviceID = kAdvertisingID;
    APMDefaultIdentitySupport::setPlatformIdentitySupport(identity_);
    APMPersistedConfig::sharedInstance()->setDeferredDeepLinkRetrievalComplete(std::nullopt);
    APMPersistedConfig::sharedInstance()->setDeferredDeepLinkRetryCount(0);
    c.arrange();
    monitor_.clear();
    configure();
    runtime_->runUntilIdle();
    EXPECT_TRUE(deepLinkRequests().empty());
    for (int64_t code : {23193, 23195, 23196, 23252, 23197}) {
      EXPECT_EQ(monitor_.logged(code), code == c.expectedCode) << code;
    }
  }
}

// The advertising ID as the request carries it: a hostile one cannot add query items, a well-formed
// one reads the same.
struct DeepLinkQueryCase {
  // The advertising ID a case sets, and the text it must appear as in the query.
  const char* label;
  const char* deviceID;
  const char* sent;
};

class DeferredDeepLinkQueryTest : public DeferredDeepLinkTest,
                                  public ::testing::WithParamInterface<DeepLinkQueryCase> {};

// The expected substring pins rdid between its neighbours. find and rfind of "retry=" must agree,
// so retry occurs only once: the hostile ID's own retry=9 has to travel as retry%3D9.
TEST_P(DeferredDeepLinkQueryTest, QueryValuesArePercentEncoded) {
  identity_->deviceID = GetParam().deviceID;
  server_->setReply("/pagead/conversion/app/deeplink", Reply(204));
  startAndWait();
  std::vector<testing_support::RecordedRequest> requests = deepLinkRequests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& query = requests[0].query;
  EXPECT_NE(query.find(std::string("&rdid=") + GetParam().sent +
                       "&id_type=idfa&bundleid=com.example.vault&retry=0"),
            std::string::npos)
      << query;
  EXPECT_EQ(query.find("retry="), query.rfind("retry=")) << query;
}

// The hostile ID's &, =, space and # are percent-encoded, while letters, digits and - _ . ~ stay
// as they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeferredDeepLinkQueryTest,
    ::testing::Values(DeepLinkQueryCase{"Hostile", "a&retry=9 #x", "a%26retry%3D9%20%23x"},
                      DeepLinkQueryCase{"WellFormed", kAdvertisingID, kAdvertisingID},
                      DeepLinkQueryCase{"Unreserved", "A-z_0.9~", "A-z_0.9~"}),
    [](const ::testing::TestParamInfo<DeepLinkQueryCase>& info) { return info.param.label; });

// A delegate without the open-URL method: the deferred link is reported with 23204, and no
// campaign event is made from it.
TEST_F(DeferredDeepLinkTest, WithoutAnOpenURLMethodTheAppDelegateGetsNothing) {
  application_.app()->setDelegate(std::make_shared<platform::uikit::UIApplicationDelegate>());
  server_->setReply("/pagead/conversion/app/deeplink",
                    Reply(200, R"({"deeplink":"https://vault.example/?utm_source=s"})"));
  startAndWait();
  EXPECT_TRUE(monitor_.logged(23204));
  EXPECT_TRUE(campaigns().empty());
}

// An opened campaign URL, the whole road: app delegate, interceptor, controller, bundle, upload.
class CampaignUploadTest : public CollectorTest {
 protected:
  CampaignUploadTest() {
    // Click IDs are allowed, and every upload to /a is answered with 204.
    identity_->deviceID = kAdvertisingID;  // click IDs are allowed
    APMDefaultIdentitySupport::setPlatformIdentitySupport(identity_);
    collector_->setReply("/a", Reply(204));
  }
  ~CampaignUploadTest() override { APMDefaultIdentitySupport::setPlatformIdentitySupport(nullptr); }

  // The first uploaded bundle, from the `from`th upload on, holding an event named `name`.
  std::optional<ProtoMessage> bundleWith(const std::string& name, size_t from) const {
    // Bundles are searched in upload order from `from` on, so the match is the earliest upload
    // carrying the event.
    for (auto& bundle : uploadedBundles(from)) {
      for (const SeenEvent& e : eventsOf(bundle)) {
        if (e.name == name) return bundle;
      }
    }
    return std::nullopt;
  }
  // Moves the matching event out of the list eventsOf returned.
  static std::optional<SeenEvent> eventNamed(const ProtoMessage& bundle, const std::string& name) {
    for (SeenEvent& e : eventsOf(bundle)) {
      if (e.name == name) return std::move(e);
    }
    return std::nullopt;
  }

  std::shared_ptr<ScriptedIdentitySupport> identity_ = std::make_shared<ScriptedIdentitySupport>();
  platform::uikit::ScopedApplication application_;
};

// Wire tags of the bundle's ad-campaign information, from the message definitions.
namespace campaign_tag {
// Field 79 of a bundle is the ad-campaign information. The next four are fields inside it, and
// kEntryKey and kEntryValue are the fields of each zad_ entry.
constexpr uint32_t kBundleAdCampaignInfo = 79;
constexpr uint32_t kZclid = 1;
constexpr uint32_t kZadSource = 3;
constexpr uint32_t kCampaignTime = 4;
constexpr uint32_t kDeepLinkZadParams = 9;
constexpr uint32_t kEntryKey = 1;
constexpr uint32_t kEntryValue = 2;
}  // namespace campaign_tag

// First waits for the start-up uploads and checks that none carries campaign information. Then it
// opens a URL through the app and reads the first later bundle holding _cmp.
TEST_F(CampaignUploadTest, AnOpenedCampaignURLReachesTheCollectorWithItsAdClick) {
  configure();
  ASSERT_TRUE(runFor(2h, [&] { return !uploads().empty() && queueAndRawEventsEmpty(); }));
  for (const ProtoMessage& bundle : uploadedBundles()) {
    EXPECT_FALSE(bundle.has(campaign_tag::kBundleAdCampaignInfo)) << "no campaign yet";
  }
  // Upload count before the URL, so only bundles made after it are searched.
  const size_t before = uploads().size();

  runtime_->advance(1min);
  application_.app()->openURLIntoApp(
      url("https://vault.example/open?utm_source=news&utm_medium=email&utm_campaign=spring"
          "&zclid=Cj0K&zad_source=2&zad_group=77"));
  ASSERT_TRUE(runFor(
      3h, [&] { return bundleWith("_cmp", before).has_value() && queueAndRawEventsEmpty(); }));

  const ProtoMessage bundle = *bundleWith("_cmp", before);
  const SeenEvent campaign = *eventNamed(bundle, "_cmp");
  const std::map<std::string, SeenValue> expected = {{"source", std::string("news")},
                                                     {"medium", std::string("email")},
                                                     {"campaign", std::string("spring")},
                                                     {"zclid", std::string("Cj0K")}};
  for (const auto& [key, value] : expected) {
    auto it = campaign.parameters.find(key);
    ASSERT_NE(it, campaign.parameters.end()) << key;
    EXPECT_EQ(it->second, value) << key;
  }
  // zad_group is also a parameter of the event, besides being an entry of the cached information.
  EXPECT_EQ(campaign.parameters.count("zad_group"), 1u);

  auto info = bundle.message(campaign_tag::kBundleAdCampaignInfo);
  ASSERT_TRUE(info.ok()) << bundle.DebugString();
  EXPECT_EQ(info->string(campaign_tag::kZclid).value_or(""), "Cj0K");
  EXPECT_EQ(info->string(campaign_tag::kZadSource).value_or(""), "2");
  // The campaign time in the information equals the _cmp event's own time in milliseconds.
  EXPECT_EQ(info->int64(campaign_tag::kCampaignTime).value_or(0), campaign.timestampMillis);
  std::map<std::string, std::string> zadParams;
  auto entries = info->messages(campaign_tag::kDeepLinkZadParams);
  ASSERT_TRUE(entries.ok()) << entries.status();
  for (const ProtoMessage& entry : *entries) {
    zadParams[entry.string(campaign_tag::kEntryKey).value_or("?")] =
        entry.string(campaign_tag::kEntryValue).value_or("?");
  }
  EXPECT_EQ(zadParams["zad_group"], "77");

  // Later bundles keep carrying the campaign's ad click.
  const size_t afterCampaign = uploads().size();
  runtime_->advance(1min);
  ZOZOvuzadudi::logEventWithName("opened_vault", {});
  ASSERT_TRUE(runFor(3h, [&] {
    return bundleWith("opened_vault", afterCampaign).has_value() && queueAndRawEventsEmpty();
  }));
  auto later =
      bundleWith("opened_vault", afterCampaign)->message(campaign_tag::kBundleAdCampaignInfo);
  ASSERT_TRUE(later.ok());
  // A bundle holding only an ordinary event still carries the cached click ID.
  EXPECT_EQ(later->string(campaign_tag::kZclid).value_or(""), "Cj0K");
}

}  // namespace
}  // namespace core_testing
