/*
 * Tests the reporter against a loopback server that answers at the service's path and a scripted
 * attribution framework that hands out a fixed token, on a manual clock that tests advance by
 * whole or fractional days. launch() builds a reporter the way the controller does and runs the
 * worker queue until idle, so each check sees the state after the first exchange. Events and
 * monitor codes are collected through hooks set up per test. The persisted configuration is shared
 * across cases, so each table case first resets the retry count, last look-up and recorded answer.
 */
#include "measurement/data/search_ad_reporter.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/data/reporter_hooks.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "measurement/storage/persisted_config.h"
#include "platform/adservices/attribution.h"
#include "platform/dispatch/test_support.h"
#include "platform/utilities/app_environment.h"
#include "platform/utilities/gzip.h"
#include "testing/loopback_server.h"
#include "testing/temp_container.h"

namespace search_ad_test {
namespace {

using std::chrono::seconds;
using testing_support::Reply;

// One event handed to the logger hook: its name and parameters.
struct Logged {
  std::string name;
  APMParameters parameters;
};

constexpr char kPath[] = "/api/v1/";

class SearchAdReporterTest : public platform::dispatch::ManualRuntimeFixture {
 protected:
  void SetUp() override {
    // Not a development machine, so start() passes the simulator check; one test turns this on on
    // purpose.
    DOZAppEnvironmentUtil::setOverrides({.isDevelopmentMachine = false});
    // Every internal event is captured, and its origin must be "auto", as
    // logCampaignEventWithSearchAdCampaign passes it.
    APMReporterHooks::setEventLogger([this](const std::string& origin, const std::string& name,
                                            const APMParameters& parameters,
                                            std::optional<double>) {
      EXPECT_EQ(origin, "auto");
      events_.push_back({name, parameters});
    });
    server_ = testing_support::LoopbackServer::start().value();
    // The scripted framework returns "token-abc" and points the service base URL at the loopback
    // server; resetting this optional makes the framework absent.
    attribution_.emplace("token-abc", server_->baseUrl());
    config_ = APMPersistedConfig::initWithSuiteName("search-ad.test");
  }
  void TearDown() override {
    APMReporterHooks::reset();
    DOZAppEnvironmentUtil::setOverrides({});
  }

  // A reporter as the controller makes it at launch: on, started.
  std::shared_ptr<APMSearchAdReporter> launch() {
    auto reporter = APMSearchAdReporter::initWithWorkerQueue(worker_, config_);
    if (reporter) {
      reporter->setSearchAdReporterEnabled(true);
      worker_->async([reporter] { reporter->start(); });
    }
    // Runs the start task and everything it triggers, including the reply's handling, before
    // returning.
    runtime_->runUntilIdle();
    return reporter;
  }
  void advanceDays(double days) {
    // Days become milliseconds on the manual clock: 1.0 / 86400 of a day is one second.
    runtime_->advance(std::chrono::milliseconds(static_cast<int64_t>(days * 86400 * 1000)));
    runtime_->runUntilIdle();
  }

  testing_support::TempContainer container_;
  APMScopedMonitor monitor_;
  platform::dispatch::QueuePtr worker_ = platform::dispatch::makeSerialQueue("worker");
  std::unique_ptr<testing_support::LoopbackServer> server_;
  std::optional<platform::adservices::ScriptedAttribution> attribution_;
  std::shared_ptr<APMPersistedConfig> config_;
  std::vector<Logged> events_;
};

// Each case sets the stored retry count and answer, then checks whether a reporter is made and
// which single log code, if any, was recorded; ten attempts refuse with no code.
TEST_F(SearchAdReporterTest, CreationDecisionTable) {
  struct Case {
    const char* what;
    bool queue;
    bool config;
    int64_t retries;
    std::optional<platform::Value> campaign;
    bool made;
    std::optional<int64_t> code;
  };
  const Case cases[] = {
      {"no queue", false, true, 0, std::nullopt, false, 32000},
      {"no configuration", true, false, 0, std::nullopt, false, 32001},
      {"ten attempts made", true, true, 10, std::nullopt, false, std::nullopt},
      {"nine attempts made", true, true, 9, std::nullopt, true, std::nullopt},
      {"answer recorded", true, true, 0, platform::Value(false), false, 32002},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    monitor_.clear();
    config_->setSearchAdRetryCount(c.retries);
    config_->setSearchAdCampaignValue(c.campaign);
    auto reporter = APMSearchAdReporter::initWithWorkerQueue(c.queue ? worker_ : nullptr,
                                                             c.config ? config_ : nullptr);
    EXPECT_EQ(reporter != nullptr, c.made);
    if (c.code) {
      EXPECT_EQ(monitor_.codes(), std::vector<int64_t>{*c.code});
    } else {
      EXPECT_TRUE(monitor_.codes().empty());
    }
  }
}

TEST_F(SearchAdReporterTest, FirstLaunchAsksAtOnceThenEveryDay) {
  server_->setReply(kPath, Reply(200, "{}"));
  // The stored look-up stamp must equal this time after the first exchange.
  const double launchTime = runtime_->manualClock()->nowSeconds();
  auto reporter = launch();
  ASSERT_NE(reporter, nullptr);
  // A fresh configuration brings an immediate request rather than a day's wait.
  ASSERT_EQ(server_->requestCount(), 1u);
  const auto request = server_->requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, kPath);
  EXPECT_EQ(request.header("Content-Type"), "text/plain");
  EXPECT_EQ(request.header("cache-control"), "no-cache");
  EXPECT_EQ(request.body, "token-abc");
  // One attempt counted; the empty reply leaves the alarm armed for the next day.
  EXPECT_EQ(config_->searchAdRetryCount(), 1);
  EXPECT_DOUBLE_EQ(config_->lastSearchAdLookUpTimestamp(), launchTime);
  EXPECT_TRUE(reporter->searchAdReporterAlarm()->hasActiveTimer());

