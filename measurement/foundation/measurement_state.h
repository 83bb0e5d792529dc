// What the measurement controller tells the rest of the library about itself, process-wide:
// whether the controller exists and measurement is switched on, its remote configuration, its
// identity and that identity's app version, and the server-side tagging preview headers of a debug
// session.
//
// The storage layer reads these (the remote configuration asks whether experiments may be fetched
// and whether server-side tagging is previewed) but sits below the controller, so the controller
// writes them here as they change. Tests set them directly and call reset() afterwards. Every
// member may be read and written from any thread.
#ifndef MEASUREMENT_FOUNDATION_MEASUREMENT_STATE_H_
#define MEASUREMENT_FOUNDATION_MEASUREMENT_STATE_H_

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

class APMIdentity;      // measurement/data/identity.h
class APMRemoteConfig;  // measurement/storage/remote_config.h

class APMMeasurementState {
 public:
  using HeaderFields = std::map<std::string, std::string>;

  static APMMeasurementState& shared();

  // The controller exists.
  bool hasSharedInstance() const;
  void setHasSharedInstance(bool exists);
  // The controller exists and measurement is enabled.
  bool isEnabled() const;
  void setEnabled(bool enabled);

  // The controller's remote configuration, or null.
  std::shared_ptr<APMRemoteConfig> remoteConfig() const;
  void setRemoteConfig(std::shared_ptr<APMRemoteConfig> remoteConfig);

  // The controller's identity once its components have taken it, or null.
  std::shared_ptr<APMIdentity> identity() const;
  void setIdentity(std::shared_ptr<APMIdentity> identity);

  // The app version known to the controller's identity, or nullopt.
  std::optional<std::string> identityAppVersion() const;
  void setIdentityAppVersion(std::optional<std::string> version);

  // The server-side tagging preview headers set from a debug link, or nullopt.
  std::optional<HeaderFields> SZTMPreviewHeaders() const;
  void setSZTMPreviewHeaders(std::optional<HeaderFields> headers);

  // Back to the state before any controller: nothing exists, nothing is set.
  void reset();

 private:
  APMMeasurementState() = default;

  mutable absl::Mutex mu_;
  bool hasSharedInstance_ ABSL_GUARDED_BY(mu_) = false;
  bool enabled_ ABSL_GUARDED_BY(mu_) = false;
  std::shared_ptr<APMRemoteConfig> remoteConfig_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<APMIdentity> identity_ ABSL_GUARDED_BY(mu_);
  std::optional<std::string> identityAppVersion_ ABSL_GUARDED_BY(mu_);
  std::optional<HeaderFields> previewHeaders_ ABSL_GUARDED_BY(mu_);
};

#endif  // MEASUREMENT_FOUNDATION_MEASUREMENT_STATE_H_
