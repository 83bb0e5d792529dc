/*
 * Implements the lookups that renderers run on the published tree. They give the printed name of a
 * node kind, whether a node accepts an action, a node's modifier by name, and the snapshot layer
 * that takes input. Each lookup is a linear scan that returns a pointer into the node or snapshot,
 * or null when nothing matches.
 */
#include "platform/ui/node.h"

#include <algorithm>

namespace platform::ui {

// Every enumerator has its own case. The final return is reached only for a value outside the
// enumerators (for example, one cast from an integer), which then prints as "View".
const char* name(Kind k) {
  switch (k) {
    case Kind::kEmpty:
      return "EmptyView";
    case Kind::kView:
      return "View";
    case Kind::kGroup:
      return "Group";
    case Kind::kVStack:
      return "VStack";
    case Kind::kHStack:
      return "HStack";
    case Kind::kZStack:
      return "ZStack";
    case Kind::kText:
      return "Text";
    case Kind::kImage:
      return "Image";
    case Kind::kShape:
      return "Shape";
    case Kind::kColor:
      return "Color";
    // The gradient kind prints as "LinearGradient", not as its enumerator name.
    case Kind::kGradient:
      return "LinearGradient";
    case Kind::kSpacer:
      return "Spacer";
    case Kind::kDivider:
      return "Divider";
    case Kind::kScrollView:
      return "ScrollView";
    case Kind::kLazyVGrid:
      return "LazyVGrid";
    case Kind::kLazyHGrid:
      return "LazyHGrid";
    case Kind::kForEach:
      return "ForEach";
    case Kind::kList:
      return "List";
    case Kind::kSection:
      return "Section";
    case Kind::kButton:
      return "Button";
    case Kind::kToggle:
      return "Toggle";
    case Kind::kTextField:
      return "TextField";
    case Kind::kSecureField:
      return "SecureField";
    case Kind::kPicker:
      return "Picker";
    case Kind::kPickerOption:
      return "PickerOption";
    case Kind::kMenu:
      return "Menu";
    case Kind::kLabel:
      return "Label";
    case Kind::kNavigationView:
      return "NavigationView";
    case Kind::kNavigationLevel:
      return "NavigationLevel";
    case Kind::kNavigationLink:
      return "NavigationLink";
    case Kind::kToolbarItem:
      return "ToolbarItem";
    case Kind::kProgressView:
      return "ProgressView";
    case Kind::kGeometryReader:
      return "GeometryReader";
    case Kind::kRepresentable:
      return "Representable";
    case Kind::kActionSheet:
      return "ActionSheet";
    case Kind::kShareSheet:
      return "ShareSheet";
    case Kind::kController:
      return "Controller";
  }
  return "View";
}

bool Node::accepts(const std::string& action) const {
  // Exact, case-sensitive string comparison over the node's action list; an empty list accepts
  // nothing.
  return std::find(actions.begin(), actions.end(), action) != actions.end();
}

// Returns the first modifier with that name, so a later one with the same name is never found. The
// pointer stays valid only while the node lives and its modifiers vector is not changed.
const Modifier* Node::modifier(const std::string& n) const {
  for (const auto& m : modifiers) {
    if (m.name == n) return &m;
  }
  return nullptr;
}

const Layer* Snapshot::interactiveLayer() const {
  // Layers run from bottom to top, so walking backwards returns the topmost layer flagged
  // interactive when more than one is. The open menu is not consulted here, so callers that honour
  // it check it first, as outline() does.
  for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
    if (it->interactive) return &*it;
  }
  return nullptr;
}

}  // namespace platform::ui
