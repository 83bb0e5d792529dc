// APMSearchAdReporter finds out, once per installation, whether the app was installed from a
// search advertisement: it asks the platform's attribution framework for a token, posts the token
// to the platform's ad-attribution service, and when the answer says so logs the campaign event
// "_cmp" (source "Apple", medium "search"). It asks once a day, at most 10 times in the life of
// the installation, and never again once an answer was recorded. All of that state lives in the
// persisted configuration, so it survives restarts.
//
// The controller makes it on its worker queue, switches it on and starts it. Everything runs on
// the worker queue: the alarm fires there and the service's reply is handed there before it is
// looked at. The recorded answer is also guarded by the reporter's own lock.
#ifndef MEASUREMENT_DATA_SEARCH_AD_REPORTER_H_
#define MEASUREMENT_DATA_SEARCH_AD_REPORTER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "measurement/foundation/alarm.h"
#include "measurement/storage/persisted_config.h"
#include "platform/dispatch/queue.h"
#include "platform/foundation/json.h"
#include "platform/utilities/network.h"

class APMSearchAdReporter : public std::enable_shared_from_this<APMSearchAdReporter> {
 public:
  static constexpr int64_t kMaxRetries = 10;
  static constexpr double kReportIntervalSeconds = 86400;
  static constexpr double kRequestTimeoutSeconds = 10;
  // What a reply may be: one flat object of a few named values. The network object refuses a
  // longer body as it arrives; the reader refuses more values or deeper nesting as it meets them.
  static constexpr size_t kMaxReplyBytes = size_t{1} << 16;
  static constexpr platform::JSONLimits kReplyLimits{.maxDepth = 8, .maxValues = 256};
  // The service's answer when it has only test data.
  static constexpr char kTestDataID[] = "1234567890";

  // nullptr without a queue or a configuration (logged), after 10 attempts, or once an answer was
  // recorded (logged).
  static std::shared_ptr<APMSearchAdReporter> initWithWorkerQueue(
      platform::dispatch::QueuePtr workerQueue,
      std::shared_ptr<APMPersistedConfig> persistedConfig);
  ~APMSearchAdReporter();

  // On the worker queue.
  void start();
  void scheduleSearchAdReport();
  void maybeLogIAdCampaignEvent();
  void fetchAttributionDetails();
  void requestAttributionPayloadWithToken(const std::string& token);
  void logCampaignEventWithSearchAdCampaign(bool searchAdCampaign, const std::string& campaign,
                                            const std::string& term);
  // Stops for good: the alarm is cancelled and dropped.
  void cancelScheduling();
  // Whether the attribution framework is there.
  static bool adClientInstance();

  // What the service's reply body says. nullopt when it is no JSON object (with the reason); an
  // empty object, test data and an answer are told apart.
  struct Reply {
    enum class Kind { kEmpty, kTestData, kAnswer };
    Kind kind = Kind::kEmpty;
    bool attribution = false;
    std::string campaign;  // "campaignId" in its string form
    std::string term;      // "keywordId" in its string form
  };
  static std::optional<Reply> replyFromData(const std::string& data, std::string* reason);

  bool isSearchAdReporterEnabled() const { return enabled_.load(); }
  void setSearchAdReporterEnabled(bool enabled) { enabled_.store(enabled); }

  // The alarm (nullptr once scheduling was cancelled), for tests.
  std::shared_ptr<APMAlarm> searchAdReporterAlarm() const { return searchAdReporterAlarm_; }

 private:
  APMSearchAdReporter(platform::dispatch::QueuePtr workerQueue,
                      std::shared_ptr<APMPersistedConfig> persistedConfig);
  void handleAttributionResponse(const std::optional<VUZHTTPResponse>& response,
                                 const std::string& data, const absl::Status& error);

  platform::dispatch::QueuePtr workerQueue_;
  // Touched on the worker queue only.
  std::shared_ptr<APMAlarm> searchAdReporterAlarm_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::atomic<bool> enabled_{false};
  std::shared_ptr<VUZAvavodu> network_;
  // Guards reading and recording the campaign answer.
  absl::Mutex campaignMu_;
};

#endif  // MEASUREMENT_DATA_SEARCH_AD_REPORTER_H_
