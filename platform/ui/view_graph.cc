/*
 * Turns an AnyView tree into a tree of Nodes for renderers and keeps, per identity path, what must
 * outlive one pass: composite view values at stable addresses, their state storage and
 * environment, node ids, link flags, lazy-grid windows and navigation controllers. Each update
 * runs eval over the tree, with evalChildren, evalLazyGrid and evalNavigation for the special
 * kinds. Then collect gathers what is on screen, the presentations, the URL handlers and the
 * change watches. Then runLifecycle fires onDisappear, drops state for identities the pass did not
 * reach, fires onAppear and runs change actions. A view that leaves and comes back therefore
 * starts with fresh state and a new id.
 */
#include "platform/ui/view_graph.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "absl/strings/str_cat.h"
#include "platform/foundation/log.h"
#include "platform/ui/state.h"
#include "platform/ui/update.h"
#include "platform/uikit/application.h"
#include "platform/uikit/navigation.h"

namespace platform::ui {

namespace {

// Shared by every graph, so node ids do not repeat across graphs; being atomic, concurrent graphs
// still draw distinct ids.
std::atomic<int64_t> nextNodeId{1};
// Cap on the levels one navigation view builds, root included: with all links active, the stack
// stops after the 63rd pushed destination.
constexpr size_t kMaxNavigationDepth = 64;

// Composites, representables and shapes are told apart by type name, so two composite types at one
// position get different identities; all other kinds use their kind's name.
std::string kindTag(const ViewDesc& desc) {
  if (desc.kind == Kind::kView || desc.kind == Kind::kRepresentable || desc.kind == Kind::kShape) {
    return desc.type;
  }
  return name(desc.kind);
}

// One step of an identity path: the position, or '#' plus the explicit id in its place, optionally
// prefixed by an If branch, then ':' and the kind tag; index 2 gives "2:<tag>", explicit id "a"
// under branch B gives "B.#a:<tag>".
std::string segment(size_t index, const ViewDesc& child, const std::optional<std::string>& branch) {
  std::string base = child.explicitId ? absl::StrCat("#", *child.explicitId) : absl::StrCat(index);
  if (branch) base = absl::StrCat(*branch, ".", base);
  return absl::StrCat(base, ":", kindTag(child));
}

// Keeps each action name once, so several sources asking for "tap" on one node leave a single
// entry.
void addAction(Node& node, const char* action) {
  if (!node.accepts(action)) node.actions.push_back(action);
}

// True only when every bit of kAllEdges is set; extra bits do not matter.
bool allEdges(unsigned edges) { return (edges & kAllEdges) == kAllEdges; }

// Child indices in drawing order by ascending zIndex; stable_sort keeps declaration order among
// ties, so zIndex [1, 0, 0] gives [1, 2, 0].
std::vector<size_t> zOrder(const Node& stack) {
  std::vector<size_t> order(stack.children.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&stack](size_t a, size_t b) {
    return stack.children[a]->desc->zIndex < stack.children[b]->desc->zIndex;
  });
  return order;
}

// Whether `node` fills the screen with something that hides what is behind it.
bool coversScreen(const Node& node) {
  switch (node.kind) {
    case Kind::kView:
    case Kind::kGroup:
      return !node.children.empty() && coversScreen(*node.children.front());
    case Kind::kZStack:
      return !node.children.empty() && coversScreen(*node.children[zOrder(node).front()]);
    case Kind::kColor:
    case Kind::kGradient:
      return node.attr("opaque") == AttrValue(true) && allEdges(node.desc->ignoresSafeArea);
    case Kind::kRepresentable:
      return allEdges(node.desc->ignoresSafeArea);
    default:
      return false;
  }
}

// A child of a lazy grid whose own children are the grid's items: a group or ForEach that adds
// nothing of its own (the browser draws it the same way).
bool transparentItem(const ViewDesc& d) {
  // Such a child takes no slot in the window itself: evalChildren hands the window on to it, so
  // each of its own items counts instead.
  return (d.kind == Kind::kForEach || d.kind == Kind::kGroup) && d.modifiers.empty() && !d.action &&
         d.menu.empty();
}
// Tagged options of a picker: its children, looking through ForEach and groups.
void collectOptions(const NodePtr& node, std::vector<NodePtr>& out) {
  // A tagged node is an option and its subtree is not searched further; only ForEach, groups and
  // composite views are looked through, so a tag inside a stack is not found.
  if (node->desc && node->desc->tag) {
    out.push_back(node);
    return;
  }
  if (node->kind == Kind::kForEach || node->kind == Kind::kGroup || node->kind == Kind::kView) {
    for (auto& c : node->children) collectOptions(c, out);
  }
}

// The name a level's controller takes from the level's content (see NavigationLevelController).
std::string screenTypeOf(const NodePtr& content) {
  const Node* n = content.get();
  // Follows a chain of composites whose single child is another composite: A whose body is B whose
  // body is a VStack yields B's type; anything else falls back to "UIHostingController".
  while (n->kind == Kind::kView && n->children.size() == 1 && n->children[0]->kind == Kind::kView) {
    n = n->children[0].get();
  }
  return n->kind == Kind::kView && !n->type.empty() ? n->type : "UIHostingController";
}

// Pre-order walk of a level's own tree: not into nested navigation views.
template <class F>
void walkLevel(const NodePtr& node, F&& f) {
  // Visits labels and modifier content too, but not menus or toolbars, and stops at nested
  // navigation views so their titles and links belong to their own stack.
  f(node);
  for (auto& c : node->children) {
    if (c->kind != Kind::kNavigationView) walkLevel(c, f);
  }
  if (node->label) walkLevel(node->label, f);
  for (auto& m : node->modifiers) {
    for (auto& c : m.content) walkLevel(c, f);
  }
}

}  // namespace

