// The star-rating popup: over a dark blur it asks "Are you enjoying Marrow Vellum?", offers five
// stars and a "SEND" button that stays disabled until a star is chosen. Sending logs the rating; 4
// or 5 stars also mark the app as a success and ask the platform for an App Store review. The popup
// coordinator builds it for the popup kind rating and hosts it full screen; "SEND" closes it.
#ifndef APP_FEEDBACK_VIEW_H_
#define APP_FEEDBACK_VIEW_H_

#include <functional>
#include <memory>

#include "app/popup_coordinator.h"
#include "app/user_settings.h"
#include "platform/ui/observable.h"
#include "platform/ui/state.h"
#include "platform/ui/types.h"
#include "platform/ui/view.h"

// The chosen rating and what sending it does. Lives as long as its popup. Main thread.
class FeedbackViewModel : public platform::ui::ObservableObject {
 public:
  explicit FeedbackViewModel(std::shared_ptr<UserSettings> settings = UserSettings::shared());

  // Stars chosen: 0 while none is, else 1 to 5.
  platform::ui::Published<int> evaluation{this, 0};

  // Logs the rating; from 4 stars up stores "ACHIEVED_SUCCESS" true and asks for a review.
  void submit();

 private:
  std::shared_ptr<UserSettings> settings_;
};

// Five stars in a row; a tap on star k selects stars 1 to k and reports k (again, for the star
// already chosen).
struct StarEvaluationView {
  StarEvaluationView(int currentSelection, std::function<void(int)> onStarSelected);

  platform::ui::State<int> currentSelection;
  std::function<void(int)> onStarSelected;

  platform::ui::AnyView body() const;
};

struct FeedbackView {
  FeedbackView(platform::ui::Color disabledColor, platform::ui::Color enabledColor);

  platform::ui::EnvironmentObject<PopupCoordinator> popupCoordinator;
  platform::ui::StateObject<FeedbackViewModel> viewModel;
  // The colour of "SEND" before and after a star is chosen.
  platform::ui::Color disabledColor;
  platform::ui::Color enabledColor;

  platform::ui::AnyView body() const;

 private:
  platform::ui::AnyView sendButton() const;
};

#endif  // APP_FEEDBACK_VIEW_H_
