/*
 * Runs the launch steps in order: the installed host configuration, if any, then the storage
 * folders, whose failure is only logged, then one console line with the memento. Orientation is
 * always portrait.
 */
#include "app/app_delegate.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "platform/foundation/log.h"
#include "platform/storage/file_system.h"
#include "platform/uikit/application.h"

namespace {

std::function<void()>& hostConfiguration() {
  // Empty until setHostConfiguration is called, and an empty function is skipped at launch.
  static auto* configure = new std::function<void()>();
  return *configure;
}

}  // namespace

void AppDelegate::setHostConfiguration(std::function<void()> configure) {
  hostConfiguration() = std::move(configure);
}

AppDelegate::AppDelegate()
    : memento_(
          "UNIVERSO! POR FAVOR PERMITA QUE ESTE APP SEJA MUITO UTIL PARA MUITA GENTE DESTE MUNDO! "
          "QUE SEJA UM GRANDE SUCESSO DE VENDAS!") {}

bool AppDelegate::applicationDidFinishLaunchingWithOptions(const LaunchOptions&) {
  // Runs before the storage folder exists, as the launch test checks.
  if (hostConfiguration()) hostConfiguration()();
  if (absl::Status s = platform::storage::FileSystem::shared()->createDirectoriesIfNeeded();
      !s.ok()) {
    platform::log(platform::LogLevel::kError,
                  absl::StrCat("The storage folder could not be created: ", s.message()));
  }
  // Printed as an optional value shows it: the text quoted inside the wrapper.
  platform::uikit::consolePrint(memento_ ? absl::StrCat("Optional(\"", *memento_, "\")")
                                         : std::string("nil"));
  // True even when the storage folder could not be made.
  return true;
}

UIInterfaceOrientationMask AppDelegate::applicationSupportedInterfaceOrientationsForWindow() const {
  return UIInterfaceOrientationMask::kPortrait;
}
