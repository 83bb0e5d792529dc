/*
 * Presents popups over the root controller inside a CustomHost and holds actions back while the
 * vault is covered. present asks PopupContentRegistry for the content, which uses a registered
 * builder for the kind if one exists and the built-in view otherwise. setVaultCovered and
 * whenUncovered share the covered flag and the waiting list. Actions queued while covered are
 * dispatched one by one once uncovered, and each checks the flag again when it runs.
 */
#include "app/popup_coordinator.h"

#include <utility>

#include "app/custom_host.h"
#include "app/feedback_view.h"
#include "app/intro_view.h"
#include "app/progress_hud_view.h"
#include "platform/dispatch/queue.h"
#include "platform/feedbacks/feedbacks_view.h"

namespace ui = platform::ui;
namespace uikit = platform::uikit;

namespace {

std::map<PopupKind::Case, PopupContentRegistry::Builder>& builders() {
  // Heap-allocated and never deleted, so the map is not destroyed at program exit.
  static auto* map = new std::map<PopupKind::Case, PopupContentRegistry::Builder>();
  return *map;
}

ui::AnyView builtIn(const PopupKind& kind) {
  switch (kind.kind()) {
    case PopupKind::Case::kProgressHUD: {
      const auto& hud = std::get<PopupKind::ProgressHUD>(kind.value);
      return ProgressHUDView{hud.text, hud.secondaryText};
    }
    case PopupKind::Case::kFeedbackForm: {
      const FeedbacksDependencies& form =
          std::get<PopupKind::FeedbackForm>(kind.value).dependencies;
      return feedbacks::FeedbacksView(
          feedbacks::FeedbacksDependencies{form.appName, form.positive, form.negative});
    }
    case PopupKind::Case::kRating:
      return FeedbackView(ui::Color::gray(), ui::Color::blue());
    case PopupKind::Case::kIntro:
      return IntroView{};
    // Dismiss has no content; present handles it before building anything.
    case PopupKind::Case::kDismiss:
      break;
  }
  return ui::EmptyView();
}

}  // namespace

void PopupContentRegistry::set(PopupKind::Case kind, Builder builder) {
  builders()[kind] = std::move(builder);
}

void PopupContentRegistry::reset() { builders().clear(); }

ui::AnyView PopupContentRegistry::build(const PopupKind& kind,
                                        const std::shared_ptr<PopupCoordinator>& coordinator) {
  auto it = builders().find(kind.kind());
  // An empty Builder counts as none, so set(kind, {}) falls back to the built-in content.
  if (it != builders().end() && it->second) return it->second(kind, coordinator);
  return builtIn(kind);
}

void PopupCoordinator::present(const PopupKind& kind, std::optional<uikit::UIStatusBarStyle> style,
                               std::function<void()> completion) {
  auto presenter = viewControllerHolder.get().value.lock();
  // With no presenter, neither the popup nor the completion runs.
  if (!presenter) return;
  if (kind.kind() == PopupKind::Case::kDismiss) {
    presenter->dismiss(true, std::move(completion));
    return;
  }
  auto host = std::make_shared<CustomHost>(ui::EmptyView(),
                                           style.value_or(uikit::UIStatusBarStyle::kDefault));
  host->setModalPresentationStyle(uikit::UIModalPresentationStyle::kOverFullScreen);
  host->setModalTransitionStyle(uikit::UIModalTransitionStyle::kCrossDissolve);
  host->setModalPresentationCapturesStatusBarAppearance(true);
  host->view()->setBackgroundColor(uikit::UIColor::clear());
  // shared_from_this needs the coordinator to be owned by a shared_ptr, as make() provides. The
  // builder receives it, and the content finds it as an environment object.
  auto self = std::static_pointer_cast<PopupCoordinator>(shared_from_this());
  host->setRootView(
      withViewController(PopupContentRegistry::build(kind, self), host).environmentObject(self));
  presenter->present(host, true, std::move(completion));
}

void PopupCoordinator::setVaultCovered(bool covered, bool locked) {
  vaultCovered_ = covered;
  vaultLocked_ = locked;
  if (covered) return;
  // Not inside the pass that drew the vault uncovered: each waiting action runs as a task of its
  // own, and still waits if the vault was covered again meanwhile.
  std::weak_ptr<PopupCoordinator> weak =
      std::static_pointer_cast<PopupCoordinator>(shared_from_this());
  // std::exchange empties the list before dispatching, so an action that has to wait again lands
  // in a fresh list, not the one being iterated.
  for (auto& action : std::exchange(waitingForUncover_, {})) {
    platform::dispatch::mainQueue()->async([weak, action = std::move(action)] {
      // If the coordinator is gone by the time the task runs, the action is dropped.
      if (auto self = weak.lock()) self->whenUncovered(action);
    });
  }
}

void PopupCoordinator::whenUncovered(std::function<void()> action) {
  if (vaultCovered_) {
    waitingForUncover_.push_back(std::move(action));
    return;
  }
  action();
}
