// Consent calls from several threads at once: each call's priority check, merge and persisted copy
// happen together, so the strongest source always wins and the suite holds exactly what the consent
// store holds.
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

}  // namespace
}  // namespace core_testing