// Post-increment starting at 1, so the first id handed out is 1 and 0 stays the unset value idFor
// starts from.
int64_t allocateNodeId() { return nextNodeId++; }

// Held through unique_ptr in states_, so slot, storage and env keep their addresses while other
// identities are added or erased; registerLiveView is given those addresses and they must stay
// valid until unregisterLiveView.
struct ViewGraph::IdentityState {
  std::unique_ptr<ViewSlot> slot;
  std::map<size_t, std::shared_ptr<void>> storage;
  EnvironmentValues env;
  // Per-kind data kept across passes: "active" for links, "window" for lazy grids, "nav",
  // "levelIds" and "levelControllers" for navigation views, "change.<i>" for onChange watches.
  std::map<std::string, std::any> extras;
};

// What is left of a lazy grid's window while its items are built.
struct ViewGraph::LazyWindow {
  // Items still allowed; each item that is not transparent takes one when built.
  size_t left = 0;
  bool more = false;  // an item was left out
};

struct ViewGraph::Pass {
  // Set for the next eval only: the child it evaluates is a group or ForEach whose items are
  // items of a lazy grid, and take their places from this window.
  LazyWindow* lazy = nullptr;
  // Identities reached in this pass; runLifecycle drops the state and ids of all others.
  std::set<std::string> seen;
  std::vector<NodePtr> onScreen;
  // A node and an index into its desc's onChange.
  std::vector<std::pair<NodePtr, size_t>> watches;
  std::vector<PresentationRequest> presentations;
  std::vector<std::function<void(const URL&)>> urlHandlers;
  std::vector<std::shared_ptr<uikit::UINavigationController>> navigationControllers;
};

ViewGraph::ViewGraph(std::string prefix) : prefix_(std::move(prefix)) {}

// Live views are unregistered here without running onDisappear handlers; teardown is the path that
// runs them.
ViewGraph::~ViewGraph() {
  for (auto& [identity, state] : states_) {
    if (state->slot) detail::unregisterLiveView(state->slot->object());
  }
}

// Marks the identity seen and creates its state on first use; the reference stays valid because
// the state lives behind a unique_ptr.
ViewGraph::IdentityState& ViewGraph::stateFor(const std::string& identity, Pass& pass) {
  pass.seen.insert(identity);
  auto& slot = states_[identity];
  if (!slot) slot = std::make_unique<IdentityState>();
  return *slot;
}

