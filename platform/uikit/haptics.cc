/*
 * Each generator call records one entry in the shared application: its kind, the impact style name
 * or an empty string, and the event, so prepare() and the feedback itself can be told apart.
 */
#include "platform/uikit/haptics.h"

#include "platform/uikit/application.h"

namespace platform::uikit {

const char* name(UIImpactFeedbackStyle s) {
  switch (s) {
    case UIImpactFeedbackStyle::kLight:
      return "light";
    case UIImpactFeedbackStyle::kMedium:
      return "medium";
    case UIImpactFeedbackStyle::kHeavy:
      return "heavy";
    case UIImpactFeedbackStyle::kSoft:
      return "soft";
    case UIImpactFeedbackStyle::kRigid:
      return "rigid";
  }
  // Reached only for a value outside the enumerators, which is recorded as medium.
  return "medium";
}

const char* name(UINotificationFeedbackType t) {
  switch (t) {
    case UINotificationFeedbackType::kSuccess:
      return "success";
    case UINotificationFeedbackType::kWarning:
      return "warning";
    case UINotificationFeedbackType::kError:
      return "error";
  }
  // Likewise, a value outside the enumerators is recorded as success.
  return "success";
}

void UIImpactFeedbackGenerator::prepare() {
  UIApplication::shared()->recordHaptic({"impact", name(style_), "prepare"});
}
void UIImpactFeedbackGenerator::impactOccurred() {
  UIApplication::shared()->recordHaptic({"impact", name(style_), "impactOccurred"});
}
void UINotificationFeedbackGenerator::prepare() {
  UIApplication::shared()->recordHaptic({"notification", "", "prepare"});
}
void UINotificationFeedbackGenerator::notificationOccurred(UINotificationFeedbackType type) {
  // The feedback type goes in the event position, not the style.
  UIApplication::shared()->recordHaptic({"notification", "", name(type)});
}
void UISelectionFeedbackGenerator::prepare() {
  UIApplication::shared()->recordHaptic({"selection", "", "prepare"});
}
void UISelectionFeedbackGenerator::selectionChanged() {
  UIApplication::shared()->recordHaptic({"selection", "", "selectionChanged"});
}

}  // namespace platform::uikit
