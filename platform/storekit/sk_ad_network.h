// SKAdNetwork: the system's ad-network attribution, as the measurement library uses it: an app
// registers for attribution and, within the postback windows after install, reports a conversion
// value (a fine value 0..63, a coarse value and whether to lock the window).
//
// This machine has no ad network. The real implementation here reports the postback update as
// unavailable (as a system too old for it would) and answers every call with an error in
// SKANErrorDomain, so nothing is ever reported through it. ScriptedAdNetwork
// (scripted_ad_network.h), a scripted fake for tests, takes its place while it lives: it says the
// update is available, records each call and answers as the test scripts.
//
// A completion always runs later on a dispatch queue that is not the caller's (never inline):
// callers hop to their own queue before they touch state.
#ifndef PLATFORM_STOREKIT_SK_AD_NETWORK_H_
#define PLATFORM_STOREKIT_SK_AD_NETWORK_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/error.h"

namespace platform::storekit {
// The coarse conversion values.
inline constexpr char SKAdNetworkCoarseConversionValueHigh[] = "high";
inline constexpr char SKAdNetworkCoarseConversionValueMedium[] = "medium";
inline constexpr char SKAdNetworkCoarseConversionValueLow[] = "low";

inline constexpr char SKANErrorDomain[] = "SKANErrorDomain";
// Codes of SKANErrorDomain the callers meet.
inline constexpr int64_t SKANErrorAdNetworkIdMissing = 2;
inline constexpr int64_t SKANErrorInvalidConversionValue = 4;
inline constexpr int64_t SKANErrorUnsupported = 7;
// The system has not updated a postback because an earlier one covers it; the value was taken.
inline constexpr int64_t SKANErrorNotUpdated = 10;

class SKAdNetwork {
 public:
  using Completion = std::function<void(const std::optional<platform::Error>& error)>;

  // Whether the system offers updatePostbackConversionValue (with coarse value and lock).
  static bool isPostbackConversionValueUpdateAvailable();
  static void registerAppForAdNetworkAttribution();
  // Reports the conversion value; `completion` (may be empty) runs once, later, on another queue,
  // with nullopt on success.
  static void updatePostbackConversionValue(int64_t fineValue, std::string_view coarseValue,
                                            bool lockWindow, Completion completion);

  // The implementation in force: the scripted fake's while one lives.
  class Backend {
   public:
    virtual ~Backend() = default;
    virtual bool isPostbackConversionValueUpdateAvailable() = 0;
    virtual void registerAppForAdNetworkAttribution() = 0;
    virtual void updatePostbackConversionValue(int64_t fineValue, std::string_view coarseValue,
                                               bool lockWindow, Completion completion) = 0;
  };
  // Installs `backend` (nullptr: the system's). The caller keeps it alive while installed.
  static void setBackend(Backend* backend);
};

}  // namespace platform::storekit

#endif  // PLATFORM_STOREKIT_SK_AD_NETWORK_H_
