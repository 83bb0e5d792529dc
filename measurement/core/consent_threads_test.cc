// Consent calls from several threads at once: each call's priority check, merge and persisted copy
// happen together, so the strongest source always wins and the suite holds exactly what the consent
// store holds.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/barrier.h"
#include "measurement/core/core_test_support.h"

namespace core_testing {
namespace {

using Dictionary = platform::Value::Dictionary;

class ConsentThreadsTest : public CoreFixture<platform::dispatch::ThreadedRuntimeFixture> {
 protected:
  platform::Value suite(const char* key) {
    return APMUserDefaults(std::string(APMAnalytics::kSuiteName)).objectForKey(key);
  }
};

TEST_F(ConsentThreadsTest, ConcurrentCallsLeaveTheStrongestSourceAndAMatchingPersistedLayer) {
  struct Caller {
    const char* key;
    const char* type;
    int64_t source;
  };
  // Internal calls (30) race one TCF call (5); the TCF call must win whatever the interleaving.
  // (No "ad_personalization": its switch would wait in the gate of a library never started.)
  const std::vector<Caller> callers = {
      {"consent_settings", "ad_storage", 30},
      {"consent_settings", "ad_user_data", 30},
      {"consent_settings_tcf", "analytics_storage", 5},
      {"consent_settings", "ad_storage", 30},
  };
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    APMAnalytics::clearConsent();
    absl::Barrier* start = new absl::Barrier(static_cast<int>(callers.size()));
    std::vector<std::thread> threads;
    for (const Caller& caller : callers) {
      threads.emplace_back([&caller, start, round] {
        const std::string value = round % 2 == 0 ? "denied" : "granted";
        if (start->Block()) delete start;
        APMAnalytics::setConsent({{caller.type, platform::Value(value)}}, caller.key);
      });
    }
    for (auto& thread : threads) thread.join();

    ASSERT_EQ(APMConsentSettingsUtil::consentSource(), kAPMConsentSourceTCF) << round;
    // The last layer written is the TCF one (nothing weaker gets through after it), and it holds
    // the merged settings of the store.
    EXPECT_EQ(suite("consent_source"), platform::Value(kAPMConsentSourceTCF)) << round;
    const Dictionary merged = APMConsentSettingsUtil::consentSettings().value_or(Dictionary{});
    EXPECT_EQ(suite("consent_settings_tcf"), platform::Value(merged)) << round;
    EXPECT_EQ(merged.count("analytics_storage"), 1u) << round;
  }
}

// Start reloads the stored consent while the app's banner answers from another thread. Stored:
// "granted"; the banner's "denied" races the start. Whatever the interleaving, the live value is
// the one the suite holds once both are done: start never puts the older stored layer back over
// the answer.
TEST_F(ConsentThreadsTest, StartNeverPutsTheOlderStoredConsentOverADenial) {
  // The window is a few instructions wide: before the fix about one round in two hundred lost.
  constexpr int kRounds = 1000;
  const Dictionary granted = {{"ad_storage", platform::Value("granted")}};
  const Dictionary denied = {{"ad_storage", platform::Value("denied")}};
  // The controller is started once, before the rounds: its first start-up works on the stored
  // data (a first open) on its own queues, and the rounds start only the entry object again.
  APMAnalytics::startWithAppID("1:1:ios:consent", "fa", {});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(APMMeasurement::hasSharedInstance() &&
           APMMeasurement::sharedInstance()->didInitializeComponents())) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the controller did not start";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::shared_ptr<APMMeasurement> controller = APMMeasurement::sharedInstance();
  for (int round = 0; round < kRounds; ++round) {
    // The previous start has run its course on the library's queues; the entry object and the
    // consent store are then as never used.
    for (int drain = 0; drain < 2; ++drain) {
      controller->scheduler().dispatchSyncOnWorkerQueueBlockID("APMMeasurement:test", [] {});
      APMAnalytics::queue()->sync([] {});
    }
    APMAnalytics::resetForTesting();
    APMConsentSettingsUtil::resetForTesting();
    APMAnalytics::clearConsent();
    APMUserDefaults stored{std::string(APMAnalytics::kSuiteName)};
    stored.setObject(platform::Value(granted), "consent_settings");
    stored.setObject(platform::Value(kAPMConsentSourceInternalAPI), "consent_source");
    absl::Barrier* start = new absl::Barrier(2);
    std::thread banner([start, &denied] {
      if (start->Block()) delete start;
      APMAnalytics::setConsent(denied);
    });
    if (start->Block()) delete start;
    APMAnalytics::startWithAppID("1:1:ios:consent", "fa", {});
    banner.join();
    ASSERT_EQ(suite("consent_settings"), platform::Value(denied)) << round;
    ASSERT_TRUE(APMConsentSettingsUtil::isAdStorageDenied())
        << "round " << round << ": the live value is granted while storage holds denied";
  }
}

}  // namespace
}  // namespace core_testing
