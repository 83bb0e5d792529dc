/*
 * Runs the render loop and routes input for Scene windows. scheduleUpdate folds change requests
 * into one pass queued on the current runtime's main queue, and runPass renders every Scene
 * window, queuing a follow-up pass when rendering itself asked for one, up to a limit.
 * Scene::render renders the hosting controllers along the presentation chain and tears down those
 * that left, then publish rebuilds the snapshot layers, the open menu and the node indexes and
 * notifies observers. perform checks a node against those indexes before performOn dispatches on
 * the action name.
 */
#include "platform/ui/scene.h"

#include <atomic>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "platform/dispatch/process_mutex.h"
#include "platform/dispatch/runtime.h"
#include "platform/foundation/log.h"
#include "platform/ui/update.h"
#include "platform/uikit/activity_view_controller.h"

namespace platform::ui {

namespace {

ABSL_CONST_INIT platform::dispatch::ProcessMutex loopMuHolder;
ABSL_CONST_INIT absl::Mutex& loopMu = loopMuHolder.get();
// A pass is queued and has not started yet; pendingRuntime is the runtime it was queued on, so a
// request from another runtime still queues a pass of its own.
bool pending ABSL_GUARDED_BY(loopMu) = false;
std::weak_ptr<dispatch::Runtime> pendingRuntime ABSL_GUARDED_BY(loopMu);
// Counts Scenes constructed and not yet destroyed; scheduleUpdate does nothing while it is zero.
std::atomic<int> liveScenes{0};
// Passes asked for by the pass before them (lifecycle actions changing state), in a row. Past the
// limit the loop stops asking, so a screen whose onChange keeps changing its own value cannot spin
// the main queue forever; the next change from outside starts again.
bool inPass ABSL_GUARDED_BY(loopMu) = false;
// Set by scheduleUpdate while a pass renders, instead of queuing; runPass turns it into at most
// one follow-up pass.
bool requestedDuringPass ABSL_GUARDED_BY(loopMu) = false;
int chainedPasses ABSL_GUARDED_BY(loopMu) = 0;
// With 100, the 101st follow-up asked for in a row is dropped with a warning and the count starts
// again from zero.
constexpr int kMaxChainedPasses = 100;

// Windows of the shared application that are not Scenes are skipped.
void renderAll() {
  auto windows = uikit::UIApplication::shared()->windows();
  for (auto& w : windows) {
    if (auto scene = std::dynamic_pointer_cast<Scene>(w)) scene->render();
  }
}

// A view with id 7, type Button and text OK reads `7 (Button "OK")`; other kinds show their kind
// name in place of the type.
std::string describeNode(const Node& n) {
  std::string d = absl::StrCat(n.id, " (", n.kind == Kind::kView ? n.type : name(n.kind));
  if (!n.text.empty()) absl::StrAppend(&d, " \"", n.text, "\"");
  return d + ")";
}

// The "hidden" attribute set by a modifier, separate from the node's own hidden field; index
// checks both.
bool hiddenByModifier(const Node& n) { return n.attr("hidden") == AttrValue(true); }

// Whether node `id` is in `root`'s tree without a hidden or covered node on the way.
bool visibleIn(const Node& root, int64_t id) {
  // The node itself is checked before the id match, so a hidden or covered target counts as not
  // visible.
  if (root.hidden || root.occluded) return false;
  if (root.id == id) return true;
  for (const auto& c : root.children) {
    if (visibleIn(*c, id)) return true;
  }
  if (root.label && visibleIn(*root.label, id)) return true;
  for (const auto& t : root.toolbar) {
    if (visibleIn(*t, id)) return true;
  }
  for (const auto& m : root.modifiers) {
    for (const auto& c : m.content) {
      if (visibleIn(*c, id)) return true;
    }
  }
  return false;
}

// Share sheets and other controllers without a view tree of ours get a node of their own, with an
// id that lasts as long as the controller.
struct ControllerNodes {
  // Controller address to node id; `controllers` maps the id back through a weak pointer, so the
  // registry never keeps a controller alive.
  std::map<const uikit::UIViewController*, int64_t> ids;
  std::map<int64_t, std::weak_ptr<uikit::UIViewController>> controllers;
};

ControllerNodes& controllerNodes() {
  static auto* nodes = new ControllerNodes();
  return *nodes;
}

NodePtr controllerNode(const std::shared_ptr<uikit::UIViewController>& c) {
  auto& registry = controllerNodes();
  // Drops entries of destroyed controllers together with their address mapping before looking up
  // `c`.
  for (auto it = registry.controllers.begin(); it != registry.controllers.end();) {
    if (it->second.expired()) {
      std::erase_if(registry.ids, [&it](const auto& p) { return p.second == it->first; });
      it = registry.controllers.erase(it);
    } else {
      ++it;
    }
  }
  auto [it, inserted] = registry.ids.emplace(c.get(), 0);
  // A new address, or an address whose id now locks to a different controller (the address was
  // reused), gets a fresh id.
  if (inserted || registry.controllers[it->second].lock() != c) {
    it->second = allocateNodeId();
    registry.controllers[it->second] = c;
  }
  auto node = std::make_shared<Node>();
  node->id = it->second;
  node->identity = absl::StrCat("controller", it->second);
  // An empty description, so performOn can read node.desc without a null check.
  node->desc = std::make_shared<ViewDesc>();
  if (auto share = std::dynamic_pointer_cast<uikit::UIActivityViewController>(c)) {
    node->kind = Kind::kShareSheet;
    node->attrs.push_back({"items", absl::StrJoin(share->activityItems(), "\n")});
    node->attrs.push_back({"excluded", absl::StrJoin(share->excludedActivityTypes(), "\n")});
    node->actions = {"complete", "cancel"};
  } else {
    node->kind = Kind::kController;
    node->type = c->className();
  }
  return node;
}

}  // namespace

namespace {

// Declared ahead because enqueuePass posts it.
void runPass();

void enqueuePass(const std::shared_ptr<dispatch::Runtime>& runtime) {
  runtime->mainQueue()->async(&runPass);
}

// pending is cleared before rendering because this pass is the one that was pending; while inPass
// is set, scheduleUpdate only marks requestedDuringPass.
void runPass() {
  {
    absl::MutexLock lock(&loopMu);
    pending = false;
    inPass = true;
    requestedDuringPass = false;
  }
  // Runs without loopMu held, so scheduleUpdate calls made while rendering can take the lock.
  renderAll();
  bool again = false;
  bool dropped = false;
  {
    absl::MutexLock lock(&loopMu);
    inPass = false;
    if (!requestedDuringPass) {
      chainedPasses = 0;
    } else if (++chainedPasses > kMaxChainedPasses) {
      chainedPasses = 0;
      dropped = true;
    } else {
      // A follow-up is queued only when no pass is pending already.
      again = !pending;
      pending = true;
      pendingRuntime = dispatch::Runtime::current();
    }
  }
  // Queuing and logging happen after the lock is released.
  if (again) {
    enqueuePass(dispatch::Runtime::current());
  } else if (dropped) {
    platform::log(LogLevel::kWarning,
                  absl::StrCat("Render passes kept asking for another pass ", kMaxChainedPasses,
                               " times in a row (an onChange or onAppear action changing what "
                               "it watches?); stopped until the next change."));
  }
}

}  // namespace

void scheduleUpdate() {
  // Three State writes before the main queue drains queue one pass: the first sets pending, the
  // next two find it pending for the same runtime and return.
  if (liveScenes.load() == 0) return;
  auto runtime = dispatch::Runtime::current();
  {
    absl::MutexLock lock(&loopMu);
    if (inPass) {
      requestedDuringPass = true;
      return;
    }
    if (pending && pendingRuntime.lock() == runtime) return;
    pending = true;
    pendingRuntime = runtime;
  }
  // Queued outside the lock.
  enqueuePass(runtime);
}

Scene::Scene() { ++liveScenes; }

Scene::~Scene() { --liveScenes; }

// The constructor is private, so make is the way to get a Scene and the live count is already
// nonzero when the first pass is scheduled. The URL handler holds only a weak pointer, so it never
// keeps the scene alive.
std::shared_ptr<Scene> Scene::make(AnyView root) {
  std::shared_ptr<Scene> scene(new Scene());
  scene->setRootViewController(std::make_shared<UIHostingController>(std::move(root)));
  // Changes inside the UI kit layer then request render passes too.
  uikit::setDisplayInvalidationHook(&scheduleUpdate);
  std::weak_ptr<Scene> weak = scene;
  uikit::UIApplication::shared()->setIncomingURLHandler([weak](const URL& url) {
    if (auto s = weak.lock()) s->deliverURL(url);
  });
  scene->makeKeyAndVisible();
  scheduleUpdate();
  return scene;
}

std::shared_ptr<UIHostingController> Scene::rootHost() const {
  // Null when the root controller is not a hosting controller.
  return std::dynamic_pointer_cast<UIHostingController>(rootViewController());
}

int Scene::subscribe(std::function<void(const Snapshot&)> observer) {
  observers_.emplace_back(nextToken_, std::move(observer));
  // Tokens start at 1 and only grow; unsubscribing an unknown token changes nothing.
  return nextToken_++;
}

void Scene::unsubscribe(int token) {
  std::erase_if(observers_, [token](const auto& p) { return p.first == token; });
}

// Walks the root and then each presented controller in turn, so a parent renders before the
// content it presents; one EnvironmentValues, default-constructed for each pass, goes to every
// hosting controller.
void Scene::render() {
  EnvironmentValues environment;
  std::vector<std::shared_ptr<UIHostingController>> now;
  for (auto c = rootViewController(); c; c = c->presentedViewController()) {
    if (auto host = std::dynamic_pointer_cast<UIHostingController>(c)) {
      host->render(environment);
      now.push_back(host);
    }
  }
  // Controllers that left the chain: kept until here so their content sees onDisappear.
  for (auto& host : rendered_) {
    if (std::find(now.begin(), now.end(), host) == now.end()) host->teardown();
  }
  rendered_ = std::move(now);
  publish();
}

void Scene::publish() {
  // The generation grows on every publish, including those that only open or close a menu.
  snapshot_.generation++;
  snapshot_.layers.clear();
  snapshot_.openMenu.reset();
  interactive_.clear();
  interactiveOrder_.clear();
  all_.clear();

  auto chain = presentationChain();
  for (size_t i = 0; i < chain.size(); ++i) {
    const auto& c = chain[i];
    Layer layer;
    layer.controller = c->className();
    // The first layer is "root"; the others are named by their modal presentation style.
    layer.style = i == 0 ? "root" : uikit::name(c->modalPresentationStyle());
    layer.statusBarStyle = uikit::name(c->preferredStatusBarStyle());
    layer.transition = uikit::name(c->modalTransitionStyle());
    layer.background = c->view()->backgroundColor().description();
    layer.beingPresented = c->isBeingPresented();
    layer.beingDismissed = c->isBeingDismissed();
    if (auto host = std::dynamic_pointer_cast<UIHostingController>(c)) {
      layer.root = host->tree();
    } else {
      layer.root = controllerNode(c);
    }
    snapshot_.layers.push_back(std::move(layer));
  }
  // Layers presented from content that is hidden or covered now.
  for (size_t i = 1; i < chain.size(); ++i) {
    Layer& layer = snapshot_.layers[i];
    const Layer& below = snapshot_.layers[i - 1];
    auto host = std::dynamic_pointer_cast<UIHostingController>(chain[i]);
    // Once a layer's presenter is hidden, every layer above it is marked too; layers from other
    // controllers or with no presenting node keep the default.
    if (below.presenterHidden) {
      layer.presenterHidden = true;
    } else if (host && host->presentingNodeId() != 0 && below.root) {
      layer.presenterHidden = !visibleIn(*below.root, host->presentingNodeId());
    }
  }
  // Only the topmost layer not being dismissed takes input; when all of them are being dismissed,
  // none does.
  for (auto it = snapshot_.layers.rbegin(); it != snapshot_.layers.rend(); ++it) {
    if (!it->beingDismissed) {
      it->interactive = true;
      break;
    }
  }

  std::vector<const Node*> path;
  for (auto& layer : snapshot_.layers) {
    // Every layer goes into all_ with interactive off, so perform can tell "not interactive now"
    // from "not there"; index pushes and pops its own entries, so path is empty again after each
    // call.
    if (layer.root) index(layer.root, path, false);
  }
  const Layer* top = snapshot_.interactiveLayer();
  NodePtr menuOwner;
  // The open menu is looked for by identity in the interactive layer only, skipping hidden or
  // covered subtrees; when it is not found there, openMenu_ is cleared and the menu closes.
  if (top && top->root && !openMenu_.empty()) {
    std::function<void(const NodePtr&)> find = [&](const NodePtr& n) {
      if (menuOwner || n->hidden || n->occluded) return;
      if (n->identity == openMenu_) {
        menuOwner = n;
        return;
      }
      for (auto& c : n->children) find(c);
      if (n->label) find(n->label);
      for (auto& t : n->toolbar) find(t);
      for (auto& m : n->modifiers) {
        for (auto& c : m.content) find(c);
      }
    };
    find(top->root);
  }
  if (!menuOwner) openMenu_.clear();
  if (menuOwner) {
    snapshot_.openMenu = menuOwner;
    // The menu's owner becomes an ancestor of each item, which is how choose finds the picker; a
    // picker's items are its children, other menus use the menu list.
    path.push_back(menuOwner.get());
    const auto& items = menuOwner->kind == Kind::kPicker ? menuOwner->children : menuOwner->menu;
    for (auto& item : items) index(item, path, true);
    path.pop_back();
  } else if (top && top->root) {
    index(top->root, path, true);
  }
  // Iterates over a copy, so an observer may subscribe or unsubscribe while being called.
  auto observers = observers_;
  for (auto& [token, o] : observers) o(snapshot_);
}

// A hidden, covered or modifier-hidden node turns interactive off for itself and its whole
// subtree. path holds the ancestors outermost first and each entry keeps its own copy. Menu items
// are always indexed as not interactive here; they take input only through the open-menu branch of
// publish.
void Scene::index(const NodePtr& node, std::vector<const Node*>& path, bool interactive) {
  all_[node->id] = node.get();
  if (interactive && (node->hidden || node->occluded || hiddenByModifier(*node))) {
    interactive = false;
  }
  if (interactive) {
    interactive_[node->id] = Entry{node.get(), path};
    interactiveOrder_.push_back(node.get());
  }
  path.push_back(node.get());
  for (auto& c : node->children) index(c, path, interactive);
  if (node->label) index(node->label, path, interactive);
  for (auto& t : node->toolbar) index(t, path, interactive);
  for (auto& m : node->modifiers) {
    for (auto& c : m.content) index(c, path, interactive);
  }
  for (auto& m : node->menu) index(m, path, false);
  path.pop_back();
}

const Node* Scene::interactiveNode(int64_t id, std::vector<const Node*>* ancestors) const {
  auto it = interactive_.find(id);
  if (it == interactive_.end()) return nullptr;
  // Ancestors are written only when the node is found.
  if (ancestors) *ancestors = it->second.ancestors;
  return it->second.node;
}

std::vector<const Node*> Scene::interactiveNodes() const { return interactiveOrder_; }

absl::Status Scene::perform(int64_t nodeId, const std::string& action, const std::string& value) {
  if (nodeId == 0) {
    if (action == "closeMenu") {
      openMenu_.clear();
      publish();
      return absl::OkStatus();
    }
    if (action == "dismiss") {
      auto chain = presentationChain();
      std::shared_ptr<uikit::UIViewController> top;
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!(*it)->isBeingDismissed()) {
          top = *it;
          break;
        }
      }
      // Fails when nothing besides the root is left undismissed.
      if (!top || top == chain.front()) {
        return absl::FailedPreconditionError("nothing is presented");
      }
      auto host = std::dynamic_pointer_cast<UIHostingController>(top);
      // A hosting controller can be swiped away only when it presents a sheet; any other
      // controller only with the page sheet style.
      bool swipeable =
          host ? host->presentationKind() == "sheet"
               : top->modalPresentationStyle() == uikit::UIModalPresentationStyle::kPageSheet;
      if (!swipeable) {
        return absl::FailedPreconditionError(
            absl::StrCat(uikit::describe(top.get()), " cannot be swiped away"));
      }
      top->dismiss(true);
      return absl::OkStatus();
    }
    return absl::InvalidArgumentError(absl::StrCat("unknown scene action \"", action, "\""));
  }
  auto it = interactive_.find(nodeId);
  // A node that exists but is outside the interactive part fails differently from an id that is
  // not in any layer.
  if (it == interactive_.end()) {
    auto any = all_.find(nodeId);
    if (any != all_.end()) {
      return absl::FailedPreconditionError(
          absl::StrCat("node ", describeNode(*any->second),
                       " does not take input now (not in the interactive layer, hidden or "
                       "covered)"));
    }
    return absl::NotFoundError(absl::StrCat("no node ", nodeId, " in the current tree"));
  }
  Entry entry = it->second;  // a copy: acting may publish a new index
  // Disabled on the node or on any ancestor refuses the action.
  if (entry.node->disabled || std::any_of(entry.ancestors.begin(), entry.ancestors.end(),
                                          [](const Node* n) { return n->disabled; })) {
    return absl::FailedPreconditionError(
        absl::StrCat("node ", describeNode(*entry.node), " is disabled"));
  }
  if (!entry.node->accepts(action)) {
    return absl::InvalidArgumentError(
        absl::StrCat("node ", describeNode(*entry.node), " does not accept \"", action, "\""));
  }
  // Nodes stay alive until the next render pass replaces the trees, which never happens inside
  // an action.
  return performOn(*entry.node, entry.ancestors, action, value);
}

