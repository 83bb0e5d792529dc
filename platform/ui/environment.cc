/*
 * Maps each scene phase to the name that logs and tests print, and defines the scene phase key. No
 * ancestor sets that key by default, so each read asks the shared UIApplication for its current
 * state.
 */
#include "platform/ui/environment.h"

#include "platform/uikit/application.h"

namespace platform::ui {

const char* name(ScenePhase p) {
  switch (p) {
    case ScenePhase::kActive:
      return "active";
    case ScenePhase::kInactive:
      return "inactive";
    case ScenePhase::kBackground:
      return "background";
  }
  // Reached only for a value outside the three enumerators; it falls back to the active name.
  return "active";
}

const EnvironmentKey<ScenePhase> scenePhaseKey{
    "scenePhase", [] {
      switch (uikit::UIApplication::shared()->applicationState()) {
        case uikit::UIApplicationState::kActive:
          return ScenePhase::kActive;
        case uikit::UIApplicationState::kInactive:
          return ScenePhase::kInactive;
        case uikit::UIApplicationState::kBackground:
          return ScenePhase::kBackground;
      }
      // Likewise an application state outside the three cases reads as active.
      return ScenePhase::kActive;
    }};

}  // namespace platform::ui
