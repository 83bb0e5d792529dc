// Consent state written and read from many threads at once on the threaded runtime: every write
// lands, reads see the writes their thread made before them, and nothing races.
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "measurement/data/consent_settings_util.h"
#include "platform/dispatch/test_support.h"

namespace {

using Util = APMConsentSettingsUtil;

class ConsentSettingsThreadsTest : public platform::dispatch::ThreadedRuntimeFixture {
 protected:
  void SetUp() override { Util::resetForTesting(); }
  void TearDown() override { Util::resetForTesting(); }
};

TEST_F(ConsentSettingsThreadsTest, ConcurrentWritersAndReaders) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string type(kAPMConsentTypes[t % 4]);
      for (int i = 0; i < kRounds; ++i) {
        const char* value = (i % 2 == 0) ? "granted" : "denied";
        Util::updateSettings(Util::Settings{{type + std::to_string(t), value}}, 10 + t);
        // A read after a write on the same thread sees that write.
        std::optional<Util::Settings> settings = Util::consentSettings();
        ASSERT_TRUE(settings);
        EXPECT_NE(settings->count(type + std::to_string(t)), 0u);
        Util::consentSignals();
        Util::consentDiagnostics();
        Util::isAdUserDataDenied();
      }
      Util::updateSettings(Util::Settings{{type + std::to_string(t), "final"}});
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::optional<Util::Settings> settings = Util::consentSettings();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->size(), static_cast<size_t>(kThreads));
  for (const auto& [type, value] : *settings) EXPECT_EQ(value, platform::Value("final")) << type;
}

}  // namespace
