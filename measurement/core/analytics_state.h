// The entry object's process-wide state, shared by the files that implement its parts (the event
// road, user properties, consent and reset). Not for use outside the entry object.
//
// Invariants of the hand-off from the caller to the worker:
// - The wake rule: a post made on the app's thread never waits for what that thread does next.
//   The gate, open and idle, runs its hand-off on the caller's thread (OperationQueue::addHandOff)
//   and its post to the serial queue wakes a pool thread at once, whatever thread or queue the app
//   called from: the runtime lets a post go without a wake only at the last step of the innermost
//   queue's last item, inside a dispatch::ItemEndHandOff (platform/dispatch/thread_pool.h). An
//   event logged from a background queue whose block then computes or sleeps for 3 s is stored
//   within 0.5 s, in its queue's order
//   (EntryThreadsTest.EventsFromABusyCallerAreStoredWhileItsBlockGoesOn, red when any queue's last
//   item may hand off without a wake).
// - The entry queue's block that hands the event to the worker does so as its last step, inside
//   an ItemEndHandOff (APMAnalytics' event road), so the worker's turn waits the moment it takes
//   this thread to return rather than a wake of another: a cost, not a rule (bench/pipeline_bench,
//   processor time an event against the floor). No block that goes on after its post may take one.
// - Order: every hand-off goes through the same FIFOs (the gate, then the serial queue, then the
//   worker), so events of one caller arrive once each, in the order logged
//   (EntryThreadsTest.ConcurrentEventsArriveOnceInTimestampOrder).
// - Every block handed to the serial queue is counted (handedOver), so a round of
//   APMAnalytics::finishQueuedWork that sees the count unchanged has met everything handed over
//   before it, to any depth of listeners logging
//   (Chains/FinishingQueuedWorkTest.EveryEventOfTheChainIsStoredWhenItReturns/ListenersLogFiveDeep;
//   StartupThreadsTest.FinishingQueuedWorkWritesWhatListenersLog).
#ifndef MEASUREMENT_CORE_ANALYTICS_STATE_H_
#define MEASUREMENT_CORE_ANALYTICS_STATE_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "measurement/core/analytics.h"
#include "measurement/foundation/user_defaults.h"
#include "platform/dispatch/once.h"
#include "platform/dispatch/operation_queue.h"
#include "platform/dispatch/queue.h"

// Keys of the entry object's suite.
inline constexpr char kResetRetryCountKey[] = "reset_retry_count";
inline constexpr char kNeedFirstOpenAfterResetKey[] = "need_first_open_after_reset";
inline constexpr char kAppInstanceIDAfterResetKey[] = "app_instance_id_after_reset";
inline constexpr char kDeferredConsentResetKey[] = "deferred_consent_reset";
inline constexpr char kConsentSourceKey[] = "consent_source";
inline constexpr char kConsentSettingsKey[] = "consent_settings";
inline constexpr char kConsentSettings3PKey[] = "consent_settings_3p";
inline constexpr char kConsentSettingsTCFKey[] = "consent_settings_tcf";
inline constexpr char kConsentSettingsOnStartKey[] = "consent_settings_on_start";

struct APMAnalytics::State {
  State()
      : suite(std::make_shared<APMUserDefaults>(std::string(kSuiteName))),
        operationQueue(
            std::make_unique<platform::dispatch::OperationQueue>(std::string(kOperationQueueName))),
        serialQueue(platform::dispatch::makeSerialQueue(std::string(kSerialQueueLabel))),
        timestampQueue(platform::dispatch::makeSerialQueue(std::string(kTimestampQueueLabel))),
        loadTimestamp(platform::dispatch::runtimeClock()->nowSeconds()) {
    operationQueue->setMaxConcurrentOperationCount(1);
    operationQueue->setSuspended(true);
  }

  // Work for the serial queue goes through these two, which count it: through the gate (the
  // operation queue, which keeps it until start and hands it on in order) or straight to the queue.
  void handOverThroughGate(platform::dispatch::Work block) {
    handedOver.fetch_add(1);
    operationQueue->addHandOff([queue = serialQueue, block = std::move(block)]() mutable {
      queue->async(std::move(block));
    });
  }
  void handOverToSerialQueue(platform::dispatch::Work block) {
    handedOver.fetch_add(1);
    serialQueue->async(std::move(block));
  }

  const std::shared_ptr<APMUserDefaults> suite;
  const std::unique_ptr<platform::dispatch::OperationQueue> operationQueue;
  const platform::dispatch::QueuePtr serialQueue;
  // Blocks handed to the serial queue so far, the finishing's own markers aside: a round of
  // finishing that sees it unchanged has met everything handed over before it, and everything
  // that work handed on (APMAnalytics::finishQueuedWork).
  std::atomic<uint64_t> handedOver{0};
  const platform::dispatch::QueuePtr timestampQueue;
  platform::dispatch::OnceFlag startOnce;
  platform::dispatch::OnceFlag appDelegateProxyOnce;

  absl::Mutex loadMu;
  double loadTimestamp ABSL_GUARDED_BY(loadMu);

  // Written only by the start block; read on any thread.
  std::atomic<bool> deactivated{false};
  // Written and read on the serial queue; atomic so that tests may read it elsewhere.
  std::atomic<bool> enabled{false};

  absl::Mutex mu;
  APMLogEventInterceptor interceptor ABSL_GUARDED_BY(mu);
  platform::Value::Dictionary consentSettings3P ABSL_GUARDED_BY(mu);
  platform::Value::Dictionary consentSettingsTCF ABSL_GUARDED_BY(mu);
  std::vector<platform::ObserverToken> configurationObservers ABSL_GUARDED_BY(mu);

  // Held across one consent call's read, merge and persist, so that calls from several threads
  // apply one after the other (the consent store's own queue orders single reads and writes only).
  absl::Mutex consentMu;

  // The listener table: made on first use, touched only on the serial queue.
  std::optional<std::map<APMLogEventListenerToken, APMLogEventListener>> listeners;
  std::atomic<APMLogEventListenerToken> nextListenerToken{1};
};

#endif  // MEASUREMENT_CORE_ANALYTICS_STATE_H_
