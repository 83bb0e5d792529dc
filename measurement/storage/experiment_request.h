// What the experimentation component tells the experiment service about the app and its clients.
//
// Each client of the component (an SDK inside the app) describes itself with an APMESDKProperty:
// its name, version, app ID, an optional diversion key of its own and custom properties, to which
// its delegate may add more at request time. The request builder keeps the properties of every
// registered client and builds the APMPBExperimentRequest that the task manager posts: the app
// property (platform, language, bundle identifier, store build, client version) and one client
// property per client that has a diversion key (its own, else the installation's).
//
// Properties and the builder may be used from any thread: the manager adds properties from its
// serial queue while the task manager's worker queue builds requests.
#ifndef MEASUREMENT_STORAGE_EXPERIMENT_REQUEST_H_
#define MEASUREMENT_STORAGE_EXPERIMENT_REQUEST_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "measurement/messages/measurement_messages.h"
#include "platform/utilities/mutable_dictionary.h"

// The experimentation client's version number: "10000000" without its last three characters.
int64_t APMEExperimentClientVersion();

class APMESDKProperty;

class APMESDKPropertyProviderDelegate {
 public:
  virtual ~APMESDKPropertyProviderDelegate() = default;
  // Custom properties to send besides the property's own (a key here wins); nullopt for none.
  virtual std::optional<std::map<std::string, std::string>> dynamicCustomPropertiesForSDKProperty(
      const APMESDKProperty& property) = 0;
};

class APMESDKProperty {
 public:
  using CustomProperties = std::map<std::string, std::string>;

  static std::shared_ptr<APMESDKProperty> initWithName(std::string_view name);

  const std::string& name() const { return name_; }
  int64_t version() const;
  void setVersion(int64_t version);
  std::string appID() const;
  void setAppID(std::string_view appID);
  std::string diversionKey() const;
  void setDiversionKey(std::string_view diversionKey);
  CustomProperties customProperties() const;
  void setCustomProperties(CustomProperties properties);
  std::shared_ptr<APMESDKPropertyProviderDelegate> delegate() const;
  void setDelegate(std::weak_ptr<APMESDKPropertyProviderDelegate> delegate);

  // The client property of the request; nullopt (860001) when neither the property nor the
  // installation has a diversion key.
  std::optional<APMPBClientProperty> proto() const;

 private:
  explicit APMESDKProperty(std::string_view name) : name_(name) {}

  const std::string name_;
  mutable absl::Mutex mu_;
  int64_t version_ ABSL_GUARDED_BY(mu_) = 0;
  std::string appID_ ABSL_GUARDED_BY(mu_);
  std::string diversionKey_ ABSL_GUARDED_BY(mu_);
  CustomProperties customProperties_ ABSL_GUARDED_BY(mu_);
  std::weak_ptr<APMESDKPropertyProviderDelegate> delegate_ ABSL_GUARDED_BY(mu_);
};

class APMEExperimentRequestBuilder {
 public:
  // The builder of the process's task manager.
  static std::shared_ptr<APMEExperimentRequestBuilder> sharedInstance();

  // Keeps the property under its name, replacing an earlier one; null logs 880000.
  void addSDKProperty(std::shared_ptr<APMESDKProperty> property);

  // Platform "ios", the first preferred language in lower case, the main bundle's identifier,
  // whether this is a store build and the client version.
  APMPBAppProperty appPropertyProto() const;
  // The app property and the client properties (field 1 only when there is at least one).
  APMPBExperimentRequest request() const;

 private:
  DOZMutableDictionary<std::string, std::shared_ptr<APMESDKProperty>> clientPropertyBySDKName_;
};

#endif  // MEASUREMENT_STORAGE_EXPERIMENT_REQUEST_H_
