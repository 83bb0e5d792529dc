// Conditional user properties on the threaded runtime: a query from another thread waits for the
// worker queue, and a query that gives up is never written into after it returned.
#include <atomic>
#include <memory>
#include <thread>

#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"
#include "measurement/data/conditional_user_property_controller.h"
#include "measurement/foundation/testing/scoped_monitor.h"
#include "platform/dispatch/test_support.h"
#include "testing/temp_container.h"

namespace {

// Opens the named database in the fixture's container and installs a host whose event writes do
// nothing, so these tests look only at what is stored and queried.
class ConditionalUserPropertyThreadsTest : public platform::dispatch::ThreadedRuntimeFixture {
 protected:
  ConditionalUserPropertyThreadsTest() {
    platform::Error error;
    database_ = APMDatabase::initWithDatabaseName(APMDatabase::kDatabaseName, nullptr, &error);
    EXPECT_TRUE(database_) << error.description();
    APMConditionalUserPropertyHost host;
    host.database = database_;
    host.scheduler = scheduler_;
    host.writeEvent = [](std::shared_ptr<APMEvent>) {};
    host.writeFilteredEvent = [](std::shared_ptr<APMEvent>) {};
    controller_->setHost(host);
  }
  // Removes the host so that the controller lets go of this fixture's database and scheduler when
  // the test ends.
  ~ConditionalUserPropertyThreadsTest() override { controller_->setHost(std::nullopt); }

  testing_support::TempContainer container_;
  APMScopedMonitor monitor_;
  std::shared_ptr<APMDatabase> database_;
  std::shared_ptr<APMScheduler> scheduler_ = std::make_shared<APMScheduler>("test.worker");
  std::shared_ptr<APMConditionalUserPropertyController> controller_ =
      std::make_shared<APMConditionalUserPropertyController>();
};

TEST_F(ConditionalUserPropertyThreadsTest, QueriesFromOtherThreadsSeeWhatWasSet) {
  APMConditionalUserProperty property;
  property.setOrigin("app");
  property.setValue(APMValue("gold"));
  property.setTriggerEventName("level_up");
  property.setTriggerTimeout(60);
  property.setTimeToLive(60);
  std::vector<std::thread> threads;
  // Counted atomically because the four threads report at the same time.
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread queries only its own name, right after its own set. The worker queue runs work
      // in the order it was scheduled, so the query's read comes after that set and finds exactly
      // one row.
      controller_->setConditionalUserProperty(&property, "tier" + std::to_string(t));
      auto result =
          controller_->conditionalUserPropertiesWithNamePrefix("tier" + std::to_string(t), "");
      if (result && result->size() == 1) ++found;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(found.load(), 4);
}

TEST_F(ConditionalUserPropertyThreadsTest, AQueryThatGaveUpIsNotWrittenIntoLater) {
  absl::Notification release;
  absl::Notification blocked;
  // Occupies the worker queue. `blocked` makes sure this block is already running before the query
  // is made, so the query's block has to wait behind it.
  scheduler_->scheduleOnWorkerQueueBlockID("test:1", [&] {
    blocked.Notify();
    release.WaitForNotification();
  });
  blocked.WaitForNotification();
  // With 0.05 seconds, the query gives up and returns nullopt while its block is still queued.
  controller_->setQueryTimeout(0.05);
  EXPECT_FALSE(controller_->conditionalUserPropertiesWithNamePrefix("", ""));
  // The query's block now runs after its caller returned; it must touch nothing of that frame.
  release.Notify();
  absl::Notification drained;
  // Queued after the abandoned query's block, so once this runs, that block has run too, after its
  // caller's frame had returned.
  scheduler_->scheduleOnWorkerQueueBlockID("test:2", [&] { drained.Notify(); });
  drained.WaitForNotification();
  // Back at 30 seconds, a query on the free queue answers again.
  controller_->setQueryTimeout(APMConditionalUserPropertyController::kQueryTimeoutSeconds);
  EXPECT_TRUE(controller_->conditionalUserPropertiesWithNamePrefix("", ""));
}

}  // namespace