// An identity keeps its id across passes for as long as runLifecycle keeps it in ids_; a new id is
// allocated only on first insertion.
int64_t ViewGraph::idFor(const std::string& identity) {
  auto [it, inserted] = ids_.emplace(identity, 0);
  if (inserted) it->second = allocateNodeId();
  return it->second;
}

// The order matters: collect reads the hidden and occluded flags that eval sets, and runLifecycle
// needs both the seen set and the on-screen list.
const NodePtr& ViewGraph::update(const AnyView& root, const EnvironmentValues& environment) {
  Pass pass;
  tree_ = eval(root, absl::StrCat(prefix_, "/", segment(0, root.desc(), std::nullopt)), environment,
               pass);
  collect(tree_, true, true, pass);
  presentations_ = std::move(pass.presentations);
  urlHandlers_ = std::move(pass.urlHandlers);
  navigationControllers_ = std::move(pass.navigationControllers);
  runLifecycle(pass);
  return tree_;
}

NodePtr ViewGraph::eval(const AnyView& view, const std::string& identity, EnvironmentValues env,
                        Pass& pass) {
  // Taken and cleared at once so the window reaches only this node's own children, never deeper
  // evals.
  LazyWindow* window = std::exchange(pass.lazy, nullptr);
  const ViewDesc& desc = view.desc();
  // Environment modifiers apply in order to this node's copy; the caller's env is untouched.
  for (const auto& f : desc.environment) f(env);
  auto node = std::make_shared<Node>();
  node->kind = desc.kind;
  node->type = desc.type;
  node->text = desc.text;
  node->image = desc.image;
  node->attrs = desc.attrs;
  node->identity = identity;
  node->desc = view.descPtr();
  node->disabled = desc.disabled;
  node->id = idFor(identity);
  pass.seen.insert(identity);

  switch (desc.kind) {
    case Kind::kView: {
      IdentityState& st = stateFor(identity, pass);
      // The first pass for this identity makes the slot; later passes copy the new value into the
      // same storage, so `this` captured by earlier actions still points at the live view.
      if (!st.slot) {
        st.slot = desc.composite->makeSlot();
        detail::registerLiveView(
            {static_cast<const char*>(st.slot->object()), st.slot->size(), &st.storage, &st.env});
      } else {
        desc.composite->assignTo(*st.slot);
      }
      // Stored before body runs so reads of the environment in body, and navigation destinations
      // built later from a link's state, see this pass's values.
      st.env = env;
      AnyView body = st.slot->body();
      node->children.push_back(eval(
          body, absl::StrCat(identity, "/", segment(0, body.desc(), std::nullopt)), env, pass));
      break;
    }
    case Kind::kNavigationView:
      // Returns directly: the label, menu, toolbar, modifier and action handling below is not
      // applied to a navigation view node.
      return evalNavigation(desc, node, env, pass);
    case Kind::kNavigationLink: {
      IdentityState& st = stateFor(identity, pass);
      st.env = env;
      // The link's own active flag lives in identity state so it survives passes; it is used only
      // when the link has no isActive binding.
      auto& flag = st.extras["active"];
      if (!flag.has_value()) flag = std::make_shared<bool>(false);
      auto own = std::any_cast<std::shared_ptr<bool>>(flag);
      auto binding = desc.linkIsActive;
      node->handler = [own, binding](const std::string& action, const std::string&) {
        if (action != "tap") return;
        if (binding) {
          binding->set(true);
        } else {
          *own = true;
          // A plain flag notifies no one, so a new pass is scheduled explicitly.
          scheduleUpdate();
        }
      };
      // evalNavigation reads this attribute to choose which link's destination to push.
      node->attrs.push_back({"isActive", binding ? binding->get() : *own});
      addAction(*node, "tap");
      evalChildren(desc, *node, env, pass);
      break;
    }
    case Kind::kLazyVGrid:
    case Kind::kLazyHGrid:
      evalLazyGrid(desc, *node, env, pass);
      break;
    default:
      evalChildren(desc, *node, env, pass, window);
      break;
  }

  if (desc.label) {
    node->label = eval(*desc.label, absl::StrCat(identity, "/label:", kindTag(desc.label->desc())),
                       env, pass);
  }
  for (size_t i = 0; i < desc.menu.size(); ++i) {
    node->menu.push_back(eval(desc.menu[i],
                              absl::StrCat(identity, "/menu.", segment(i, desc.menu[i].desc(), {})),
                              env, pass));
  }
  for (size_t i = 0; i < desc.toolbar.size(); ++i) {
    node->toolbar.push_back(eval(
        desc.toolbar[i],
        absl::StrCat(identity, "/toolbar.", segment(i, desc.toolbar[i].desc(), {})), env, pass));
  }
  for (size_t i = 0; i < desc.modifiers.size(); ++i) {
    const auto& m = desc.modifiers[i];
    // Modifier content paths carry the modifier's name and index, e.g. an overlay at modifier
    // index 3 gives ".../overlay3.0:<tag>" for its first view, so two overlays never collide.
    Modifier out{m.name, m.args, {}};
    for (size_t j = 0; j < m.content.size(); ++j) {
      out.content.push_back(
          eval(m.content[j],
               absl::StrCat(identity, "/", m.name, i, ".", segment(j, m.content[j].desc(), {})),
               env, pass));
    }
    node->modifiers.push_back(std::move(out));
  }

  if (desc.action) addAction(*node, "tap");
  if (desc.representableActions) {
    for (const auto& [action, f] : *desc.representableActions) {
      // Representable action names are std::string, so the const char* helper is not used here.
      if (!node->accepts(action)) node->actions.push_back(action);
    }
  }
  if (desc.kind == Kind::kMenu) addAction(*node, "tap");
  if (desc.textBinding) {
    addAction(*node, "tap");
    addAction(*node, "setText");
    addAction(*node, "submit");
    if (desc.kind == Kind::kSecureField) {
      // The secret itself never leaves the model: renderers get its length only.
      node->attrs.push_back({"length", static_cast<int64_t>(desc.textBinding->get().size())});
    } else {
      node->attrs.push_back({"value", desc.textBinding->get()});
    }
  }
  if (desc.isOn) {
    addAction(*node, "tap");
    addAction(*node, "toggle");
    node->attrs.push_back({"isOn", desc.isOn->get()});
  }
  if (desc.focus) node->attrs.push_back({"focused", desc.focus->get()});
  // A context menu on any node other than a Menu is opened by a long press.
  if (!desc.menu.empty() && desc.kind != Kind::kMenu) addAction(*node, "longPress");
  if (desc.kind == Kind::kPicker && desc.picker) {
    addAction(*node, "tap");
    std::vector<NodePtr> options;
    // Options are gathered after the children are built, so ForEach items and composite bodies are
    // already nodes.
    for (auto& c : node->children) collectOptions(c, options);
    std::any current = desc.picker->get();
    for (auto& o : options) {
      // The model's equal is false for tags of another type, so such options stay unselected.
      bool selected = desc.picker->equal(current, *o->desc->tag);
      o->kind = Kind::kPickerOption;
      o->attrs.push_back({"selected", selected});
      addAction(*o, "choose");
      addAction(*o, "tap");
      if (selected) node->attrs.push_back({"selection", o->text});
    }
  }
  // Marks the children hidden behind a full-screen one so collect treats them as covered.
  if (desc.kind == Kind::kZStack) markOcclusion(*node);
  // Presentations get a copy of the environment in effect here, passed on by collect.
  if (!desc.presentations.empty()) node->environment = std::make_shared<EnvironmentValues>(env);
  return node;
}

