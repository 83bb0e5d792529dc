// A scripted fake of the system's ad network (SKAdNetwork), for tests: this machine has none.
//
// While a ScriptedAdNetwork lives it is what SKAdNetwork calls reach: the postback update is
// available (setAvailable() changes that), registrations are counted and each update is recorded.
// Updates are answered at once with the scripted outcome (success unless setNextErrors() or
// setError() says otherwise); the reply runs on a serial dispatch queue of its own, so under the
// threaded runtime it arrives on another thread, and under the manual runtime when the test drains
// the queues. With setAutomaticReply(false) updates wait until the test answers them.
//
// Make and drop it on the test's thread, with the test's runtime installed.
#ifndef PLATFORM_STOREKIT_SCRIPTED_AD_NETWORK_H_
#define PLATFORM_STOREKIT_SCRIPTED_AD_NETWORK_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/queue.h"
#include "platform/storekit/sk_ad_network.h"

namespace platform::storekit {
class ScriptedAdNetwork : public SKAdNetwork::Backend {
 public:
  struct Update {
    int64_t fineValue = 0;
    std::string coarseValue;
    bool lockWindow = false;
  };

  ScriptedAdNetwork();
  ~ScriptedAdNetwork() override;
  ScriptedAdNetwork(const ScriptedAdNetwork&) = delete;
  ScriptedAdNetwork& operator=(const ScriptedAdNetwork&) = delete;

  void setAvailable(bool available);
  // The outcome of every later update (nullopt: success).
  void setError(std::optional<platform::Error> error);
  // Outcomes for the next updates, one each, before the standing one of setError().
  void setNextErrors(std::vector<std::optional<platform::Error>> errors);
  // Whether updates are answered at once (the default) or wait for answer().
  void setAutomaticReply(bool automatic);

  size_t registrationCount() const;
  std::vector<Update> updates() const;
  // Updates not answered yet.
  size_t pendingCount() const;
  // Answers the oldest waiting update.
  void answer(std::optional<platform::Error> error);

  bool isPostbackConversionValueUpdateAvailable() override;
  void registerAppForAdNetworkAttribution() override;
  void updatePostbackConversionValue(int64_t fineValue, std::string_view coarseValue,
                                     bool lockWindow, SKAdNetwork::Completion completion) override;

 private:
  void reply(SKAdNetwork::Completion completion, std::optional<platform::Error> error);

  const platform::dispatch::QueuePtr queue_;
  mutable absl::Mutex mu_;
  bool available_ ABSL_GUARDED_BY(mu_) = true;
  bool automatic_ ABSL_GUARDED_BY(mu_) = true;
  std::optional<platform::Error> error_ ABSL_GUARDED_BY(mu_);
  std::deque<std::optional<platform::Error>> nextErrors_ ABSL_GUARDED_BY(mu_);
  size_t registrations_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<Update> updates_ ABSL_GUARDED_BY(mu_);
  std::deque<SKAdNetwork::Completion> waiting_ ABSL_GUARDED_BY(mu_);
};

}  // namespace platform::storekit

#endif  // PLATFORM_STOREKIT_SCRIPTED_AD_NETWORK_H_
