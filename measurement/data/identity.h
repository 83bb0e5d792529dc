// APMIdentity: who this app installation is for the measurement library. It keeps the app instance
// ID (the pseudonymous ID sent with every upload), the advertising ID and its hash, the vendor ID,
// the tracking status, the app's bundle ID and version fields, the app ID given at start, the
// host's installation ID, a session stitching token and the diversion key. What must survive a
// restart lives in the persisted configuration. It obeys consent: while analytics storage is denied
// it hands out no app instance ID and no vendor ID; while ad storage is denied it neither reads nor
// stores the advertising ID.
//
// The entry object records the app ID and installation ID here; the controller reads the app
// instance ID, the stitching token and the diversion key. Every member may be used from any thread:
// all mutable state is guarded by one lock (the reads are synchronous, as are the refreshes, which
// run before the read that asked for them).
//
// APMDefaultIdentitySupport reaches the advertising ID and tracking status through an optional
// platform object (APMIdentitySupport), which a host installs; without one the identity works with
// status 6 and no advertising ID. APMIdentifiers is the small shared facade over the identity.
#ifndef MEASUREMENT_DATA_IDENTITY_H_
#define MEASUREMENT_DATA_IDENTITY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

class APMPersistedConfig;  // measurement/storage/persisted_config.h

// What the platform can tell about advertising: the tracking authorisation status and the
// advertising ID. A host with those frameworks implements it and installs it on
// APMDefaultIdentitySupport.
class APMIdentitySupport {
 public:
  virtual ~APMIdentitySupport() = default;
  // Whether the tracking status can be asked at all.
  virtual bool hasAppDataConsentStatus() = 0;
  // 0 not determined, 1 restricted, 2 denied, 3 authorised; -1 when unknown.
  virtual int64_t appDataConsentStatus() = 0;
  // Whether an advertising-ID manager exists.
  virtual bool hasLimitedAdTracking() = 0;
  virtual bool limitedAdTracking() = 0;
  // The advertising ID as a UUID string, or nullopt.
  virtual std::optional<std::string> resettableDeviceID() = 0;
  // The vendor ID as a UUID string, where the platform has one (this platform has none of its own).
  virtual std::optional<std::string> identifierForVendor() { return std::nullopt; }
};

class APMDefaultIdentitySupport {
 public:
  static std::shared_ptr<APMDefaultIdentitySupport> sharedInstance();
  // Installs the platform object (nullptr removes it) and replaces the shared instance, which logs
  // what it found (44000 to 44003).
  static void setPlatformIdentitySupport(std::shared_ptr<APMIdentitySupport> platform);
  static bool iOS14OrAbove() { return true; }

  explicit APMDefaultIdentitySupport(std::shared_ptr<APMIdentitySupport> platform);

  bool hasAppDataConsentStatus() const;
  int64_t appDataConsentStatus() const;  // -1 without a platform object
  bool hasLimitedAdTracking() const;
  // YES when the advertising ID is absent or all zeros.
  bool limitedAdTracking() const;
  std::optional<std::string> resettableDeviceID() const;
  std::optional<std::string> identifierForVendor() const;

 private:
  const std::shared_ptr<APMIdentitySupport> platform_;
};

class APMIdentity {
 public:
  static constexpr std::string_view kZeroDeviceID = "00000000-0000-0000-0000-000000000000";

  // The process-wide identity over the shared persisted configuration; nullptr (20003) when it
  // cannot be made.
  static std::shared_ptr<APMIdentity> sharedInstance();
  // A fresh shared identity for the next sharedInstance() call (tests).
  static void resetSharedInstanceForTesting();
  // Nullptr (20004) without a persisted configuration.
  static std::shared_ptr<APMIdentity> initWithPersistedConfig(
      std::shared_ptr<APMPersistedConfig> persistedConfig);

  // The library version without its last three digits (120500).
  static int64_t rudAvidereruziLibraryVersion();
  // "1.2b.3" -> 1, 2, 3 (non-digits dropped, 20002); empty fields are skipped.
  static std::vector<int64_t> numericFieldsFromAppVersionNumeric(std::string_view version);
  // A fresh 32-character ID.
  static std::string randomAppInstanceID();

  // Nullopt while analytics storage is denied; refreshes first.
  std::optional<std::string> appInstanceID();
  void setAppInstanceID(std::string appInstanceID);
  // Nullopt while ad storage is denied; refreshes first.
  std::optional<std::string> hashedResettableDeviceID();
  std::optional<std::string> resettableDeviceID();
  bool limitedAdTracking();
  bool hasLimitedAdTracking() const;
  int64_t appleConsentStatus();
  // Nullopt when an advertising ID is held, when the property-list switch is off or while
  // analytics storage is denied; else the vendor ID (cached once read).
  std::optional<std::string> identifierForVendor();
  bool iOS14OrAbove() const { return true; }

