// UIHostingController: a view controller whose content is a view tree of ours. The window's root
// controller is one; so is every sheet, cover, action sheet and popup. The render loop (scene.h)
// renders each hosting controller of the presentation chain, bottom to top, on every pass.
//
// The sheet, full-screen cover and action-sheet modifiers of the tree present from the hosting
// controller that shows them, through the same present/dismiss rules as any controller: a modifier
// whose flag turns true presents (once per rise of the flag; a presentation refused because the
// chain was busy is tried again on a later pass once it is free, while the flag stays up), a flag
// that turns false dismisses, and a presentation that goes away by other means (a swipe, a
// dismissal lower in the chain) writes its flag false; onDismiss runs when the dismissal has
// finished. An action sheet's button closes the sheet and its action runs once the dismissal has
// finished (so a sheet it raises is not refused). When the presenting view leaves the tree its
// presentation is dismissed without touching its flag or running its onDismiss (both may belong
// to the gone view).
//
// The navigation controllers of the tree's navigation views are this controller's children (one
// level controller each per level, see view_graph.h): added after the pass that made them (they
// appear on the next turn of the main queue when this controller has appeared), removed after the
// pass that no longer has them and at teardown.
#ifndef PLATFORM_UI_HOSTING_CONTROLLER_H_
#define PLATFORM_UI_HOSTING_CONTROLLER_H_

#include <map>
#include <memory>
#include <string>

#include "platform/ui/view.h"
#include "platform/ui/view_graph.h"
#include "platform/uikit/view_controller.h"

namespace platform::ui {

class UIHostingController : public uikit::UIViewController {
 public:
  explicit UIHostingController(AnyView rootView);
  ~UIHostingController() override;
  std::string className() const override { return "UIHostingController"; }

  const AnyView& rootView() const { return rootView_; }
  // Replaces the content; the next render pass shows it.
  void setRootView(AnyView view);

  // Internal, for the render loop.
  void render(const EnvironmentValues& environment);
  void teardown();
  const NodePtr& tree() const { return graph_.tree(); }
  const ViewGraph& graph() const { return graph_; }
  // Sets the content from a render pass (does not ask for another pass).
  void setRootViewFromPass(AnyView view) { rootView_ = std::move(view); }
  // Content presented by a modifier inherits the environment where the modifier sits.
  void setInheritedEnvironment(std::shared_ptr<const EnvironmentValues> environment) {
    inherited_ = std::move(environment);
  }
  // The kind of presentation this controller carries, when a modifier made it ("sheet",
  // "fullScreenCover", "actionSheet"); empty otherwise.
  const std::string& presentationKind() const { return presentationKind_; }
  // The node of the presenter's tree whose modifier presented this controller (0 when code did).
  int64_t presentingNodeId() const { return presentingNodeId_; }
  void setPresentationKind(std::string kind) { presentationKind_ = std::move(kind); }
  // What this controller knows of one presentation modifier of its tree.
  struct PresentationRecord;

 private:
  void reconcilePresentations();
  void reconcileNavigationControllers();

  AnyView rootView_;
  ViewGraph graph_;
  std::string presentationKind_;
  std::shared_ptr<const EnvironmentValues> inherited_;
  int64_t presentingNodeId_ = 0;
  std::map<std::string, std::shared_ptr<PresentationRecord>> presentations_;
};

}  // namespace platform::ui

#endif  // PLATFORM_UI_HOSTING_CONTROLLER_H_
