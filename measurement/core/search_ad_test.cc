// The controller's search-ad reporter: made and started at start-up, switched with collection, and
// not made again once the installation's answer is known.
#include <memory>
#include <optional>
#include <string>

#include "measurement/core/core_test_support.h"
#include "measurement/data/search_ad_reporter.h"
#include "measurement/storage/persisted_config.h"
#include "platform/adservices/attribution.h"
#include "platform/utilities/app_environment.h"
#include "testing/loopback_server.h"

namespace core_testing {
namespace {

// Fixture for the search-ad reporter tests. Each test starts on a non-development machine, with a
// loopback server whose "/api/v1/" reply reports an attribution. A test can swap that reply with
// setReply before it calls configure().
class SearchAdStartTest : public CoreTest {
 protected:
  SearchAdStartTest() {
    DOZAppEnvironmentUtil::setOverrides({.isDevelopmentMachine = false});
    server_->setReply("/api/v1/", testing_support::Reply(200, R"({"attribution": true,
        "campaignId": 11, "keywordId": 22, "adId": 33})"));
  }
  // The destructor clears the environment overrides, so the development-machine setting does not
  // carry into the next test.
  ~SearchAdStartTest() override { DOZAppEnvironmentUtil::setOverrides({}); }

  // server_ is declared before attribution_, so it is started first. That order is required
  // because attribution_'s initializer reads server_->baseUrl().
  std::unique_ptr<testing_support::LoopbackServer> server_ =
      testing_support::LoopbackServer::start().value();
  // The scripted attribution sends "token" to the loopback server, which is why the first test
  // expects the recorded request body to equal "token".
  platform::adservices::ScriptedAttribution attribution_{"token", server_->baseUrl()};
};

// Collection starts off here, so the reporter is only made, and the request only sent, after the
// switch is turned on.
TEST_F(SearchAdStartTest, StartUpAsksOnceAndTheAnswerEndsIt) {
  // Collection starts off: nothing is made and nobody asked until it is switched on.
  ZOZOvuzadudi::setAnalyticsCollectionEnabled(false);
  listen();
  configure();
  auto controller = APMMeasurement::sharedInstance();
  EXPECT_EQ(controller->searchAdReporter(), nullptr);
  EXPECT_EQ(server_->requestCount(), 0u);

  ZOZOvuzadudi::setAnalyticsCollectionEnabled(true);
  // The reporter is made and asks for the attribution on queued work, so the queue must be drained
  // before the pointer and request count are checked.
  runtime_->runUntilIdle();
  ASSERT_NE(controller->searchAdReporter(), nullptr);
  EXPECT_TRUE(controller->searchAdReporter()->isSearchAdReporterEnabled());
  ASSERT_EQ(server_->requestCount(), 1u);
  EXPECT_EQ(server_->requests()[0].body, "token");
  auto persisted = APMPersistedConfig::sharedInstance();
  EXPECT_EQ(persisted->searchAdCampaignValue(), platform::Value(true));
  // The retry count is 1 after a single answered request.
  EXPECT_EQ(persisted->searchAdRetryCount(), 1);
  EXPECT_TRUE(monitor_.logged(32006));
  std::shared_ptr<APMEvent> campaign;
  for (const auto& e : events_) {
    if (e->name() == "_cmp") campaign = e;
  }
  ASSERT_NE(campaign, nullptr) << testing::PrintToString(eventNames());
  EXPECT_EQ(campaign->origin(), "auto");

  // Twenty-five hours is enough for a re-ask when the answer is still unknown, as the next test
  // shows. Here the stored answer of true stops it.
  runtime_->advance(std::chrono::hours(25));
  runtime_->runUntilIdle();
  EXPECT_EQ(server_->requestCount(), 1u) << "answered: never again";

  // Switching collection off keeps the reporter object but disables it.
  ZOZOvuzadudi::setAnalyticsCollectionEnabled(false);
  runtime_->runUntilIdle();
  EXPECT_FALSE(controller->searchAdReporter()->isSearchAdReporterEnabled());
}

// The "{}" reply carries no attribution, so the answer stays unknown. The reporter asks again once
// its interval has passed, but only while collection is on.
TEST_F(SearchAdStartTest, SwitchedOffAndOnAgainItAsksWhenItsDayHasCome) {
  server_->setReply("/api/v1/", testing_support::Reply(200, "{}"));
  configure();
  auto controller = APMMeasurement::sharedInstance();
  ASSERT_NE(controller->searchAdReporter(), nullptr);
  ASSERT_EQ(server_->requestCount(), 1u);
  ZOZOvuzadudi::setAnalyticsCollectionEnabled(false);
  runtime_->runUntilIdle();
  runtime_->advance(std::chrono::hours(25));
  runtime_->runUntilIdle();
  EXPECT_EQ(server_->requestCount(), 1u) << "collection is off";
  ZOZOvuzadudi::setAnalyticsCollectionEnabled(true);
  runtime_->runUntilIdle();
  // The second request comes when collection is switched back on, not when the 25 hours ran out
  // while collection was off.
  EXPECT_EQ(server_->requestCount(), 2u);
}

TEST_F(SearchAdStartTest, NoReporterOnceTheAnswerIsKnown) {
  // A campaign value stored before configure(), here false, counts as a known answer. So no
  // reporter is made and nothing is sent.
  APMPersistedConfig::sharedInstance()->setSearchAdCampaignValue(platform::Value(false));
  configure();
  EXPECT_EQ(APMMeasurement::sharedInstance()->searchAdReporter(), nullptr);
  EXPECT_TRUE(monitor_.logged(32002));
  EXPECT_EQ(server_->requestCount(), 0u);
}

}  // namespace
}  // namespace core_testing