  // The app ID given at start by the host framework; "" until then. Only the first non-empty one
  // counts (an empty one is refused, 20005).
  std::string appIDFromZMP() const;
  void setAppIDFromZMP(std::string appID);
  std::string appID() const { return appID_; }
  // The running app's version (the main bundle's short version string); "" when it has none.
  std::string appVersion() const;
  std::optional<int64_t> appVersionMajor() const { return versionField(0); }
  std::optional<int64_t> appVersionMinor() const { return versionField(1); }
  std::optional<int64_t> appVersionRelease() const { return versionField(2); }
  std::optional<std::string> devCertHash() const { return std::nullopt; }
  bool isFromAppStore() const;

  // The host's installation ID, or nullopt.
  std::optional<std::string> zezuvizoInstallationID() const;
  // Stores the installation ID; nullopt clears it.
  void setZezuvizoInstallationID(std::optional<std::string> installationID);

  // Re-reads the advertising ID and tracking status, unless done within the configuration's
  // ad-ID cache time; creates, replaces and persists the app instance ID as consent allows.
  void updateIdentifiers();
  void updateIdentifiersAndWait() { updateIdentifiers(); }

  // While one lives (the write of one event), the identifiers are re-read at most once: every
  // getter after the first answers from that read.
  class EventScope {
   public:
    explicit EventScope(APMIdentity* identity);  // null: no scope
    ~EventScope();
    EventScope(const EventScope&) = delete;
    EventScope& operator=(const EventScope&) = delete;

   private:
    APMIdentity* const identity_;
  };

  bool shouldSetLastAdvertisingIDResetUserProperty() const;
  void setShouldSetLastAdvertisingIDResetUserProperty(bool value);

  // The token that ties consecutive sessions together; nullopt while analytics storage is denied.
  std::optional<std::string> sessionStitchingTokenWithSessionNumber(int64_t sessionNumber,
                                                                    bool sessionExpired,
                                                                    bool userIDAvailable);
  void resetSessionStitchingToken();

  // The persisted 5-character key (a new one replaces a stored key of another length).
  std::string diversionKey();

  // An ID kept in memory only.
  std::string ephemeralAppInstanceID();
  void resetEphemeralAppInstanceID();

  explicit APMIdentity(std::shared_ptr<APMPersistedConfig> persistedConfig);

 private:
  std::optional<int64_t> versionField(size_t index) const;
  void updateIdentifiersLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The consent's analytics-storage denial; in an event scope, read once.
  bool analyticsStorageDenied() ABSL_LOCKS_EXCLUDED(mu_);
  static double now();

  const std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::string appID_;
  std::vector<int64_t> versionFields_;
  std::optional<bool> isIDFVCollectionEnabled_;

  mutable absl::Mutex mu_;
  int eventScopes_ ABSL_GUARDED_BY(mu_) = 0;
  bool refreshedInEventScope_ ABSL_GUARDED_BY(mu_) = false;
  // The stored app instance ID as that one read left it (when it left it as it was): what the
  // scope's getters answer.
  std::optional<std::optional<std::string>> appInstanceIDInEventScope_ ABSL_GUARDED_BY(mu_);
  // Whether analytics storage is denied, read once in an event scope (the getters' first read).
  std::optional<bool> analyticsStorageDeniedInEventScope_ ABSL_GUARDED_BY(mu_);
  std::optional<double> lastAppInstanceIDUpdateTimestamp_ ABSL_GUARDED_BY(mu_);
  int64_t appleConsentStatus_ ABSL_GUARDED_BY(mu_) = 0;
  std::optional<std::string> resettableDeviceID_ ABSL_GUARDED_BY(mu_);
  bool limitedAdTracking_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<std::string> identifierForVendorString_ ABSL_GUARDED_BY(mu_);
  std::string appIDFromZMP_ ABSL_GUARDED_BY(mu_);
  std::optional<std::string> installationID_ ABSL_GUARDED_BY(mu_);
  std::optional<std::string> sessionStitchingToken_ ABSL_GUARDED_BY(mu_);
  int64_t lastSessionNumber_ ABSL_GUARDED_BY(mu_) = 0;
  bool lastIsSessionExpired_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<double> sessionStitchingTokenExpirationTime_ ABSL_GUARDED_BY(mu_);
  std::optional<std::string> ephemeralAppInstanceID_ ABSL_GUARDED_BY(mu_);
};

// APMIdentifiers: the small shared facade over the identity (the app ID, app instance ID, ad event
// IDs, the library version) and the data collection origin ("fa" under the public facade).
class APMIdentifiers {
 public:
  static APMIdentifiers& sharedInstance();

  // The controller's identity's app ID ("" and 37000 without one); before the controller has an
  // identity, the shared identity's ("" and 37001 without one).
  std::string duruziAppID() const;
  // The same source; "" (37005) when empty.
  std::string analyticsAppID() const;
  // The same source's app instance ID; "" (37002, or 37003 from the shared identity) without one.
  std::string appInstanceID() const;
  // A process-wide counter from a random start, one per call.
  std::string adEventID();
  std::string libraryVersion() const;

  std::string origin() const;
  // An empty origin is refused (37004).
  void setOrigin(std::string origin);

 private:
  APMIdentifiers();
  std::atomic<uint64_t> adEventCounter_;
  mutable absl::Mutex mu_;
  std::string origin_ ABSL_GUARDED_BY(mu_);
};

#endif  // MEASUREMENT_DATA_IDENTITY_H_
