// Haptic feedback generators. Nothing vibrates here: every prepare() and every feedback is recorded
// in the shared application (UIApplication::haptics()) so tests and the front end can see it.
#ifndef PLATFORM_UIKIT_HAPTICS_H_
#define PLATFORM_UIKIT_HAPTICS_H_

#include <memory>

namespace platform::uikit {

enum class UIImpactFeedbackStyle { kLight = 0, kMedium = 1, kHeavy = 2, kSoft = 3, kRigid = 4 };
enum class UINotificationFeedbackType { kSuccess = 0, kWarning = 1, kError = 2 };

const char* name(UIImpactFeedbackStyle s);
const char* name(UINotificationFeedbackType t);

class UIImpactFeedbackGenerator {
 public:
  explicit UIImpactFeedbackGenerator(UIImpactFeedbackStyle style = UIImpactFeedbackStyle::kMedium)
      : style_(style) {}
  UIImpactFeedbackStyle style() const { return style_; }
  void prepare();
  void impactOccurred();

 private:
  UIImpactFeedbackStyle style_;
};

class UINotificationFeedbackGenerator {
 public:
  void prepare();
  void notificationOccurred(UINotificationFeedbackType type);
};

class UISelectionFeedbackGenerator {
 public:
  void prepare();
  void selectionChanged();
};

}  // namespace platform::uikit

#endif  // PLATFORM_UIKIT_HAPTICS_H_
