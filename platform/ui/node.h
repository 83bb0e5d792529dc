// The published view tree: what a render pass produces and what renderers read.
//
// Renderer-facing API (kept small; the browser front end and the outline renderer use only this):
//   - Snapshot: the window as layers, bottom (root controller) to top (latest presentation), plus
//   an
//     open menu. Exactly one layer or the open menu takes input: see Snapshot::interactive().
//   - Node: kind, type (the view type of composite and platform-hosted nodes), text, attributes and
//     ordered modifiers as data, the picture of an image node made from an image object, children
//     and the slots below, the actions it accepts, and flags. A node's `id` is stable for as long
//     as its identity stays in the tree; it is the handle a renderer posts back with an action (see
//     Scene::perform).
//   - Slots besides `children`: `label` (button, link, menu, toggle, picker), `menu` (a menu's
//   content
//     or a context menu's items, shown only while open), `toolbar` (items of a navigation level).
//     Modifiers that carry views (background, overlay, clipShape, mask) hold them in `content`.
//   - Flags: `hidden` (not on screen: a navigation level under the top one; lifecycle says
//     disappeared), `occluded` (covered by a full-screen layer in front in a z-stack: on screen for
//     lifecycle, but neither found nor tapped, and the browser renders nothing of it), `disabled`
//     (this node and everything under it ignores input).
// Everything else in Node is internal to the ui library.
#ifndef PLATFORM_UI_NODE_H_
#define PLATFORM_UI_NODE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/types.h"
#include "platform/uikit/image.h"

namespace platform::ui {

enum class Kind {
  kEmpty,
  kView,  // a composite view (type = its name); one child, its body
  kGroup,
  kVStack,
  kHStack,
  kZStack,
  kText,
  kImage,  // text = image name; attr "system" true for symbols
  kShape,  // type = "Rectangle", "RoundedRectangle", "Circle", "Capsule"
  kColor,  // attr "color"
  kGradient,
  kSpacer,
  kDivider,
  kScrollView,
  kLazyVGrid,
  kLazyHGrid,
  kForEach,
  kList,
  kSection,
  kButton,
  kToggle,
  kTextField,
  kSecureField,
  kPicker,
  kPickerOption,  // a picker's choice: text, attr "tag", attr "selected"
  kMenu,
  kLabel,  // title and system image
  kNavigationView,
  kNavigationLevel,  // one screen of a navigation stack: attrs title, titleDisplayMode, backTitle
  kNavigationLink,
  kToolbarItem,
  kProgressView,
  kGeometryReader,
  kRepresentable,  // a platform view hosted in the tree (type = its name)
  kActionSheet,    // text = title; attr "message"; children = buttons
  kShareSheet,     // attr "items"; actions complete/cancel
  kController,     // a presented platform controller with no view tree of ours
};
const char* name(Kind k);

struct ViewDesc;  // internal: the description a node was built from

struct Node;
using NodePtr = std::shared_ptr<Node>;

struct Modifier {
  std::string name;
  std::vector<Attr> args;
  std::vector<NodePtr> content;
};

struct Node {
  int64_t id = 0;
  Kind kind = Kind::kEmpty;
  std::string type;
  std::string text;
  std::vector<Attr> attrs;
  std::vector<Modifier> modifiers;
  std::vector<NodePtr> children;
  NodePtr label;
  std::vector<NodePtr> menu;
  std::vector<NodePtr> toolbar;
  std::vector<std::string> actions;  // "tap", "longPress", "setText", "submit", "toggle", ...
  // An image node made from an image object (a thumbnail, a document icon): that object, so a
  // renderer shows its pixels without looking it up again. Null for assets and symbols.
  std::shared_ptr<const uikit::UIImage> image;
  bool hidden = false;
  bool occluded = false;
  bool disabled = false;

  // Internal.
  std::string identity;
  std::shared_ptr<const ViewDesc> desc;
  // Actions the render pass adds (navigation links, levels): (action, value).
  std::function<void(const std::string&, const std::string&)> handler;
  // The environment where the node sits (kept for nodes that present something).
  std::shared_ptr<const void> environment;

  bool accepts(const std::string& action) const;
  const AttrValue& attr(const std::string& n) const { return findAttr(attrs, n); }
  const Modifier* modifier(const std::string& n) const;  // the first with that name
};

// One controller of the presentation chain.
struct Layer {
  std::string controller;  // class name
  std::string style;       // "root", or the modal presentation style ("pageSheet", ...)
  std::string transition;  // the modal transition style ("coverVertical", "crossDissolve")
  std::string background;  // the controller's view background colour ("clear" for popups)
  std::string statusBarStyle;
  bool beingPresented = false;
  bool beingDismissed = false;
  // Presented by a view that is now hidden or covered in the layer below (or above such a layer):
  // its content belongs to what is covered, and a renderer that must not show covered content
  // (the vault under its lock screen) leaves it out too.
  bool presenterHidden = false;
  bool interactive = false;
  NodePtr root;
};

struct Snapshot {
  uint64_t generation = 0;
  std::vector<Layer> layers;
  NodePtr openMenu;  // a node of kind kMenu (or a node with a context menu) whose menu is open

  // The nodes that take input: the open menu's items when a menu is open, else the interactive
  // layer's tree (minus hidden and occluded parts); null when nothing takes input.
  const Layer* interactiveLayer() const;
};

}  // namespace platform::ui

#endif  // PLATFORM_UI_NODE_H_