void ViewGraph::evalChildren(const ViewDesc& desc, Node& node, const EnvironmentValues& env,
                             Pass& pass, LazyWindow* window) {
  // Segments already used under this node, to catch duplicate ids.
  std::set<std::string> used;
  const size_t count = desc.items ? desc.items->count : desc.children.size();
  for (size_t i = 0; i < count; ++i) {
    // A ForEach's item is made here, one at a time: past the window, only the first is.
    const AnyView child = desc.items ? desc.items->view(i) : desc.children[i];
    const bool transparent = window && transparentItem(child.desc());
    // A transparent child passes even with nothing left, so its own items reach this check and set
    // more themselves.
    if (window && window->left == 0 && !transparent) {
      window->more = true;
      break;
    }
    std::string seg = segment(i, child.desc(), desc.branch);
    // Explicit ids replace positions, so items with id 7 at positions 3 and 5 both give
    // "#7:<tag>"; the second becomes "#7:<tag>~5" to stay distinct.
    if (!used.insert(seg).second) {
      platform::log(LogLevel::kWarning,
                    absl::StrCat("ForEach: the ID ", child.desc().explicitId.value_or(seg),
                                 " occurs multiple times within the collection, this will "
                                 "give undefined results!"));
      seg = absl::StrCat(seg, "~", i);
    }
    if (transparent) {
      // The child's eval picks the window up through pass.lazy and hands it to its own children.
      pass.lazy = window;  // its own items count, not itself
    } else if (window) {
      --window->left;
    }
    node.children.push_back(eval(child, absl::StrCat(node.identity, "/", seg), env, pass));
  }
}

