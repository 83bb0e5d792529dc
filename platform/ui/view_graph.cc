#include "platform/ui/view_graph.h"

#include <algorithm>
#include <atomic>

#include "absl/strings/str_cat.h"
#include "platform/foundation/log.h"
#include "platform/ui/state.h"
#include "platform/ui/update.h"
#include "platform/uikit/application.h"
#include "platform/uikit/navigation.h"

namespace platform::ui {

namespace {

std::atomic<int64_t> nextNodeId{1};
constexpr size_t kMaxNavigationDepth = 64;

std::string kindTag(const ViewSpec& spec) {
  if (spec.kind == Kind::kView || spec.kind == Kind::kRepresentable || spec.kind == Kind::kShape) {
    return spec.type;
  }
  return name(spec.kind);
}

std::string segment(size_t index, const ViewSpec& child, const std::optional<std::string>& branch) {
  std::string base = child.explicitId ? absl::StrCat("#", *child.explicitId) : absl::StrCat(index);
  if (branch) base = absl::StrCat(*branch, ".", base);
  return absl::StrCat(base, ":", kindTag(child));
}

void addAction(Node& node, const char* action) {
  if (!node.accepts(action)) node.actions.push_back(action);
}

bool allEdges(unsigned edges) { return (edges & kAllEdges) == kAllEdges; }

std::vector<size_t> zOrder(const Node& stack) {
  std::vector<size_t> order(stack.children.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&stack](size_t a, size_t b) {
    return stack.children[a]->spec->zIndex < stack.children[b]->spec->zIndex;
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
      return node.attr("opaque") == AttrValue(true) && allEdges(node.spec->ignoresSafeArea);
    case Kind::kRepresentable:
      return allEdges(node.spec->ignoresSafeArea);
    default:
      return false;
  }
}

// Tagged options of a picker: its children, looking through ForEach and groups.
void collectOptions(const NodePtr& node, std::vector<NodePtr>& out) {
  if (node->spec && node->spec->tag) {
    out.push_back(node);
    return;
  }
  if (node->kind == Kind::kForEach || node->kind == Kind::kGroup || node->kind == Kind::kView) {
    for (auto& c : node->children) collectOptions(c, out);
  }
}

// Pre-order walk of a level's own tree: not into nested navigation views.
template <class F>
void walkLevel(const NodePtr& node, F&& f) {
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

int64_t allocateNodeId() { return nextNodeId++; }

struct ViewGraph::IdentityState {
  std::unique_ptr<ViewSlot> slot;
  std::map<size_t, std::shared_ptr<void>> storage;
  EnvironmentValues env;
  std::map<std::string, std::any> extras;
};

struct ViewGraph::Pass {
  std::set<std::string> seen;
  std::vector<NodePtr> onScreen;
  std::vector<std::pair<NodePtr, size_t>> watches;
  std::vector<PresentationRequest> presentations;
  std::vector<std::function<void(const URL&)>> urlHandlers;
};

ViewGraph::ViewGraph(std::string prefix) : prefix_(std::move(prefix)) {}

ViewGraph::~ViewGraph() {
  for (auto& [identity, state] : states_) {
    if (state->slot) detail::unregisterLiveView(state->slot->object());
  }
}

ViewGraph::IdentityState& ViewGraph::stateFor(const std::string& identity, Pass& pass) {
  pass.seen.insert(identity);
  auto& slot = states_[identity];
  if (!slot) slot = std::make_unique<IdentityState>();
  return *slot;
}

int64_t ViewGraph::idFor(const std::string& identity) {
  auto [it, inserted] = ids_.emplace(identity, 0);
  if (inserted) it->second = allocateNodeId();
  return it->second;
}

const NodePtr& ViewGraph::update(const AnyView& root, const EnvironmentValues& environment) {
  Pass pass;
  tree_ = eval(root, absl::StrCat(prefix_, "/", segment(0, root.spec(), std::nullopt)), environment,
               pass);
  collect(tree_, true, pass);
  presentations_ = std::move(pass.presentations);
  urlHandlers_ = std::move(pass.urlHandlers);
  runLifecycle(pass);
  return tree_;
}

NodePtr ViewGraph::eval(const AnyView& view, const std::string& identity, EnvironmentValues env,
                        Pass& pass) {
  const ViewSpec& spec = view.spec();
  for (const auto& f : spec.environment) f(env);
  auto node = std::make_shared<Node>();
  node->kind = spec.kind;
  node->type = spec.type;
  node->text = spec.text;
  node->attrs = spec.attrs;
  node->identity = identity;
  node->spec = view.specPtr();
  node->disabled = spec.disabled;
  node->id = idFor(identity);
  pass.seen.insert(identity);

  switch (spec.kind) {
    case Kind::kView: {
      IdentityState& st = stateFor(identity, pass);
      if (!st.slot) {
        st.slot = spec.composite->makeSlot();
        detail::registerLiveView(
            {static_cast<const char*>(st.slot->object()), st.slot->size(), &st.storage, &st.env});
      } else {
        spec.composite->assignTo(*st.slot);
      }
      st.env = env;
      AnyView body = st.slot->body();
      node->children.push_back(eval(
          body, absl::StrCat(identity, "/", segment(0, body.spec(), std::nullopt)), env, pass));
      break;
    }
    case Kind::kNavigationView:
      return evalNavigation(spec, node, env, pass);
    case Kind::kNavigationLink: {
      IdentityState& st = stateFor(identity, pass);
      st.env = env;
      auto& flag = st.extras["active"];
      if (!flag.has_value()) flag = std::make_shared<bool>(false);
      auto own = std::any_cast<std::shared_ptr<bool>>(flag);
      auto binding = spec.linkIsActive;
      node->handler = [own, binding](const std::string& action, const std::string&) {
        if (action != "tap") return;
        if (binding) {
          binding->set(true);
        } else {
          *own = true;
          scheduleUpdate();
        }
      };
      node->attrs.push_back({"isActive", binding ? binding->get() : *own});
      addAction(*node, "tap");
      evalChildren(spec, *node, env, pass);
      break;
    }
    default:
      evalChildren(spec, *node, env, pass);
      break;
  }

  if (spec.label) {
    node->label = eval(*spec.label, absl::StrCat(identity, "/label:", kindTag(spec.label->spec())),
                       env, pass);
  }
  for (size_t i = 0; i < spec.menu.size(); ++i) {
    node->menu.push_back(eval(spec.menu[i],
                              absl::StrCat(identity, "/menu.", segment(i, spec.menu[i].spec(), {})),
                              env, pass));
  }
  for (size_t i = 0; i < spec.toolbar.size(); ++i) {
    node->toolbar.push_back(eval(
        spec.toolbar[i],
        absl::StrCat(identity, "/toolbar.", segment(i, spec.toolbar[i].spec(), {})), env, pass));
  }
  for (size_t i = 0; i < spec.modifiers.size(); ++i) {
    const auto& m = spec.modifiers[i];
    Modifier out{m.name, m.args, {}};
    for (size_t j = 0; j < m.content.size(); ++j) {
      out.content.push_back(
          eval(m.content[j],
               absl::StrCat(identity, "/", m.name, i, ".", segment(j, m.content[j].spec(), {})),
               env, pass));
    }
    node->modifiers.push_back(std::move(out));
  }

  if (spec.action) addAction(*node, "tap");
  if (spec.representableActions) {
    for (const auto& [action, f] : *spec.representableActions) {
      if (!node->accepts(action)) node->actions.push_back(action);
    }
  }
  if (spec.kind == Kind::kMenu) addAction(*node, "tap");
  if (spec.textBinding) {
    addAction(*node, "tap");
    addAction(*node, "setText");
    addAction(*node, "submit");
    if (spec.kind == Kind::kSecureField) {
      // The secret itself never leaves the model: renderers get its length only.
      node->attrs.push_back({"length", static_cast<int64_t>(spec.textBinding->get().size())});
    } else {
      node->attrs.push_back({"value", spec.textBinding->get()});
    }
  }
  if (spec.isOn) {
    addAction(*node, "tap");
    addAction(*node, "toggle");
    node->attrs.push_back({"isOn", spec.isOn->get()});
  }
  if (spec.focus) node->attrs.push_back({"focused", spec.focus->get()});
  if (!spec.menu.empty() && spec.kind != Kind::kMenu) addAction(*node, "longPress");
  if (spec.kind == Kind::kPicker && spec.picker) {
    addAction(*node, "tap");
    std::vector<NodePtr> options;
    for (auto& c : node->children) collectOptions(c, options);
    std::any current = spec.picker->get();
    for (auto& o : options) {
      bool selected = spec.picker->equal(current, *o->spec->tag);
      o->kind = Kind::kPickerOption;
      o->attrs.push_back({"selected", selected});
      addAction(*o, "choose");
      addAction(*o, "tap");
      if (selected) node->attrs.push_back({"selection", o->text});
    }
  }
  if (spec.kind == Kind::kZStack) markOcclusion(*node);
  if (!spec.presentations.empty()) node->environment = std::make_shared<EnvironmentValues>(env);
  return node;
}

void ViewGraph::evalChildren(const ViewSpec& spec, Node& node, const EnvironmentValues& env,
                             Pass& pass) {
  std::set<std::string> used;
  for (size_t i = 0; i < spec.children.size(); ++i) {
    const AnyView& child = spec.children[i];
    std::string seg = segment(i, child.spec(), spec.branch);
    if (!used.insert(seg).second) {
      platform::log(LogLevel::kWarning,
                    absl::StrCat("ForEach: the ID ", child.spec().explicitId.value_or(seg),
                                 " occurs multiple times within the collection, this will "
                                 "give undefined results!"));
      seg = absl::StrCat(seg, "~", i);
    }
    node.children.push_back(eval(child, absl::StrCat(node.identity, "/", seg), env, pass));
  }
}

NodePtr ViewGraph::makeLevel(NodePtr content, const std::string& identity, size_t depth) {
  auto level = std::make_shared<Node>();
  level->kind = Kind::kNavigationLevel;
  level->identity = identity;
  level->id = idFor(identity);
  auto spec = std::make_shared<ViewSpec>();
  spec->kind = Kind::kNavigationLevel;
  std::optional<std::string> title, mode;
  walkLevel(content, [&](const NodePtr& n) {
    const ViewSpec& s = *n->spec;
    if (!title && s.navigationTitle) title = s.navigationTitle;
    if (!mode && s.titleDisplayMode) mode = s.titleDisplayMode;
    if (!spec->searchable && s.searchable) spec->searchable = s.searchable;
    for (auto& t : n->toolbar) level->toolbar.push_back(t);
    n->toolbar.clear();
  });
  level->attrs.push_back({"title", title.value_or("")});
  level->attrs.push_back({"titleDisplayMode", mode.value_or("automatic")});
  level->attrs.push_back({"depth", static_cast<int64_t>(depth)});
  if (spec->searchable) {
    level->attrs.push_back({"searchText", spec->searchable->text.get()});
    level->attrs.push_back({"searchPrompt", spec->searchable->prompt});
    addAction(*level, "search");
  }
  level->children.push_back(std::move(content));
  level->spec = spec;
  return level;
}

NodePtr ViewGraph::evalNavigation(const ViewSpec& spec, NodePtr node, const EnvironmentValues& env,
                                  Pass& pass) {
  IdentityState& st = stateFor(node->identity, pass);
  auto& navAny = st.extras["nav"];
  if (!navAny.has_value()) navAny = std::make_shared<uikit::UINavigationController>();
  auto nav = std::any_cast<std::shared_ptr<uikit::UINavigationController>>(navAny);

  std::vector<NodePtr> levels;
  std::vector<Action> pops;  // pops[k] pops level k (k >= 1)
  AnyView content = spec.children.empty() ? EmptyView() : spec.children.front();
  std::string rootId = absl::StrCat(node->identity, "/root");
  levels.push_back(makeLevel(
      eval(content, absl::StrCat(rootId, "/", segment(0, content.spec(), std::nullopt)), env, pass),
      rootId, 0));
  pops.push_back(Action());
  while (levels.size() < kMaxNavigationDepth) {
    NodePtr active;
    walkLevel(levels.back(), [&active](const NodePtr& n) {
      if (active || n->kind != Kind::kNavigationLink) return;
      if (n->attr("isActive") == AttrValue(true)) active = n;
    });
    if (!active) break;
    IdentityState& linkState = stateFor(active->identity, pass);
    const AnyView& destination = *active->spec->destination;
    std::string destId = absl::StrCat(active->identity, "/dest");
    levels.push_back(makeLevel(
        eval(destination, absl::StrCat(destId, "/", segment(0, destination.spec(), std::nullopt)),
             linkState.env, pass),
        destId, levels.size()));
    auto binding = active->spec->linkIsActive;
    auto own = std::any_cast<std::shared_ptr<bool>>(linkState.extras["active"]);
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

  for (size_t i = 0; i < levels.size(); ++i) {
    auto& level = levels[i];
    level->hidden = i + 1 < levels.size();
    auto levelSpec = std::const_pointer_cast<ViewSpec>(level->spec);
    if (i > 0) {
      level->attrs.push_back({"backTitle", nav->backButtonTitle(i)});
      levelSpec->back = pops[i];
      addAction(*level, "back");
    }
    auto searchable = levelSpec->searchable;
    auto back = levelSpec->back;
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
  node->attrs.push_back({"depth", static_cast<int64_t>(node->children.size() - 1)});
  return node;
}

void ViewGraph::markOcclusion(Node& stack) {
  if (stack.children.empty()) return;
  auto order = zOrder(stack);
  for (size_t k = order.size(); k-- > 0;) {
    if (coversScreen(*stack.children[order[k]])) {
      for (size_t j = 0; j < k; ++j) stack.children[order[j]]->occluded = true;
      return;
    }
  }
}

void ViewGraph::collect(const NodePtr& node, bool onScreen, Pass& pass) {
  bool visible = onScreen && !node->hidden;
  const ViewSpec& spec = *node->spec;
  if (visible) {
    if (!spec.onAppear.empty() || !spec.onDisappear.empty()) pass.onScreen.push_back(node);
    for (size_t i = 0; i < spec.presentations.size(); ++i) {
      pass.presentations.push_back(
          {absl::StrCat(node->identity, "#present", i), spec.presentations[i],
           std::static_pointer_cast<const EnvironmentValues>(node->environment), node->id});
    }
    for (const auto& h : spec.onOpenURL) pass.urlHandlers.push_back(h);
  }
  for (size_t i = 0; i < spec.onChange.size(); ++i) pass.watches.emplace_back(node, i);
  for (auto& c : node->children) collect(c, visible, pass);
  if (node->label) collect(node->label, visible, pass);
  for (auto& t : node->toolbar) collect(t, visible, pass);
  for (auto& m : node->modifiers) {
    for (auto& c : m.content) collect(c, visible, pass);
  }
  // Menu items are not on screen until the menu opens; their watches still count.
  for (auto& m : node->menu) collect(m, false, pass);
}

void ViewGraph::runLifecycle(Pass& pass) {
  std::set<std::string> now, before;
  for (auto& n : pass.onScreen) now.insert(n->identity);
  for (auto& n : onScreen_) before.insert(n->identity);

  auto previous = std::move(onScreen_);
  onScreen_ = pass.onScreen;
  for (auto it = previous.rbegin(); it != previous.rend(); ++it) {
    if (now.count((*it)->identity)) continue;
    for (const auto& f : (*it)->spec->onDisappear) f();
  }
  previous.clear();

  std::vector<std::string> gone;
  for (auto& [identity, state] : states_) {
    if (!pass.seen.count(identity)) gone.push_back(identity);
  }
  for (auto& identity : gone) drop(identity);
  for (auto it = ids_.begin(); it != ids_.end();) {
    it = pass.seen.count(it->first) ? std::next(it) : ids_.erase(it);
  }

  for (auto& n : pass.onScreen) {
    if (before.count(n->identity)) continue;
    for (const auto& f : n->spec->onAppear) f();
  }

  for (auto& [node, index] : pass.watches) {
    const ChangeWatch& watch = node->spec->onChange[index];
    auto& state = states_[node->identity];
    if (!state) state = std::make_unique<IdentityState>();
    auto& last = state->extras[absl::StrCat("change.", index)];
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
  auto state = std::move(it->second);
  states_.erase(it);
  if (state->slot) detail::unregisterLiveView(state->slot->object());
  // Destroyed here: the view value, then its storage (StateObjects released).
}

void ViewGraph::teardown() {
  auto previous = std::move(onScreen_);
  onScreen_.clear();
  for (auto it = previous.rbegin(); it != previous.rend(); ++it) {
    for (const auto& f : (*it)->spec->onDisappear) f();
  }
  for (auto& [identity, state] : states_) {
    if (state->slot) detail::unregisterLiveView(state->slot->object());
  }
  states_.clear();
  ids_.clear();
  tree_.reset();
  presentations_.clear();
  urlHandlers_.clear();
}

}  // namespace platform::ui