  // One second short of a day asks nothing; the final second brings the second request.
  advanceDays(1 - 1.0 / 86400);
  EXPECT_EQ(server_->requestCount(), 1u);
  advanceDays(1.0 / 86400);
  EXPECT_EQ(server_->requestCount(), 2u);
  EXPECT_EQ(config_->searchAdRetryCount(), 2);

  // A restart half a day later waits for the rest of the day.
  reporter.reset();
  // Half a day passes with no reporter, so the new one waits 86400 - 43200 = 43200 s.
  advanceDays(0.5);
  reporter = launch();
  EXPECT_EQ(server_->requestCount(), 2u);
  advanceDays(0.5);
  EXPECT_EQ(server_->requestCount(), 3u);
  EXPECT_TRUE(events_.empty());
  EXPECT_FALSE(config_->searchAdCampaignValue().has_value());

  // A last look-up in the future (the clock was set back two hours) counts as two hours ago.
  reporter.reset();
  // A stamp 7200 s ahead gives a delay of 86400 - 7200 = 79200 s, 22 hours, checked one second
  // either side.
  config_->setLastSearchAdLookUpTimestamp(runtime_->manualClock()->nowSeconds() + 7200);
  reporter = launch();
  advanceDays(22.0 / 24 - 1.0 / 86400);
  EXPECT_EQ(server_->requestCount(), 3u);
  advanceDays(1.0 / 86400);
  EXPECT_EQ(server_->requestCount(), 4u);
}

TEST_F(SearchAdReporterTest, PositiveAnswerLogsTheCampaignOnceAndStops) {
  struct Case {
    int64_t firstOpenMillis;
    std::optional<int64_t> clickTimestamp;  // nullopt: left out, with 32009
  };
  // First-open times in milliseconds with the expected click_timestamp: one less, or left out when
  // the first open is below 2.
  const Case cases[] = {
      {1'700'000'000'123, 1'700'000'000'122}, {2, 1}, {1, std::nullopt}, {0, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstOpenMillis);
    events_.clear();
    monitor_.clear();
    config_->setSearchAdCampaignValue(std::nullopt);
    config_->setSearchAdRetryCount(0);
    config_->setLastSearchAdLookUpTimestamp(0);
    config_->setFirstOpenTimestampMilliseconds(c.firstOpenMillis);
    // The numeric campaignId reaches the event as its decimal text, like the string keywordId; the
    // other fields are ignored.
    server_->setReply(kPath, Reply(200, R"({"attribution": true, "orgId": 40669820,
        "campaignId": 542370539, "adGroupId": 542317095, "keywordId": "87675432",
        "adId": 542317136, "conversionType": "Download", "countryOrRegion": "US"})"));
    auto reporter = launch();
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].name, "_cmp");
    const APMParameters& p = events_[0].parameters;
    EXPECT_EQ(p.at("source"), APMValue("Apple"));
    EXPECT_EQ(p.at("medium"), APMValue("search"));
    EXPECT_EQ(p.at("campaign"), APMValue("542370539"));
    EXPECT_EQ(p.at("term"), APMValue("87675432"));
    if (c.clickTimestamp) {
      EXPECT_EQ(p.at("click_timestamp"), APMValue(*c.clickTimestamp));
    } else {
      EXPECT_EQ(p.count("click_timestamp"), 0u);
      EXPECT_TRUE(monitor_.logged(32009));
    }
    EXPECT_EQ(config_->searchAdCampaignValue(), platform::Value(true));
    // A settling answer drops the alarm.
    EXPECT_EQ(reporter->searchAdReporterAlarm(), nullptr) << "stopped for good";