absl::Status Scene::performOn(const Node& node, const std::vector<const Node*>& ancestors,
                              const std::string& action, const std::string& value) {
  const ViewDesc& desc = *node.desc;
  const bool inMenu = !openMenu_.empty();
  // Republishes only when a menu was open as the action began.
  auto closeMenu = [this, inMenu] {
    if (inMenu) {
      openMenu_.clear();
      publish();
    }
  };
  auto choose = [&]() -> absl::Status {
    // Searches the ancestors innermost first, so the nearest picker gets the selection; the menu
    // closes before the selection is set.
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
      if ((*it)->kind == Kind::kPicker && (*it)->desc->picker) {
        auto picker = (*it)->desc->picker;
        auto tag = *desc.tag;
        closeMenu();
        picker->set(tag);
        return absl::OkStatus();
      }
    }
    return absl::FailedPreconditionError("option outside a picker");
  };

  // A platform view's own actions are checked first, so one of them named like a built-in action
  // (such as "tap") takes its place.
  if (desc.representableActions) {
    auto it = desc.representableActions->find(action);
    if (it != desc.representableActions->end()) {
      auto f = it->second;
      f(value);
      return absl::OkStatus();
    }
  }
  if (action == "tap") {
    // Tapping a menu or picker opens it, replacing any open menu. For everything else the first
    // match wins: option, action, handler, toggle flip, then text focus; only the option, action
    // and handler paths close an open menu.
    if (node.kind == Kind::kMenu || node.kind == Kind::kPicker) {
      openMenu_ = node.identity;
      publish();
      return absl::OkStatus();
    }
    if (node.kind == Kind::kPickerOption) return choose();
    if (desc.action) {
      auto run = desc.action;
      closeMenu();
      run();
      return absl::OkStatus();
    }
    if (node.handler) {
      auto handler = node.handler;
      closeMenu();
      handler("tap", value);
      return absl::OkStatus();
    }
    if (desc.isOn) {
      desc.isOn->set(!desc.isOn->get());
      return absl::OkStatus();
    }
    if (desc.textBinding) {
      if (desc.focus) desc.focus->set(true);
      return absl::OkStatus();
    }
    return absl::InvalidArgumentError("nothing to tap");
  }
  if (action == "longPress") {
    // Opens this node's menu by identity; publish keeps it open only if the node is in the
    // interactive layer.
    openMenu_ = node.identity;
    publish();
    return absl::OkStatus();
  }
  if (action == "choose") {
    if (node.kind == Kind::kPickerOption) return choose();
    // A menu item is not a picker option, so it runs as a tap.
    return performOn(node, ancestors, "tap", value);
  }
  if (action == "setText") {
    if (desc.focus) desc.focus->set(true);
    desc.textBinding->set(value);
    return absl::OkStatus();
  }
  if (action == "submit") {
    // The field's own actions run first, then each ancestor's from the innermost outwards: a field
    // with one action inside a form with one runs the field's, then the form's.
    std::vector<Action> actions(desc.onSubmit.begin(), desc.onSubmit.end());
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
      for (const auto& a : (*it)->desc->onSubmit) actions.push_back(a);
    }
    for (auto& a : actions) a();
    return absl::OkStatus();
  }
  if (action == "toggle") {
    if (value.empty()) {
      desc.isOn->set(!desc.isOn->get());
    } else if (value == "true" || value == "false") {
      desc.isOn->set(value == "true");
    } else {
      return absl::InvalidArgumentError(
          absl::StrCat("a toggle takes true or false, not \"", value, "\""));
    }
    return absl::OkStatus();
  }
  if (action == "search" || action == "back" || action == "more") {
    // Forwarded to the node's handler under the action's own name.
    node.handler(action, value);
    return absl::OkStatus();
  }
  if (action == "complete" || action == "cancel") {
    auto& registry = controllerNodes();
    auto share = std::dynamic_pointer_cast<uikit::UIActivityViewController>(
        registry.controllers[node.id].lock());
    if (!share) return absl::FailedPreconditionError("the share sheet is gone");
    // complete passes the chosen activity type; cancel passes an empty type with success false. A
    // false return means the sheet does not offer that type.
    bool ok = action == "complete" ? share->complete(value, true) : share->complete("", false);
    if (!ok) {
      return absl::InvalidArgumentError(
          absl::StrCat("the share sheet does not offer \"", value, "\""));
    }
    return absl::OkStatus();
  }
  return absl::InvalidArgumentError(absl::StrCat("unknown action \"", action, "\""));
}

void Scene::deliverURL(const URL& url) {
  // Handlers from the whole chain are collected before any runs, so a handler that changes the
  // presentation does not disturb the walk.
  std::vector<std::function<void(const URL&)>> handlers;
  for (auto c = rootViewController(); c; c = c->presentedViewController()) {
    if (auto host = std::dynamic_pointer_cast<UIHostingController>(c)) {
      for (const auto& h : host->graph().urlHandlers()) handlers.push_back(h);
    }
  }
  for (auto& h : handlers) h(url);
}

}  // namespace platform::ui
