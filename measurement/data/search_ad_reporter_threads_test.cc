// The search-ad exchange on real threads: the alarm fires on the worker queue, the request runs on
// the network object's thread, and the reply comes back to the worker queue.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "absl/synchronization/mutex.h"
#include "gtest/gtest.h"
#include "measurement/data/reporter_hooks.h"
#include "measurement/data/search_ad_reporter.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "measurement/storage/persisted_config.h"
#include "platform/adservices/attribution.h"
#include "platform/dispatch/test_support.h"
#include "platform/utilities/app_environment.h"
#include "testing/loopback_server.h"
#include "testing/temp_container.h"

namespace search_ad_threads_test {
namespace {

// On real threads, waiting relies on a mutex-guarded count of _cmp events rather than a manual
// clock.
class SearchAdReporterThreadsTest : public platform::dispatch::ThreadedRuntimeFixture {
 protected:
  void SetUp() override {
    DOZAppEnvironmentUtil::setOverrides({.isDevelopmentMachine = false});
    APMReporterHooks::setEventLogger([this](const std::string&, const std::string& name,
                                            const APMParameters&, std::optional<double>) {
      absl::MutexLock lock(&mu_);
      // Only campaign events are counted; the logger may run on another thread than the test,
      // hence the lock.
      if (name == "_cmp") ++campaigns_;
    });
  }
  void TearDown() override {
    APMReporterHooks::reset();
    DOZAppEnvironmentUtil::setOverrides({});
  }

  testing_support::TempContainer container_;
  APMScopedMonitor monitor_;
  absl::Mutex mu_;
  int campaigns_ ABSL_GUARDED_BY(mu_) = 0;
};

TEST_F(SearchAdReporterThreadsTest, TheAnswerComesBackToTheWorkerQueueAndIsRecordedOnce) {
  auto server = testing_support::LoopbackServer::start().value();
  server->setReply("/api/v1/", testing_support::Reply(200, R"({"attribution": true,
      "campaignId": 5, "keywordId": 6, "adId": 7})"));
  platform::adservices::ScriptedAttribution attribution("token", server->baseUrl());
  auto config = APMPersistedConfig::initWithSuiteName("search-ad.threads");
  auto worker = platform::dispatch::makeSerialQueue("worker");
  std::shared_ptr<APMSearchAdReporter> reporter =
      APMSearchAdReporter::initWithWorkerQueue(worker, config);
  ASSERT_NE(reporter, nullptr);
  // Enabling and starting run on the worker queue, where the reporter's work belongs.
  worker->async([reporter] {
    reporter->setSearchAdReporterEnabled(true);
    reporter->start();
  });
  absl::MutexLock lock(&mu_);
  auto answered = [this]() ABSL_SHARED_LOCKS_REQUIRED(mu_) { return campaigns_ > 0; };
  // Waits for the first _cmp event, failing after the test hang limit instead of blocking forever.
  ASSERT_TRUE(mu_.AwaitWithTimeout(absl::Condition(&answered),
                                   absl::FromChrono(platform::dispatch::kTestHangLimit)));
  EXPECT_EQ(campaigns_, 1);
  // Asking the worker queue for the reporter's state orders this read after the reply's work.
  std::shared_ptr<APMAlarm> alarm;
  // mu_ is released around the sync call, so a worker task that logs an event and takes mu_ cannot
  // stall against this thread.
  mu_.Unlock();
  worker->sync([&] { alarm = reporter->searchAdReporterAlarm(); });
  mu_.Lock();
  EXPECT_EQ(alarm, nullptr) << "stopped for good";
  EXPECT_EQ(config->searchAdCampaignValue(), platform::Value(true));
  EXPECT_EQ(server->requestCount(), 1u);
  // The last reference is dropped on the worker queue, so the destructor's cancelScheduling() runs
  // where the alarm is touched.
  worker->sync([&] { reporter.reset(); });
}

}  // namespace
}  // namespace search_ad_threads_test
