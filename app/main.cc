// Entry point of the vault. Until the browser front end exists, the program starts the app as far
// as it goes without a screen (container folders, settings, the password's state, the launch
// steps), says what it found, and exits.
#include <cstdio>
#include <memory>

#include "absl/strings/str_cat.h"
#include "app/marrowvellum_app.h"
#include "app/user_settings.h"
#include "platform/foundation/container.h"
#include "platform/foundation/log.h"
#include "platform/foundation/user_defaults.h"

namespace {

const char* describe(StoredPassword password) {
  switch (password) {
    case StoredPassword::kNone:
      return "Marrow Vellum: no password is set yet.";
    case StoredPassword::kSet:
      return "Marrow Vellum: a password is set; the vault starts locked.";
    case StoredPassword::kUnreadable:
      return "Marrow Vellum: the password store cannot be read; the vault stays locked.";
  }
  return "";
}

}  // namespace

int main() {
  if (absl::Status s = platform::Container::createFolders(); !s.ok()) {
    platform::log(platform::LogLevel::kError,
                  absl::StrCat("The app's container could not be created: ", s.message()));
    return 1;
  }
  std::shared_ptr<UserSettings> settings = UserSettings::shared();
  std::shared_ptr<MarrowvellumApp> app = MarrowvellumApp::make();
  app->delegate->applicationDidFinishLaunchingWithOptions({});
  std::puts(describe(app->password.get()));
  std::puts("Marrow Vellum: the vault's browser front end is not built yet.");
  settings->userDefaults()->synchronize();
  return 0;
}