void ViewGraph::evalLazyGrid(const ViewDesc& desc, Node& node, const EnvironmentValues& env,
                             Pass& pass) {
  IdentityState& st = stateFor(node.identity, pass);
  // The window size outlives passes in identity state and is shared with the handler below through
  // the shared_ptr.
  auto& sizeAny = st.extras["window"];
  if (!sizeAny.has_value()) sizeAny = std::make_shared<size_t>(kLazyGridPage);
  auto size = std::any_cast<std::shared_ptr<size_t>>(sizeAny);
  // With 150 items the first pass builds 60 and sets more; each "more" adds 60, so the third pass
  // builds all 150 and no longer offers the action.
  LazyWindow window{*size};
  evalChildren(desc, node, env, pass, &window);
  // With nothing left out the grid gets neither the action nor a handler.
  if (!window.more) return;
  addAction(node, "more");
  node.handler = [size](const std::string& action, const std::string&) {
    if (action != "more") return;
    *size += kLazyGridPage;
    scheduleUpdate();
  };
}

NodePtr ViewGraph::makeLevel(NodePtr content, const std::string& identity, size_t depth,
                             Pass& pass) {
  auto level = std::make_shared<Node>();
  level->kind = Kind::kNavigationLevel;
  level->identity = identity;
  // Seen in this pass, so the level keeps its id (a renderer's handle for its search field and
  // back button) for as long as it stays.
  pass.seen.insert(identity);
  level->id = idFor(identity);
  auto desc = std::make_shared<ViewDesc>();
  desc->kind = Kind::kNavigationLevel;
  std::optional<std::string> title, mode;
  // Pre-order: the first title, display mode and searchable found win, so a title set on an outer
  // view beats one set deeper.
  walkLevel(content, [&](const NodePtr& n) {
    const ViewDesc& s = *n->desc;
    if (!title && s.navigationTitle) title = s.navigationTitle;
    if (!mode && s.titleDisplayMode) mode = s.titleDisplayMode;
    if (!desc->searchable && s.searchable) desc->searchable = s.searchable;
    // Toolbar items move up to the level and are cleared from their nodes, so collect visits them
    // once, under the level.
    for (auto& t : n->toolbar) level->toolbar.push_back(t);
    n->toolbar.clear();
  });
  level->attrs.push_back({"title", title.value_or("")});
  level->attrs.push_back({"titleDisplayMode", mode.value_or("automatic")});
  level->attrs.push_back({"depth", static_cast<int64_t>(depth)});
  if (desc->searchable) {
    level->attrs.push_back({"searchText", desc->searchable->text.get()});
    level->attrs.push_back({"searchPrompt", desc->searchable->prompt});
    addAction(*level, "search");
  }
  level->children.push_back(std::move(content));
  level->desc = desc;
  return level;
}

