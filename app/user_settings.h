// The app's persistent flags: their keys in the standard user defaults, and the one registered
// default ("SEND_USAGE_DATA" is true until the user turns it off). Screens read and write the flags
// themselves through userDefaults() and the key; this class only names them.
//
// The shared instance registers the default on first use in each process (registrations are never
// stored). Main thread.
#ifndef APP_USER_SETTINGS_H_
#define APP_USER_SETTINGS_H_

#include <memory>
#include <string>

#include "platform/foundation/user_defaults.h"

class UserSettings {
 public:
  static std::shared_ptr<UserSettings> shared();
  // Forgets the shared instance, as a new process would start without one (tests that restart the
  // app use it together with UserDefaults::resetStandardUserDefaults()).
  static void resetShared();

  // Over the standard user defaults.
  UserSettings();
  explicit UserSettings(std::shared_ptr<platform::UserDefaults> userDefaults);

  const std::shared_ptr<platform::UserDefaults>& userDefaults() const { return userDefaults_; }
  const std::string& sendUsageDataKey() const { return sendUsageDataKey_; }
  const std::string& heicFormatEnabledKey() const { return heicFormatEnabledKey_; }
  const std::string& achievedSuccessKey() const { return achievedSuccessKey_; }
  const std::string& didRequestKey() const { return didRequestKey_; }
  const std::string& didShowIntroKey() const { return didShowIntroKey_; }
  const std::string& useFaceIDKey() const { return useFaceIDKey_; }

 private:
  std::shared_ptr<platform::UserDefaults> userDefaults_;
  const std::string sendUsageDataKey_ = "SEND_USAGE_DATA";
  const std::string heicFormatEnabledKey_ = "USE_HEIC_FORMAT";
  const std::string achievedSuccessKey_ = "ACHIEVED_SUCCESS";
  const std::string didRequestKey_ = "DID_REQUEST";
  const std::string didShowIntroKey_ = "DID_SHOW_INTRO";
  const std::string useFaceIDKey_ = "USE_FACE_ID";
};

#endif  // APP_USER_SETTINGS_H_
