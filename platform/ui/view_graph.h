// The render pass of one view tree (internal to the ui library; the hosting controller owns one).
//
// update() rebuilds the tree from the root view, in this order:
//   1. evaluate: every composite view at its identity (its slot is created once and updated in
//      place), environment applied top down, navigation levels resolved from active links;
//      lazy grids build only the items of their window (view.h);
//   2. occlusion: in each z-stack, layers under one that covers the screen are marked occluded;
//   3. lifecycle: onDisappear for nodes that were on screen and are not now (old tree order,
//      deepest first); storage dropped for identities no longer in the tree (StateObjects
//      released); onAppear for nodes on screen now that were not before (tree order, parents
//      first); onChange where a watched value differs from the one seen in the previous pass (never
//      on the first).
// A node is on screen unless it is in a navigation level under the top one. Occlusion does not
// change lifecycle.
//
// Each navigation view keeps a navigation controller whose stack holds one controller per level
// (kept while the level's identity stays; a change of the stack is animated once the navigation
// controller has appeared). The hosting controller makes the pass's navigation controllers its
// children, so each level appears and disappears as a controller of its own.
#ifndef PLATFORM_UI_VIEW_GRAPH_H_
#define PLATFORM_UI_VIEW_GRAPH_H_

#include <any>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/environment.h"
#include "platform/ui/node.h"
#include "platform/ui/view.h"
#include "platform/uikit/navigation.h"
#include "platform/uikit/view_controller.h"

namespace platform::ui {

// The controller of one navigation level. Its content is drawn in the hosting controller's tree;
// the controller stands for the level on screen, named after the screen the level shows: the
// composite view at the level's top, looking through views whose body is just another view (e.g.
// "SettingsView" for a lazily built settings screen), else "UIHostingController".
class NavigationLevelController : public uikit::UIViewController {
 public:
  explicit NavigationLevelController(std::string screenType) : screenType_(std::move(screenType)) {}
  std::string className() const override { return screenType_; }

 private:
  std::string screenType_;
};

// A fresh node id (ids are unique in the process).
int64_t allocateNodeId();

// A presentation modifier of a node on screen, keyed by the node's identity and its index.
struct PresentationRequest {
  std::string key;
  PresentationDesc desc;
  std::shared_ptr<const EnvironmentValues> environment;  // what the presented content inherits
  int64_t nodeId = 0;                                    // the presenting node
};

class ViewGraph {
 public:
  explicit ViewGraph(std::string prefix);
  ~ViewGraph();
  ViewGraph(const ViewGraph&) = delete;
  ViewGraph& operator=(const ViewGraph&) = delete;

  const NodePtr& update(const AnyView& root, const EnvironmentValues& environment);
  // The tree leaves the screen: onDisappear for what was on screen, then all storage is dropped.
  void teardown();

  const NodePtr& tree() const { return tree_; }
  const std::vector<PresentationRequest>& presentations() const { return presentations_; }
  const std::vector<std::function<void(const URL&)>>& urlHandlers() const { return urlHandlers_; }
  // The navigation controllers of the navigation views in the tree.
  const std::vector<std::shared_ptr<uikit::UINavigationController>>& navigationControllers() const {
    return navigationControllers_;
  }

 private:
  struct IdentityState;
  struct Pass;
  struct LazyWindow;

  IdentityState& stateFor(const std::string& identity, Pass& pass);
  int64_t idFor(const std::string& identity);
  NodePtr eval(const AnyView& view, const std::string& identity, EnvironmentValues env, Pass& pass);
  void evalChildren(const ViewDesc& desc, Node& node, const EnvironmentValues& env, Pass& pass,
                    LazyWindow* window = nullptr);
  void evalLazyGrid(const ViewDesc& desc, Node& node, const EnvironmentValues& env, Pass& pass);
  NodePtr evalNavigation(const ViewDesc& desc, NodePtr node, const EnvironmentValues& env,
                         Pass& pass);
  NodePtr makeLevel(NodePtr content, const std::string& identity, size_t depth, Pass& pass);
  void markOcclusion(Node& node);
  // `uncovered`: no occluded node on the way from the root.
  void collect(const NodePtr& node, bool onScreen, bool uncovered, Pass& pass);
  void runLifecycle(Pass& pass);
  void drop(const std::string& identity);

  std::string prefix_;
  std::map<std::string, std::unique_ptr<IdentityState>> states_;
  std::map<std::string, int64_t> ids_;
  NodePtr tree_;
  // Nodes on screen with appear/disappear handlers, in tree order, from the last pass.
  std::vector<NodePtr> onScreen_;
  std::vector<PresentationRequest> presentations_;
  std::vector<std::function<void(const URL&)>> urlHandlers_;
  std::vector<std::shared_ptr<uikit::UINavigationController>> navigationControllers_;
};

}  // namespace platform::ui

#endif  // PLATFORM_UI_VIEW_GRAPH_H_