NodePtr ViewGraph::evalNavigation(const ViewDesc& desc, NodePtr node, const EnvironmentValues& env,
                                  Pass& pass) {
  IdentityState& st = stateFor(node->identity, pass);
  auto& navAny = st.extras["nav"];
  // One controller per navigation view identity, kept across passes.
  if (!navAny.has_value()) navAny = std::make_shared<uikit::UINavigationController>();
  auto nav = std::any_cast<std::shared_ptr<uikit::UINavigationController>>(navAny);

  std::vector<NodePtr> levels;
  std::vector<Action> pops;  // pops[k] pops level k (k >= 1)
  // Only the first child is the root content; with none, an empty view.
  AnyView content = desc.children.empty() ? EmptyView() : desc.children.front();
  std::string rootId = absl::StrCat(node->identity, "/root");
  levels.push_back(makeLevel(
      eval(content, absl::StrCat(rootId, "/", segment(0, content.desc(), std::nullopt)), env, pass),
      rootId, 0, pass));
  pops.push_back(Action());
  // Each round pushes the destination of the first active link, in pre-order, in the deepest
  // level; a level with no active link ends the stack.
  while (levels.size() < kMaxNavigationDepth) {
    NodePtr active;
    walkLevel(levels.back(), [&active](const NodePtr& n) {
      if (active || n->kind != Kind::kNavigationLink) return;
      if (n->attr("isActive") == AttrValue(true)) active = n;
    });
    if (!active) break;
    // The link was evaluated within the previous level, so its state exists and holds the
    // environment the destination is built with.
    IdentityState& linkState = stateFor(active->identity, pass);
    const AnyView& destination = *active->desc->destination;
    std::string destId = absl::StrCat(active->identity, "/dest");
    levels.push_back(makeLevel(
        eval(destination, absl::StrCat(destId, "/", segment(0, destination.desc(), std::nullopt)),
             linkState.env, pass),
        destId, levels.size(), pass));
    auto binding = active->desc->linkIsActive;
    auto own = std::any_cast<std::shared_ptr<bool>>(linkState.extras["active"]);
    // Popping level k clears the flag of the link that pushed it, through its binding or through
    // its own flag plus a new pass.
    pops.push_back([binding, own] {
      if (binding) {
        binding->set(false);
      } else {
        *own = false;
        scheduleUpdate();
      }
    });
  }

  // The bar: one item per level, kept while the level's identity stays.
  auto& idsAny = st.extras["levelIds"];
  auto previousIds = idsAny.has_value() ? std::any_cast<std::vector<std::string>>(idsAny)
                                        : std::vector<std::string>{};
  auto previousItems = nav->navigationBar().items();
  std::vector<std::shared_ptr<uikit::UINavigationItem>> items;
  std::vector<std::string> ids;
  for (size_t i = 0; i < levels.size(); ++i) {
    std::shared_ptr<uikit::UINavigationItem> item;
    // Bar items are reused only at the same index with the same identity: after root/A/B pops back
    // to root/A, items 0 and 1 are reused; pushing another link's destination after A makes a new
    // item 2.
    if (i < previousIds.size() && i < previousItems.size() &&
        previousIds[i] == levels[i]->identity) {
      item = previousItems[i];
    } else {
      item = std::make_shared<uikit::UINavigationItem>();
    }
    item->setTitle(toString(levels[i]->attr("title")));
    items.push_back(item);
    ids.push_back(levels[i]->identity);
  }
  idsAny = ids;
  nav->navigationBar().setItems(items);
  nav->viewWillLayoutSubviews();

  // The levels' controllers, kept while their identity stays.
  using LevelControllers = std::map<std::string, std::shared_ptr<NavigationLevelController>>;
  auto& controllersAny = st.extras["levelControllers"];
  LevelControllers previousControllers = controllersAny.has_value()
                                             ? std::any_cast<LevelControllers>(controllersAny)
                                             : LevelControllers{};
  LevelControllers controllers;
  std::vector<std::shared_ptr<uikit::UIViewController>> stack;
  // Controllers are keyed by identity, not position; controllers of levels no longer built are
  // left behind in the old map.
  for (const auto& level : levels) {
    auto found = previousControllers.find(level->identity);
    auto controller =
        found != previousControllers.end()
            ? found->second
            : std::make_shared<NavigationLevelController>(screenTypeOf(level->children.front()));
    controller->setTitle(toString(level->attr("title")));
    controllers.emplace(level->identity, controller);
    stack.push_back(controller);
  }
  controllersAny = controllers;
  nav->setViewControllers(std::move(stack), nav->isAppeared());
  pass.navigationControllers.push_back(nav);

  for (size_t i = 0; i < levels.size(); ++i) {
    auto& level = levels[i];
    // Every level but the top is hidden, so collect treats its subtree as off screen: a push fires
    // onDisappear for the level below, a pop fires its onAppear again.
    level->hidden = i + 1 < levels.size();
    // makeLevel created this desc as a non-const ViewDesc, so writing through the cast changes a
    // mutable object.
    auto levelDesc = std::const_pointer_cast<ViewDesc>(level->desc);
    if (i > 0) {
      level->attrs.push_back({"backTitle", nav->backButtonTitle(i)});
      levelDesc->back = pops[i];
      addAction(*level, "back");
    }
    auto searchable = levelDesc->searchable;
    auto back = levelDesc->back;
    // Captures copies of back and searchable, so the handler does not read the level's desc when
    // it runs.
    level->handler = [searchable, back](const std::string& action, const std::string& value) {
      if (action == "back" && back) back();
      if (action == "search" && searchable) searchable->text.set(value);
    };
  }
  node->children = std::move(levels);
  const auto& appearance = nav->navigationBar().standardAppearance();
  if (appearance && appearance->shadowColor) {
    node->attrs.push_back({"barShadowColor", appearance->shadowColor->description()});
  }
  if (appearance && appearance->backgroundEffect) {
    node->attrs.push_back({"barBackgroundEffect", appearance->backgroundEffect->description()});
  }
  // Levels always include the root, so depth is 0 when nothing is pushed.
  node->attrs.push_back({"depth", static_cast<int64_t>(node->children.size() - 1)});
  return node;
}

