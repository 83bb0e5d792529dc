// The three-tab control above the grid ("All Files", "Photos", "Videos"): writes the tapped tab's
// index into its binding and plays an impact haptic on every tap, also on the tab already selected.
#ifndef APP_TAB_SELECTOR_VIEW_H_
#define APP_TAB_SELECTOR_VIEW_H_

#include <memory>

#include "platform/ui/binding.h"
#include "platform/ui/view.h"
#include "platform/uikit/haptics.h"

struct TabSelectorView {
  static constexpr const char* kTitles[] = {"All Files", "Photos", "Videos"};

  platform::ui::Binding<int> selectedIndex;
  std::shared_ptr<platform::uikit::UIImpactFeedbackGenerator> feedbackGenerator;

  platform::ui::AnyView body() const;

 private:
  platform::ui::AnyView tab(const char* title, int index) const;
};

#endif  // APP_TAB_SELECTOR_VIEW_H_
