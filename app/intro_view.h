// The introduction: three full-screen pages shown once, over the vault, on the main folder screen's
// first appearance. Each page has a picture under a colour gradient, a title, a short text and a
// button; the button fades the next page in over the current one (which stays beneath it), with a
// heavy haptic, and on the third page closes the introduction through the popup coordinator.
//
// Only the popup coordinator builds IntroView (popup kind intro), and it needs that coordinator in
// its environment.
#ifndef APP_INTRO_VIEW_H_
#define APP_INTRO_VIEW_H_

#include <functional>
#include <memory>
#include <vector>

#include "app/popup_coordinator.h"
#include "platform/avfoundation/audio_player.h"
#include "platform/ui/state.h"
#include "platform/ui/types.h"
#include "platform/ui/view.h"
#include "platform/uikit/haptics.h"

struct IntroPage1 {
  std::function<void()> onButtonPress;
  std::vector<platform::ui::Color> colors;
  platform::ui::AnyView body() const;
};

struct IntroPage2 {
  std::function<void()> onButtonPress;
  std::vector<platform::ui::Color> colors;
  platform::ui::AnyView body() const;
};

struct IntroPage3 {
  std::function<void()> onButtonPress;
  std::vector<platform::ui::Color> colors;
  platform::ui::AnyView body() const;
};

struct IntroView {
  // The colours of every page's gradient and button.
  static std::vector<platform::ui::Color> pageColors();

  platform::ui::EnvironmentObject<PopupCoordinator> popupCoordinator;
  platform::ui::State<int> currentPage = 0;
  // Playing a haptic changes nothing of the view.
  mutable platform::uikit::UIImpactFeedbackGenerator feedbackGenerator{
      platform::uikit::UIImpactFeedbackStyle::kHeavy};

  platform::ui::AnyView body() const;
  // Every page's button.
  void nextPage() const;
};

// Which recording a page would play and its player. Kept for pages with sound; nothing in the app
// makes one yet.
class IntroPageViewModel : public platform::ui::ObservableObject {
 public:
  enum class SelectedMedia { kOriginal, kDenoised };

  platform::ui::Published<SelectedMedia> selectedMedia{this, SelectedMedia::kOriginal};
  std::shared_ptr<platform::avfoundation::AVAudioPlayer> player;
};

#endif  // APP_INTRO_VIEW_H_
