#include "platform/ui/hosting_controller.h"

#include <algorithm>
#include <atomic>
#include <set>

#include "absl/strings/str_cat.h"
#include "platform/ui/update.h"

namespace platform::ui {

namespace {
std::atomic<int> nextHost{1};
}  // namespace

struct UIHostingController::PresentationRecord {
  std::weak_ptr<UIHostingController> controller;
  bool lastFlag = false;
  // The flag rose but the presentation was refused (something else was on its way in or out):
  // tried again on a later pass, once the chain is free.
  bool refused = false;
  // An action sheet's chosen button: its action runs once the sheet has gone, as the platform's
  // alert actions do, so whatever it presents finds the chain free.
  Action chosen;
};

namespace {

// What a presentation shows. An action sheet's buttons close it and leave their action with the
// record, to run after the dismissal.
AnyView presentationContent(
    const PresentationDesc& desc,
    const std::shared_ptr<UIHostingController::PresentationRecord>& record) {
  AnyView content = desc.content();
  if (desc.kind != PresentationKind::kActionSheet) return content;
  std::weak_ptr<UIHostingController::PresentationRecord> weak = record;
  auto isPresented = desc.isPresented;
  return content.with([&](ViewDesc& s) {
    for (auto& child : s.children) {
      child = child.with([&](ViewDesc& b) {
        b.action = [isPresented, weak, own = b.action] {
          if (auto r = weak.lock()) r->chosen = own;
          isPresented.set(false);
        };
      });
    }
  });
}

// Whether `presenter` can present now without being refused.
bool chainFree(const uikit::UIViewController& presenter) {
  return presenter.window() && !presenter.presentedViewController() &&
         !presenter.isBeingPresented() && !presenter.isBeingDismissed();
}

}  // namespace

UIHostingController::UIHostingController(AnyView rootView)
    : rootView_(std::move(rootView)), graph_(absl::StrCat("h", nextHost++)) {}

UIHostingController::~UIHostingController() = default;

void UIHostingController::setRootView(AnyView view) {
  rootView_ = std::move(view);
  scheduleUpdate();
}

void UIHostingController::render(const EnvironmentValues& environment) {
  graph_.update(rootView_, inherited_ ? *inherited_ : environment);
  reconcilePresentations();
  reconcileNavigationControllers();
}

void UIHostingController::teardown() {
  graph_.teardown();
  presentations_.clear();
  reconcileNavigationControllers();
}

void UIHostingController::reconcileNavigationControllers() {
  const auto& navs = graph_.navigationControllers();
  auto children = childViewControllers();
  for (const auto& child : children) {
    if (std::find(navs.begin(), navs.end(), child) == navs.end()) {
      child->removeFromParentViewController();
    }
  }
  bool added = false;
  for (const auto& nav : navs) {
    if (nav->parentViewController().get() == this) continue;
    addChildViewController(nav);
    added = true;
  }
  // Appearing is not part of a render pass: the new children appear on the next turn.
  if (added && isAppeared()) {
    afterTransition(false,
                    [](uikit::UIViewController& self) { self.updateChildAppearance(false); });
  }
}

void UIHostingController::reconcilePresentations() {
  std::set<std::string> seen;
  for (const auto& request : graph_.presentations()) {
    seen.insert(request.key);
    auto& record = presentations_[request.key];
    if (!record) record = std::make_shared<PresentationRecord>();
    const PresentationDesc& desc = request.desc;
    bool flag = desc.isPresented.get();
    auto presented = record->controller.lock();
    if (flag && presented) {
      if (!presented->isBeingDismissed()) {
        presented->setInheritedEnvironment(request.environment);
        presented->setRootViewFromPass(presentationContent(desc, record));
      }
    } else if (flag && (!record->lastFlag || (record->refused && chainFree(*this)))) {
      record->refused = false;
      auto host = std::make_shared<UIHostingController>(presentationContent(desc, record));
      host->setInheritedEnvironment(request.environment);
      host->presentingNodeId_ = request.nodeId;
      switch (desc.kind) {
        case PresentationKind::kSheet:
          host->setPresentationKind("sheet");
          host->setModalPresentationStyle(uikit::UIModalPresentationStyle::kPageSheet);
          break;
        case PresentationKind::kFullScreenCover:
          host->setPresentationKind("fullScreenCover");
          host->setModalPresentationStyle(uikit::UIModalPresentationStyle::kFullScreen);
          break;
        case PresentationKind::kActionSheet:
          host->setPresentationKind("actionSheet");
          host->setModalPresentationStyle(uikit::UIModalPresentationStyle::kOverFullScreen);
          host->view()->setBackgroundColor(uikit::UIColor::clear());
          break;
      }
      present(host, true);
      if (host->presentingViewController()) {
        record->controller = host;
        std::weak_ptr<PresentationRecord> weakRecord = record;
        auto binding = desc.isPresented;
        auto onDismiss = desc.onDismiss;
        std::weak_ptr<UIHostingController> weakHost = host;
        host->addDismissalObserver([weakRecord, weakHost, binding, onDismiss] {
          scheduleUpdate();
          // The presenting view left the tree: its flag and onDismiss may belong to a view that
          // is gone, so neither is touched.
          auto r = weakRecord.lock();
          if (!r) return;
          if (r->controller.lock() == weakHost.lock()) r->controller.reset();
          r->lastFlag = false;
          Action chosen = std::move(r->chosen);
          r->chosen = nullptr;
          if (binding.get()) binding.set(false);
          if (onDismiss) onDismiss();
          if (chosen) chosen();
        });
      } else {
        record->refused = true;
      }
    } else if (!flag && presented && !presented->isBeingDismissed()) {
      presented->dismiss(true);
    }
    if (!flag) record->refused = false;
    record->lastFlag = flag;
  }
  // A presenting node that left the tree takes its presentation with it.
  for (auto it = presentations_.begin(); it != presentations_.end();) {
    if (seen.count(it->first)) {
      ++it;
      continue;
    }
    if (auto presented = it->second->controller.lock();
        presented && !presented->isBeingDismissed()) {
      presented->dismiss(true);
    }
    it = presentations_.erase(it);
  }
}

}  // namespace platform::ui