void ViewGraph::markOcclusion(Node& stack) {
  if (stack.children.empty()) return;
  auto order = zOrder(stack);
  // From the topmost child down: the first that covers the screen marks every child below it
  // occluded, e.g. z order [0, 1, 2] with child 2 covering marks 0 and 1.
  for (size_t k = order.size(); k-- > 0;) {
    if (coversScreen(*stack.children[order[k]])) {
      for (size_t j = 0; j < k; ++j) stack.children[order[j]]->occluded = true;
      return;
    }
  }
}

void ViewGraph::collect(const NodePtr& node, bool onScreen, bool uncovered, Pass& pass) {
  bool visible = onScreen && !node->hidden;
  uncovered = uncovered && !node->occluded;
  const ViewDesc& desc = *node->desc;
  if (visible) {
    // Only nodes with appear or disappear handlers are tracked; their presentations and URL
    // handlers count only while visible.
    if (!desc.onAppear.empty() || !desc.onDisappear.empty()) pass.onScreen.push_back(node);
    for (size_t i = 0; i < desc.presentations.size(); ++i) {
      pass.presentations.push_back(
          {absl::StrCat(node->identity, "#present", i), desc.presentations[i],
           std::static_pointer_cast<const EnvironmentValues>(node->environment), node->id});
    }
    for (const auto& h : desc.onOpenURL) pass.urlHandlers.push_back(h);
  }
  // The grid was already built with its current window in this pass; the reset to one page takes
  // effect on the next pass.
  if ((node->kind == Kind::kLazyVGrid || node->kind == Kind::kLazyHGrid) &&
      !(visible && uncovered)) {
    // No one sees it: the next pass builds its first page only.
    auto state = states_.find(node->identity);
    if (state != states_.end()) {
      auto size = state->second->extras.find("window");
      if (size != state->second->extras.end()) {
        *std::any_cast<std::shared_ptr<size_t>>(size->second) = kLazyGridPage;
      }
    }
  }
  // Watches are gathered whether visible or not, so onChange on a hidden level still runs.
  for (size_t i = 0; i < desc.onChange.size(); ++i) pass.watches.emplace_back(node, i);
  for (auto& c : node->children) collect(c, visible, uncovered, pass);
  if (node->label) collect(node->label, visible, uncovered, pass);
  for (auto& t : node->toolbar) collect(t, visible, uncovered, pass);
  for (auto& m : node->modifiers) {
    for (auto& c : m.content) collect(c, visible, uncovered, pass);
  }
  // Menu items are not on screen until the menu opens; their watches still count.
  for (auto& m : node->menu) collect(m, false, uncovered, pass);
}