    // A second answer logs 32008 and no event; the next launch makes no reporter.
    reporter->logCampaignEventWithSearchAdCampaign(true, "1", "2");
    EXPECT_TRUE(monitor_.logged(32008));
    EXPECT_EQ(events_.size(), 1u);
    EXPECT_EQ(APMSearchAdReporter::initWithWorkerQueue(worker_, config_), nullptr);
  }
  // One request per case, since each settles on its first exchange.
  EXPECT_EQ(server_->requestCount(), 4u);
}

// Replies that do not settle the question are tried again the next day; a negative answer settles
// it without an event.
TEST_F(SearchAdReporterTest, ReplyTable) {
  // A negative answer with a list of as many zeros as the reader takes values, and one nested as
  // deep as it takes, inside an object: each one value or level past the limit.
  std::string manyValues = R"({"attribution": false, "campaignId": 7, "a": [0)";
  // The list alone holds maxValues zeros, so the object and its other members take the document
  // past maxValues.
  for (size_t i = 1; i < APMSearchAdReporter::kReplyLimits.maxValues; ++i) manyValues += ",0";
  manyValues += "]}";
  const int depth = APMSearchAdReporter::kReplyLimits.maxDepth;
  // maxDepth brackets inside the outer object make maxDepth + 1 levels.
  const std::string deepNesting =
      R"({"attribution": false, "a": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
  struct Case {
    const char* what;
    Reply reply;
    std::optional<int64_t> code;
    bool settled;
  };
  // Bodies past kMaxReplyBytes, sent raw or inflating past the cap after gzip, fail in the network
  // object and log 32015, not the parser's 32017; the first is kMaxReplyBytes - 1 spaces plus
  // "{}", one byte over.
  const Case cases[] = {
      {"server error", Reply(500, R"({"attribution": true, "campaignId": 1})"), 32015, false},
      {"not found", Reply(404), 32015, false},
      {"no answer", Reply::dropConnection(), 32015, false},
      {"not JSON", Reply(200, "attribution=true"), 32017, false},
      {"JSON but not an object", Reply(200, R"([{"attribution": true}])"), 32017, false},
      {"empty object", Reply(200, "{}"), std::nullopt, false},
      {"test data",
       Reply(200, R"({"attribution": true, "adId": 1234567890, "campaignId": "1234567890"})"),
       32016, false},
      {"negative answer", Reply(200, R"({"attribution": false, "campaignId": 7})"), std::nullopt,
       true},
      // What a reply may become is bounded before it is built: past the limits the reply is no
      // answer, and is asked again.
      {"more values than a reply holds", Reply(200, manyValues), 32017, false},
      {"nesting deeper than a reply holds", Reply(200, deepNesting), 32017, false},
      {"a body past the reply cap",
       Reply(200, std::string(APMSearchAdReporter::kMaxReplyBytes - 1, ' ') + "{}"), 32015, false},
      {"an error page past the reply cap",
       Reply(503, std::string(APMSearchAdReporter::kMaxReplyBytes + 1, 'e')), 32015, false},
      {"a compressed body inflating past the reply cap",
       Reply(200,
             doz_dataByGzippingData(std::string(APMSearchAdReporter::kMaxReplyBytes, ' ') + "{}")
                 .value())
           .header("Content-Encoding", "gzip"),
       32015, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    monitor_.clear();
    config_->setSearchAdCampaignValue(std::nullopt);
    config_->setSearchAdRetryCount(0);
    config_->setLastSearchAdLookUpTimestamp(0);
    // Requests are counted relative to this, since the server and its count persist across cases.
    size_t before = server_->requestCount();
    server_->setReply(kPath, c.reply);
    auto reporter = launch();
    ASSERT_EQ(server_->requestCount(), before + 1);
    if (c.code) {
      auto record = monitor_.find(*c.code);
      ASSERT_NE(record, nullptr);
      // Test data logs at level 7, every other failure here at level 1.
      EXPECT_EQ(record->level, *c.code == 32016 ? 7 : 1);
    }
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(config_->searchAdCampaignValue().has_value(), c.settled);
    if (c.settled) {
      EXPECT_EQ(config_->searchAdCampaignValue(), platform::Value(false));
      EXPECT_EQ(reporter->searchAdReporterAlarm(), nullptr);
    } else {
      ASSERT_NE(reporter->searchAdReporterAlarm(), nullptr);
      EXPECT_TRUE(reporter->searchAdReporterAlarm()->hasActiveTimer());
      // Each unsettled case must see exactly one more request a day later.
      advanceDays(1);
      EXPECT_EQ(server_->requestCount(), before + 2) << "asked again a day later";
    }
  }
}

// Test-data replies never settle, so each day asks again until the count reaches 10.
TEST_F(SearchAdReporterTest, TestDataKeepsRetryingUntilTheLimit) {
  server_->setReply(kPath, Reply(200, R"({"adId": "1234567890", "campaignId": 1234567890})"));
  auto reporter = launch();
  // Fourteen days pass, four more than the limit, yet requests stop at 10 and 32007 is logged.
  for (int day = 1; day < 15; ++day) advanceDays(1);
  EXPECT_EQ(server_->requestCount(), 10u);
  EXPECT_EQ(config_->searchAdRetryCount(), 10);
  EXPECT_TRUE(monitor_.logged(32007));
  EXPECT_EQ(reporter->searchAdReporterAlarm(), nullptr);
  EXPECT_EQ(APMSearchAdReporter::initWithWorkerQueue(worker_, config_), nullptr);
  EXPECT_TRUE(events_.empty());
}

TEST_F(SearchAdReporterTest, IdleWithoutTheFrameworkOnTheSimulatorOrWhenSwitchedOff) {
  // Without the framework, start() logs 32014 and arms nothing, though the alarm object exists.
  attribution_.reset();
  auto reporter = launch();
  EXPECT_TRUE(monitor_.logged(32014));
  EXPECT_FALSE(reporter->searchAdReporterAlarm()->hasActiveTimer());

  attribution_.emplace("token-abc", server_->baseUrl());
  // A development machine takes the 32019 path.
  DOZAppEnvironmentUtil::setOverrides({.isDevelopmentMachine = true});
  reporter = launch();
  EXPECT_TRUE(monitor_.logged(32019));
  EXPECT_FALSE(reporter->searchAdReporterAlarm()->hasActiveTimer());
  DOZAppEnvironmentUtil::setOverrides({.isDevelopmentMachine = false});

  // Switched off: the alarm is cancelled, and armed again once switched on.
  server_->setReply(kPath, Reply(200, "{}"));
  // Started while disabled, scheduling cancels the timer; enabling and scheduling again asks at
  // once.
  reporter = APMSearchAdReporter::initWithWorkerQueue(worker_, config_);
  reporter->setSearchAdReporterEnabled(false);
  reporter->start();
  runtime_->runUntilIdle();
  EXPECT_FALSE(reporter->searchAdReporterAlarm()->hasActiveTimer());
  reporter->setSearchAdReporterEnabled(true);
  reporter->scheduleSearchAdReport();
  runtime_->runUntilIdle();
  EXPECT_EQ(server_->requestCount(), 1u);

  // Switched off while armed: the alarm's run asks nobody.
  reporter->setSearchAdReporterEnabled(false);
  // Disabling cancels the armed timer right away.
  reporter->scheduleSearchAdReport();
  EXPECT_FALSE(reporter->searchAdReporterAlarm()->hasActiveTimer());
  reporter->setSearchAdReporterEnabled(true);
  // Armed and then disabled before it fires: the run finds the reporter off, asks nobody and
  // counts no attempt, so the count stays 1.
  reporter->scheduleSearchAdReport();
  reporter->setSearchAdReporterEnabled(false);
  advanceDays(1);
  EXPECT_EQ(server_->requestCount(), 1u);
  EXPECT_EQ(config_->searchAdRetryCount(), 1);
  reporter->setSearchAdReporterEnabled(true);
  // The last look-up is now over a day old, so starting again asks at once.
  reporter->start();
  runtime_->runUntilIdle();
  EXPECT_EQ(server_->requestCount(), 2u) << "a day has passed: at once";

  // A token the framework cannot give is logged, counted as an attempt and tried again later.
  attribution_->setError(platform::Error(platform::adservices::AAAttributionErrorDomain,
                                         platform::adservices::AAAttributionErrorCodeNetworkError));
  // The token error is logged with 32018, counts an attempt (retry count 3) and rearms without
  // sending a request; three token requests in all.
  advanceDays(1);
  EXPECT_TRUE(monitor_.logged(32018));
  EXPECT_EQ(server_->requestCount(), 2u);
  EXPECT_EQ(config_->searchAdRetryCount(), 3);
  EXPECT_TRUE(reporter->searchAdReporterAlarm()->hasActiveTimer());
  EXPECT_EQ(attribution_->tokenRequestCount(), 3);
}

}  // namespace
}  // namespace search_ad_test
