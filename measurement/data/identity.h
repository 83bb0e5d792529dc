// APMIdentity: the identifiers the library keeps for the app and its installation. Shared by the
// entry object (which records the app ID given at start and the host's installation ID) and the
// controller.
//
// This is the part the entry road needs: the app ID handed over at start and the installation ID.
// The device and app identifiers, the app instance ID and their persistence come with the identity
// work of the data layer and extend this class. Every member may be used from any thread.
#ifndef MEASUREMENT_DATA_IDENTITY_H_
#define MEASUREMENT_DATA_IDENTITY_H_

#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

class APMIdentity {
 public:
  static std::shared_ptr<APMIdentity> sharedInstance();
  // A fresh shared identity for the next sharedInstance() call (tests).
  static void resetSharedInstanceForTesting();

  // The app ID given at start by the host framework; "" until then.
  std::string appIDFromZMP() const;
  void setAppIDFromZMP(std::string appID);

  // The running app's version (the main bundle's short version string); "" when it has none.
  std::string appVersion() const;

  // The host's installation ID, or nullopt.
  std::optional<std::string> zezuvizoInstallationID() const;
  // Stores the installation ID; nullopt clears it.
  void setZezuvizoInstallationID(std::optional<std::string> installationID);

 private:
  mutable absl::Mutex mu_;
  std::string appIDFromZMP_ ABSL_GUARDED_BY(mu_);
  std::optional<std::string> installationID_ ABSL_GUARDED_BY(mu_);
};

// APMIdentifiers: the origin the library was started with ("fa" under the public facade).
class APMIdentifiers {
 public:
  static APMIdentifiers& sharedInstance();

  std::string origin() const;
  void setOrigin(std::string origin);

 private:
  mutable absl::Mutex mu_;
  std::string origin_ ABSL_GUARDED_BY(mu_);
};

#endif  // MEASUREMENT_DATA_IDENTITY_H_
