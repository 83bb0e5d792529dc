// Scene: the app's window as the declarative layer runs it, and the render loop.
//
// A Scene is a UIWindow whose root controller is a UIHostingController of the app's root view. Any
// change that can alter what is shown (a State write, a published property, the presentation chain,
// the application state) schedules one render pass on the main queue (update.h); changes made
// before that pass runs are coalesced into it. A pass renders every hosting controller of every
// scene's chain, root first, so content a parent presents is rendered in the same pass; controllers
// that left the chain are torn down (onDisappear, storage dropped). Then the scene publishes a new
// Snapshot.
//
// Input. Exactly one part of the window takes input: the open menu's items when a menu or context
// menu is open, otherwise the topmost controller that is not being dismissed, minus what is hidden
// or occluded there. perform() is the one way in for both the test driver and the browser front
// end:
//   perform(nodeId, action, value) with action one of
//     "tap"        buttons, tap gestures, links (push), menus and pickers (open), fields (focus),
//                  toggles (flip), picker options (choose)
//     "longPress"  a node with a context menu (opens it)
//     "choose"     a picker option (sets the selection) or a menu item (runs it)
//     "setText"    a text or secure field: value is the whole new text
//     "submit"     a text or secure field: runs the onSubmit actions from the field outwards
//     "toggle"     a toggle: value "true"/"false", or empty to flip
//     "search"     a navigation level with a search field: value is the search text
//     "back"       a pushed navigation level
//     "more"       a lazy grid that leaves items out: builds a page more of them
//     "complete"   a share sheet: value is the chosen activity type
//     "cancel"     a share sheet
//     other        a platform view's own actions (Representable), e.g. a picker's "pick"
//   and scene-wide (nodeId 0): "dismiss" (swipe the top sheet down), "closeMenu".
// A node that is disabled (itself or an ancestor) refuses input. Running an action never renders
// synchronously: drain the main queue to see its effect.
// Main thread only. Real implementation.
#ifndef PLATFORM_UI_SCENE_H_
#define PLATFORM_UI_SCENE_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "platform/ui/hosting_controller.h"
#include "platform/ui/node.h"
#include "platform/ui/view.h"
#include "platform/uikit/application.h"

namespace platform::ui {

class Scene : public uikit::UIWindow {
 public:
  // Makes the window with a root hosting controller for `root`, adds it to the shared application
  // and schedules the first render pass.
  static std::shared_ptr<Scene> make(AnyView root);
  ~Scene() override;

  std::shared_ptr<UIHostingController> rootHost() const;

  const Snapshot& snapshot() const { return snapshot_; }
  int subscribe(std::function<void(const Snapshot&)> observer);
  void unsubscribe(int token);

  absl::Status perform(int64_t nodeId, const std::string& action, const std::string& value = "");

  // The node with `id` in the current snapshot and its ancestors (outermost first), when it takes
  // input now; null otherwise.
  const Node* interactiveNode(int64_t id, std::vector<const Node*>* ancestors = nullptr) const;
  // Every node that takes input now, in tree order.
  std::vector<const Node*> interactiveNodes() const;

  // Internal: one render pass of this window.
  void render();

 private:
  Scene();
  void publish();
  void index(const NodePtr& node, std::vector<const Node*>& path, bool interactive);
  absl::Status performOn(const Node& node, const std::vector<const Node*>& ancestors,
                         const std::string& action, const std::string& value);
  void deliverURL(const URL& url);

  std::vector<std::shared_ptr<UIHostingController>> rendered_;
  Snapshot snapshot_;
  struct Entry {
    const Node* node;
    std::vector<const Node*> ancestors;
  };
  std::map<int64_t, Entry> interactive_;
  std::vector<const Node*> interactiveOrder_;
  std::map<int64_t, const Node*> all_;
  // The open menu: its identity (nodes keep their identity across passes).
  std::string openMenu_;
  std::vector<std::pair<int, std::function<void(const Snapshot&)>>> observers_;
  int nextToken_ = 1;
};

}  // namespace platform::ui

#endif  // PLATFORM_UI_SCENE_H_