void ViewGraph::runLifecycle(Pass& pass) {
  std::set<std::string> now, before;
  for (auto& n : pass.onScreen) now.insert(n->identity);
  for (auto& n : onScreen_) before.insert(n->identity);

  auto previous = std::move(onScreen_);
  onScreen_ = pass.onScreen;
  // Disappear handlers run children first: collect lists parents before children and this walks
  // the previous list backwards; nodes are matched by identity since each pass makes new Node
  // objects.
  for (auto it = previous.rbegin(); it != previous.rend(); ++it) {
    if (now.count((*it)->identity)) continue;
    for (const auto& f : (*it)->desc->onDisappear) f();
  }
  previous.clear();

  std::vector<std::string> gone;
  for (auto& [identity, state] : states_) {
    if (!pass.seen.count(identity)) gone.push_back(identity);
  }
  // Dropping comes between disappear and appear, so StateObjects of views that left are released
  // before the new views' onAppear runs.
  for (auto& identity : gone) drop(identity);
  for (auto it = ids_.begin(); it != ids_.end();) {
    it = pass.seen.count(it->first) ? std::next(it) : ids_.erase(it);
  }

  for (auto& n : pass.onScreen) {
    if (before.count(n->identity)) continue;
    // Appear handlers run parents first, in collect's order, and only for identities not on screen
    // in the previous pass.
    for (const auto& f : n->desc->onAppear) f();
  }

  for (auto& [node, index] : pass.watches) {
    const ChangeWatch& watch = node->desc->onChange[index];
    auto& state = states_[node->identity];
    // A node that is not a composite may have no state yet; one is made to hold the last value.
    if (!state) state = std::make_unique<IdentityState>();
    auto& last = state->extras[absl::StrCat("change.", index)];
    // The first sight of a watch only records its value; the action runs on a later pass whose
    // value differs, and receives the new value.
    if (!last.has_value()) {
      last = watch.value;
    } else if (!watch.equal(last, watch.value)) {
      last = watch.value;
      watch.action(watch.value);
    }
  }
}

void ViewGraph::drop(const std::string& identity) {
  auto it = states_.find(identity);
  if (it == states_.end()) return;
  // The entry is erased before the state is destroyed, so nothing run during destruction finds the
  // identity in states_.
  auto state = std::move(it->second);
  states_.erase(it);
  if (state->slot) detail::unregisterLiveView(state->slot->object());
  // Destroyed here: the view value, then its storage (StateObjects released).
}

void ViewGraph::teardown() {
  // onDisappear runs for everything still on screen, children first, then all state, ids and
  // outputs go; the next update starts with fresh ids and states.
  auto previous = std::move(onScreen_);
  onScreen_.clear();
  for (auto it = previous.rbegin(); it != previous.rend(); ++it) {
    for (const auto& f : (*it)->desc->onDisappear) f();
  }
  for (auto& [identity, state] : states_) {
    if (state->slot) detail::unregisterLiveView(state->slot->object());
  }
  states_.clear();
  ids_.clear();
  tree_.reset();
  presentations_.clear();
  urlHandlers_.clear();
  navigationControllers_.clear();
}

}  // namespace platform::ui
