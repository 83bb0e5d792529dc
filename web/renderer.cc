/*
 * Turns one UI snapshot into the HTML of a screen, and keeps the random handles under which that
 * screen's files and pictures are fetched. renderScreen builds a Writer, which walks each shown
 * layer's node tree depth first. For each node, core() makes its own element, markInput or
 * markGesture attach data-id and data-act where input is taken, and applyModifiers wraps the
 * result in further elements. Elements are El values built bottom up and turned to text by html();
 * their grow bits travel up so stacks, grids and frames know what expands. Actions and resources
 * are collected in the RenderedScreen through offer() and the resource map, and the Writer's
 * dormant_ and geometry_ hold only while one layer or one geometry reader is written.
 */
#include "web/renderer.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "platform/foundation/url.h"
#include "platform/security/secure_random.h"
#include "web/files.h"
#include "web/html.h"
#include "web/style.h"

namespace web {

namespace ui = platform::ui;
using ui::AttrValue;
using ui::Kind;
using ui::Node;

// --- Handles -------------------------------------------------------------------------------------

std::string ResourceHandles::fresh() {
  // A handle is 16 random bytes written as 32 lowercase hex digits, high nibble first, so a byte
  // 0xA7 becomes "a7". When the random source fails the result is empty, and every caller here
  // reads an empty handle as no handle.
  auto bytes = platform::security::secureRandomData(16);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  if (!bytes.ok()) return out;  // no handle: the resource is simply not offered
  for (unsigned char c : *bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// One handle per path for as long as the entry lives, so a shown file keeps the same URL across
// renders. An entry left empty by a failed fresh() is tried again on the next call instead of
// staying empty.
std::string ResourceHandles::forFile(const std::filesystem::path& path) {
  auto& h = files_[path];
  if (h.empty()) h = fresh();
  return h;
}

// Drops each file handle that this render did not put into `resources`, and any whose handle now
// names an image resource, so a path shown again later gets a new handle. Image handles live in
// images_ and are not touched here.
void ResourceHandles::keepFilesOf(const std::map<std::string, Resource>& resources) {
  for (auto it = files_.begin(); it != files_.end();) {
    auto shown = resources.find(it->second);
    const bool kept = shown != resources.end() && shown->second.image == nullptr;
    it = kept ? std::next(it) : files_.erase(it);
  }
}

// Image handles are keyed by the image's address; entries whose image has died are pruned first.
// An entry is reused only when it has a handle and its weak reference still locks to this very
// image; otherwise it gets a fresh handle, which may be empty if the random source failed.
std::string ResourceHandles::forImage(
    const std::shared_ptr<const platform::uikit::UIImage>& image) {
  for (auto it = images_.begin(); it != images_.end();) {
    it = it->second.first.expired() ? images_.erase(it) : std::next(it);
  }
  auto& entry = images_[image.get()];
  if (entry.second.empty() || entry.first.lock() != image) entry = {image, fresh()};
  return entry.second;
}

namespace {

// --- Elements ------------------------------------------------------------------------------------

constexpr unsigned kGrowH = 1;
// Grow bits: an element takes all the space offered along that axis. Containers OR in their
// children's bits, and html() writes them as the classes gh and gv.
constexpr unsigned kGrowV = 2;

// One element being built. A fragment (empty tag) is its inner HTML alone: transparent nodes (a
// composite view, a group, a ForEach) put their children straight into their parent, so stacks
// and grids lay out what they hold.
struct El {
  // "div" unless changed; an empty tag makes a fragment, whose html() is `inner` alone, so any
  // classes, styles or attributes set on it are not written.
  std::string tag = "div";
  std::vector<std::string> classes;
  std::vector<std::pair<std::string, std::string>> style;
  std::vector<std::pair<std::string, std::string>> attrs;  // values escaped when written
  std::string inner;                                       // HTML
  // A void element (input, img) is written as its opening tag only; `inner` is ignored.
  bool isVoid = false;
  unsigned grow = 0;
  bool marked = false;  // carries data-id already

  bool fragment() const { return tag.empty(); }
  bool hasStyle(std::string_view p) const {
    return std::any_of(style.begin(), style.end(), [p](const auto& s) { return s.first == p; });
  }
  // Replaces an existing property in place, keeping its position in the style attribute;
  // styleIfAbsent below keeps the first value instead.
  void setStyle(std::string p, std::string v) {
    for (auto& s : style) {
      if (s.first == p) {
        s.second = std::move(v);
        return;
      }
    }
    style.emplace_back(std::move(p), std::move(v));
  }
  void styleIfAbsent(std::string p, std::string v) {
    if (!hasStyle(p)) style.emplace_back(std::move(p), std::move(v));
  }
  void attr(std::string n, std::string v) { attrs.emplace_back(std::move(n), std::move(v)); }
  void cls(std::string c) { classes.push_back(std::move(c)); }

  // Classes come first, then styles as `p:v;` pairs, then attributes in the order added; values
  // are escaped but names are written as given. Growing along an axis with a matching bound adds
  // bw or bh: grow H with max-width 250px gives class "... gh bw".
  std::string html() const {
    if (fragment()) return inner;
    std::string out = absl::StrCat("<", tag);
    std::vector<std::string> all = classes;
    if (grow & kGrowH) all.push_back("gh");
    if (grow & kGrowV) all.push_back("gv");
    // Greedy up to a bound: as wide (high) as offered, at most the bound, and centred.
    if ((grow & kGrowH) && hasStyle("max-width")) all.push_back("bw");
    if ((grow & kGrowV) && hasStyle("max-height")) all.push_back("bh");
    if (!all.empty()) {
      out += " class=\"";
      for (size_t i = 0; i < all.size(); ++i) {
        if (i) out += ' ';
        appendEscapedHtml(out, all[i]);
      }
      out += '"';
    }
    if (!style.empty()) {
      out += " style=\"";
      for (const auto& [p, v] : style) {
        appendEscapedHtml(out, p);
        out += ':';
        appendEscapedHtml(out, v);
        out += ';';
      }
      out += '"';
    }
    for (const auto& [n, v] : attrs) {
      absl::StrAppend(&out, " ", n, "=\"");
      appendEscapedHtml(out, v);
      out += '"';
    }
    out += '>';
    if (isVoid) return out;
    absl::StrAppend(&out, inner, "</", tag, ">");
    return out;
  }
};

// A div with one class; a string with spaces gives several, as in "layer layer-menu".
El div(std::string cls) {
  El e;
  e.cls(std::move(cls));
  return e;
}

// A fragment still carries grow, so transparent nodes can pass their children's growth upward.
El fragment(std::string inner = "", unsigned grow = 0) {
  El e;
  e.tag.clear();
  e.inner = std::move(inner);
  e.grow = grow;
  return e;
}

// The value of one of `e`'s own styles; empty when it has none.
std::string styleOf(const El& e, std::string_view property) {
  for (const auto& [p, v] : e.style) {
    if (p == property) return v;
  }
  return "";
}

// `inner` inside a new column wrapper that grows the way it does, and no further: a frame's
// greatest size bounds whatever wraps it (a greedy frame of at most 250 by 60 stays that).
El wrap(const El& inner, std::string cls = "") {
  // The wrapper copies only the two max bounds; min sizes, fixed sizes and every other style stay
  // on the inner element.
  El w = div("col");
  if (!cls.empty()) w.cls(std::move(cls));
  w.inner = inner.html();
  w.grow = inner.grow;
  for (const char* bound : {"max-width", "max-height"}) {
    if (std::string v = styleOf(inner, bound); !v.empty()) w.setStyle(bound, v);
  }
  return w;
}

// --- Attribute access ----------------------------------------------------------------------------

std::string str(const AttrValue& v) { return ui::toString(v); }

// Numbers arrive as double or int64; any other value, a numeric string included, reads as absent.
std::optional<double> num(const AttrValue& v) {
  if (const double* d = std::get_if<double>(&v)) return *d;
  if (const int64_t* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  return std::nullopt;
}

// Only a boolean true counts; the string "true" or the number 1 does not.
bool isTrue(const AttrValue& v) { return v == AttrValue(true); }

const AttrValue& arg(const ui::Modifier& m, const std::string& name) {
  return ui::findAttr(m.args, name);
}

std::string px(double v) { return absl::StrCat(cssNumber(v), "px"); }

// Anything but "start" or "end", an empty alignment included, is centred.
std::string flexAlign(const std::string& part) {
  if (part == "start") return "flex-start";
  if (part == "end") return "flex-end";
  return "center";
}

// Kinds with no element of their own, which the searches for spacers, picker options and toolbar
// items look through.
bool transparentKind(Kind k) {
  return k == Kind::kView || k == Kind::kGroup || k == Kind::kForEach || k == Kind::kEmpty ||
         k == Kind::kGeometryReader;
}

// Controls put their input on their own element; tap gestures and context menus wrap the node
// with its modifiers, as the gesture covers all of it.
bool controlKind(Kind k) {
  switch (k) {
    case Kind::kButton:
    case Kind::kNavigationLink:
    case Kind::kMenu:
    case Kind::kToggle:
    case Kind::kTextField:
    case Kind::kSecureField:
    case Kind::kPicker:
    case Kind::kPickerOption:
    case Kind::kRepresentable:
      return true;
    default:
      return false;
  }
}

// The prefix test comes first so ordinary text is never parsed as a URL; any parse or path failure
// gives nullopt, and the text is then treated as no file.
std::optional<std::filesystem::path> fileURLPath(const std::string& text) {
  if (text.rfind("file:", 0) != 0) return std::nullopt;
  auto url = platform::URL::parse(text);
  if (!url.ok() || !url->isFileURL()) return std::nullopt;
  auto path = url->filePath();
  if (!path.ok()) return std::nullopt;
  return *path;
}

// --- The writer ----------------------------------------------------------------------------------

struct Ctx {
  // Set for the items of an open menu: pickers become rows of options, and buttons and sections
  // take the menu classes.
  bool inMenu = false;
  // Inside a control whose label has text: symbols there are decoration, not part of its name.
  bool textLabel = false;
};

// Whether a label shows text of its own (looking through everything but images).
bool showsText(const Node& n) {
  // Hidden or occluded subtrees show nothing, and an empty Text or Label does not count as text.
  if (n.hidden || n.occluded) return false;
  if ((n.kind == Kind::kText || n.kind == Kind::kLabel) && !n.text.empty()) return true;
  return std::any_of(n.children.begin(), n.children.end(),
                     [](const ui::NodePtr& c) { return showsText(*c); });
}

class Writer {
 public:
  // Holds references only, so input, handles and out must outlive the Writer; out gathers offered
  // actions and resources as nodes are written.
  Writer(const RenderInput& input, ResourceHandles& handles, RenderedScreen& out)
      : in_(input), handles_(handles), out_(out) {}

  // Layers are written bottom to top in snapshot order, so later ones come later in the page. Only
  // the interactive layer is written as interactive, and not even that one while a menu is open:
  // the menu's own layer is appended last and takes the input.
  std::string screen() {
    const ui::Snapshot& s = *in_.snapshot;
    const ui::Layer* top = s.interactiveLayer();
    std::string html;
    for (size_t i = 0; i < s.layers.size(); ++i) {
      const ui::Layer& layer = s.layers[i];
      if (layer.presenterHidden || !layer.root) continue;
      html += this->layer(layer, i, &layer == top && !s.openMenu);
    }
    if (s.openMenu) html += openMenu(*s.openMenu);
    return html;
  }

 private:
  // Whether a node is drawn as taking input: the interactive layer's nodes that take it now, and
  // in an inert layer (covered by a sheet or a menu, the browser gives it no input) every node
  // that would, so a layer's text does not change as something opens and closes above it (a big
  // vault's grid would be sent again). Only the interactive layer's are offered (see offer()).
  bool live(const Node& n) const {
    // A disabled node never takes input. In a dormant layer every node does except those whose
    // `hidden` attribute is set, as they are never shown.
    if (n.disabled) return false;
    return dormant_ ? !isTrue(n.attr("hidden")) : in_.interactive.count(n.id) > 0;
  }

  // --- Layers

  std::string layer(const ui::Layer& layer, size_t index, bool interactive) {
    // dormant_ holds only while this layer's tree is written. A layer being dismissed is not
    // dormant, so its nodes are live only if they are still in the interactive set.
    const Node& root = *layer.root;
    dormant_ = !interactive && !layer.beingDismissed;
    El body = node(root, {});
    dormant_ = false;
    // Layer 0 is always "root". Above it, an action or share sheet is chosen by its root's kind,
    // the sheet presentation styles by name, and anything else is a full cover, or "over" when its
    // background is clear.
    std::string kind = "root";
    if (index > 0) {
      if (root.kind == Kind::kActionSheet) {
        kind = "action";
      } else if (root.kind == Kind::kShareSheet) {
        kind = "share";
      } else if (layer.style == "pageSheet" || layer.style == "formSheet" ||
                 layer.style == "automatic" || layer.style == "popover") {
        kind = "sheet";
      } else {
        kind = layer.background == "clear" ? "over" : "cover";
      }
    }
    El l = div("layer");
    l.cls("layer-" + kind);
    l.attr("data-layer", absl::StrCat(index));
    if (layer.beingDismissed) {
      // Still on screen while it goes: it fades and takes the clicks meant for what is under it,
      // as the platform's does, but nothing in it answers.
      l.cls("leaving");
    } else if (!interactive) {
      // The inert attribute keeps the browser from giving the covered layer focus or clicks.
      l.attr("inert", "");
    }
    std::string background;
    if (auto c = cssColor(layer.background)) background = *c;
    if (kind == "sheet") {
      // Only an interactive sheet's backdrop carries id 0 and the dismiss action; a covered
      // sheet's backdrop takes nothing.
      El backdrop = div("backdrop");
      if (interactive) {
        backdrop.attr("data-id", "0");
        backdrop.attr("data-act", "dismiss");
        offer(0, "dismiss");
      }
      // The card grows both ways whatever its content does, keeping the content's max bounds
      // through wrap().
      El card = wrap(body, "card");
      card.grow = kGrowH | kGrowV;
      if (!background.empty()) card.setStyle("background", background);
      l.inner = backdrop.html() + card.html();
    } else if (kind == "action" || kind == "share") {
      l.inner = div("backdrop").html() + body.html();
    } else {
      El content = wrap(body, "layer-body");
      content.grow = kGrowH | kGrowV;
      if (!background.empty()) content.setStyle("background", background);
      l.inner = content.html();
    }
    return l.html();
  }

  // The menu is written above every layer with a backdrop whose closeMenu is offered under id 0
  // unconditionally. The panel names its owner's id in data-anchor; a picker's menu lists its
  // children, any other owner its menu items, each written with inMenu set. It runs after all
  // layers, so dormant_ is false and items are live by the interactive set.
  std::string openMenu(const Node& owner) {
    El layer = div("layer layer-menu");
    El backdrop = div("backdrop");
    backdrop.attr("data-id", "0");
    backdrop.attr("data-act", "closeMenu");
    offer(0, "closeMenu");
    El panel = div("menu-panel");
    panel.attr("role", "menu");
    panel.attr("data-anchor", absl::StrCat(owner.id));
    const auto& items = owner.kind == Kind::kPicker ? owner.children : owner.menu;
    Ctx ctx{.inMenu = true};
    for (const auto& item : items) panel.inner += node(*item, ctx).html();
    layer.inner = backdrop.html() + panel.html();
    return layer.html();
  }

  // --- Nodes

  El node(const Node& n, const Ctx& ctx) {
    // Hidden or occluded nodes leave nothing, not even their space; compare the `hidden` attribute
    // below, which keeps the space.
    if (n.hidden || n.occluded) return fragment();
    El e = core(n, ctx);
    const bool control = controlKind(n.kind);
    // A control's id and action go on its core element, before modifiers wrap it, so they sit on
    // the button or input itself rather than on a wrapper.
    if (control) markInput(e, n);
    El outer = applyModifiers(e, n);
    // A hidden node returns before markGesture and the labels: it takes no taps and names nothing.
    if (isTrue(n.attr("hidden"))) {
      // Kept in the layout, as the modifier does, but never shown or used.
      El h = outer.fragment() ? wrap(outer) : outer;
      h.setStyle("visibility", "hidden");
      h.attr("aria-hidden", "true");
      return h;
    }
    if (!control) markGesture(outer, n);
    const std::string testId = str(n.attr("testId"));
    const std::string label = str(n.attr("accessibilityLabel"));
    // Only the roles the app gives its views: a message to read now.
    const bool alert = str(n.attr("accessibilityRole")) == "alert";
    // Attributes need an element, so a fragment is wrapped first.
    if (!testId.empty() || !label.empty() || alert) {
      if (outer.fragment()) outer = wrap(outer);
      if (alert) outer.attr("role", "alert");
      if (!testId.empty()) outer.attr("data-testid", testId);
      // A toggle's name is put on its checkbox by toggle() instead, where a screen reader meets
      // it.
      if (!label.empty() && n.kind != Kind::kToggle) outer.attr("aria-label", label);
    }
    return outer;
  }

  // Puts the node's input on a control's own element.
  void markInput(El& e, const Node& n) {
    // A node that takes no input gets no data-id. A disabled one gets the disabled attribute
    // unless its element is a div, on which the attribute has no effect.
    if (!live(n)) {
      if (n.disabled && e.tag != "div") e.attr("disabled", "");
      return;
    }
    // Marked elements (toggle, picker, option, uploader, share sheet) put ids on inner elements
    // themselves, and a fragment has no element to mark.
    if (e.marked || e.fragment()) return;
    // Before the action, so the two read together.
    auto act = std::find_if(e.attrs.begin(), e.attrs.end(),
                            [](const auto& a) { return a.first == "data-act"; });
    if (act != e.attrs.end()) {
      offer(n.id, act->second);
      if (act->second == "setText") offer(n.id, "submit");  // Enter in the field
    }
    // The id is inserted just before data-act, or at the end when there is none: a live field with
    // id 7 ends with data-id="7" data-act="setText".
    e.attrs.insert(act, {"data-id", absl::StrCat(n.id)});
    e.marked = true;
  }

  // Records an action the page may send for this render. Id 0 stands for a backdrop and is always
  // recorded; any other id only when its node is in the interactive set, so a dormant layer drawn
  // as live offers nothing.
  void offer(int64_t id, std::string action) {
    if (id != 0 && !in_.interactive.count(id)) return;  // an inert layer's: drawn, never taken
    out_.offered.emplace(id, std::move(action));
  }

  // Tap gestures and context menus of other nodes: on the outermost element.
  void markGesture(El& e, const Node& n) {
    // The outer element is wrapped when it is a fragment or already carries a control's data-id,
    // so no element ever carries two data-id attributes.
    if (!live(n)) return;
    const bool tap = n.accepts("tap");
    const bool menu = n.accepts("longPress");
    if (!tap && !menu) return;
    if (e.fragment() || e.marked) e = wrap(e);
    e.attr("data-id", absl::StrCat(n.id));
    e.marked = true;
    if (tap) {
      e.attr("data-act", "tap");
      offer(n.id, "tap");
      e.cls("tappable");
      // A plain colour or shape that takes taps (a background that ends editing) is no control a
      // screen reader should offer.
      const bool decorative =
          (n.kind == Kind::kColor || n.kind == Kind::kGradient || n.kind == Kind::kShape) &&
          str(n.attr("accessibilityLabel")).empty();
      if (!decorative) {
        e.attr("role", "button");
        e.attr("tabindex", "0");
      }
    }
    if (menu) {
      // The context-menu button carries the same id with longPress; node and button then go
      // together in a ctx-host wrapper tagged with data-ctx.
      El more;
      more.tag = "button";
      more.cls("ctx-button");
      more.attr("type", "button");
      more.attr("data-id", absl::StrCat(n.id));
      more.attr("data-act", "longPress");
      offer(n.id, "longPress");
      more.attr("aria-label", "More");
      more.inner = symbolSvg("ellipsis");
      // The button sits beside the node, not inside it: a control inside a control has no clear
      // name (the node's would read "<name> More").
      El host = wrap(e, "ctx-host");
      host.attr("data-ctx", absl::StrCat(n.id));
      host.setStyle("position", "relative");
      host.inner += more.html();
      host.marked = true;
      e = std::move(host);
    }
  }

  // Each kind's own element, before modifiers; kinds with nothing to draw in a browser come back
  // as an empty fragment.
  El core(const Node& n, const Ctx& ctx) {
    switch (n.kind) {
      case Kind::kEmpty:
        return fragment();
      case Kind::kView:
      case Kind::kGroup:
      case Kind::kForEach:
        return children(n, ctx);
      case Kind::kGeometryReader:
        return geometryReader(n, ctx);
      case Kind::kVStack:
        return stack(n, ctx, "col", kGrowV);
      case Kind::kHStack:
        return stack(n, ctx, "row", kGrowH);
      case Kind::kZStack:
        return zstack(n, ctx);
      // Text is always escaped, so a node's text can never add markup.
      case Kind::kText: {
        El t;
        t.tag = "span";
        t.cls("t");
        t.inner = escapeHtml(n.text);
        return t;
      }
      case Kind::kImage:
        return image(n, ctx);
      case Kind::kShape:
        return shape(n);
      case Kind::kColor: {
        El c = div("color");
        if (auto css = cssColor(str(n.attr("color")))) c.setStyle("background", *css);
        c.grow = kGrowH | kGrowV;
        return c;
      }
      case Kind::kGradient: {
        El g = div("gradient");
        g.setStyle("background", cssGradient(str(n.attr("colors")), str(n.attr("endPoint"))));
        g.grow = kGrowH | kGrowV;
        return g;
      }
      case Kind::kSpacer: {
        El s = div("sp");
        if (auto m = num(n.attr("minLength"))) s.setStyle("min-height", px(*m));
        return s;
      }
      case Kind::kDivider:
        return div("divider");
      case Kind::kScrollView: {
        // Only "horizontal" scrolls sideways; any other value gives a vertical column.
        const bool horizontal = str(n.attr("axes")) == "horizontal";
        El s = div(horizontal ? "scroll row scroll-h" : "scroll col");
        for (const auto& c : n.children) s.inner += node(*c, ctx).html();
        s.grow = kGrowH | kGrowV;
        return s;
      }
      case Kind::kLazyVGrid:
      case Kind::kLazyHGrid:
        return grid(n, ctx);
      case Kind::kList:
        return list(n, ctx);
      case Kind::kSection:
        return section(n, ctx, false);
      case Kind::kButton:
        return button(n, ctx);
      case Kind::kToggle:
        return toggle(n, ctx);
      case Kind::kTextField:
      case Kind::kSecureField:
        return field(n);
      case Kind::kPicker:
        // Inside an open menu a picker is a list of option rows; elsewhere it is a select element.
        return ctx.inMenu ? pickerRows(n, ctx) : picker(n, ctx);
      case Kind::kPickerOption:
        return option(n, ctx);
      case Kind::kMenu: {
        El b = buttonElement(n, ctx);
        b.cls("menu-button");
        b.attr("aria-haspopup", "menu");
        return b;
      }
      case Kind::kLabel: {
        El l;
        l.tag = "span";
        l.cls("label");
        l.inner = absl::StrCat(symbolElement(str(n.attr("systemImage")), false, true).html(),
                               "<span class=\"t\">", escapeHtml(n.text), "</span>");
        return l;
      }
      case Kind::kNavigationView:
        return navigation(n, ctx);
      case Kind::kNavigationLevel:
        // A level draws only its first child; its toolbar, title and back button are written by
        // navigation().
        return n.children.empty() ? fragment() : node(*n.children.front(), ctx);
      case Kind::kNavigationLink:
        return buttonElement(n, ctx);
      case Kind::kToolbarItem:
        return children(n, ctx);
      case Kind::kProgressView: {
        El p;
        p.tag = "span";
        p.cls("spinner");
        p.attr("role", "progressbar");
        p.attr("aria-label", "Loading");
        return p;
      }
      case Kind::kRepresentable:
        return representable(n);
      case Kind::kActionSheet:
        return actionSheet(n, ctx);
      case Kind::kShareSheet:
        return shareSheet(n);
      case Kind::kController: {
        El c = div("controller");
        c.grow = kGrowH | kGrowV;
        return c;
      }
    }
    // Reached only for a Kind value outside the cases listed above.
    return fragment();
  }

  // Children are concatenated into one fragment with their grow bits ORed, so the enclosing stack
  // lays them out as its own.
  El children(const Node& n, const Ctx& ctx) {
    El f = fragment();
    for (const auto& c : n.children) {
      El e = node(*c, ctx);
      f.inner += e.html();
      f.grow |= e.grow;
    }
    return f;
  }

  // A reader takes all the space offered. Its content was given the screen's size as the
  // reader's: a frame of exactly that size is the reader's whole area, whatever size the page has.
  El geometryReader(const Node& n, const Ctx& ctx) {
    // geometry_ is saved and restored, so a reader's size applies only to frames inside it; frames
    // after the reader see the outer reader's size again.
    const Geometry outer = geometry_;
    geometry_ = {num(n.attr("width")), num(n.attr("height"))};
    El content = children(n, ctx);
    geometry_ = outer;
    El g = wrap(content, "geometry");
    g.grow = kGrowH | kGrowV;
    return g;
  }

  // The alignment sets the cross axis only: a VStack takes its horizontal part, an HStack its
  // vertical part. Center is the default and writes no style.
  El stack(const Node& n, const Ctx& ctx, const char* cls, unsigned mainAxis) {
    El s = div(cls);
    const std::string alignment = str(n.attr("alignment"));
    const std::string part =
        mainAxis == kGrowV ? horizontalPart(alignment) : verticalPart(alignment);
    if (part != "center") s.setStyle("align-items", flexAlign(part));
    if (auto spacing = num(n.attr("spacing"))) s.setStyle("gap", px(*spacing));
    for (const auto& c : n.children) {
      El e = node(*c, ctx);
      s.inner += e.html();
      s.grow |= e.grow;
      // A spacer grows the stack along its main axis even though the spacer element has no grow
      // bits: a VStack holding a Spacer grows vertically.
      if (spacerInside(*c)) s.grow |= mainAxis;
    }
    return s;
  }

  // A spacer at this level of a stack, looking through transparent nodes.
  static bool spacerInside(const Node& n) {
    if (n.hidden || n.occluded) return false;
    if (n.kind == Kind::kSpacer) return true;
    if (!transparentKind(n.kind)) return false;
    return std::any_of(n.children.begin(), n.children.end(),
                       [](const ui::NodePtr& c) { return spacerInside(*c); });
  }

  // Children are written in zIndex order; the sort is stable, so ties keep the order they were
  // given in.
  El zstack(const Node& n, const Ctx& ctx) {
    El z = div("z");
    const std::string alignment = str(n.attr("alignment"));
    const std::string h = horizontalPart(alignment), v = verticalPart(alignment);
    if (h != "center") z.setStyle("justify-items", h);
    if (v != "center") z.setStyle("align-items", v);
    std::vector<const Node*> order;
    for (const auto& c : n.children) order.push_back(c.get());
    std::stable_sort(order.begin(), order.end(),
                     [](const Node* a, const Node* b) { return zIndex(*a) < zIndex(*b); });
    for (const Node* c : order) {
      El e = node(*c, ctx);
      // An empty fragment would add an empty grid item, so it is dropped.
      if (e.fragment() && e.inner.empty()) continue;
      // Each layer is one grid item, so a fragment gets an element of its own.
      if (e.fragment()) e = wrap(e);
      z.inner += e.html();
      z.grow |= e.grow;
    }
    return z;
  }

  // No zIndex modifier, or a z that is not a number, reads as 0.
  static double zIndex(const Node& n) {
    const ui::Modifier* m = n.modifier("zIndex");
    if (!m) return 0;
    return num(arg(*m, "z")).value_or(0);
  }

  // Columns of a vertical grid and rows of a horizontal one come from the same spec through
  // cssGridColumns; a grid grows horizontally only.
  El grid(const Node& n, const Ctx& ctx) {
    const bool vertical = n.kind == Kind::kLazyVGrid;
    El g = div(vertical ? "grid" : "grid grid-h");
    const std::string tracks = cssGridColumns(str(n.attr(vertical ? "columns" : "rows")));
    g.setStyle(vertical ? "grid-template-columns" : "grid-template-rows", tracks);
    if (auto spacing = num(n.attr("spacing"))) g.setStyle("gap", px(*spacing));
    // A lazy grid holds the items of its window only; while it leaves some out, the page asks for
    // more as it scrolls to their end, so a vault of thousands of files sends what is looked at.
    for (const auto& c : n.children) appendItems(*c, ctx, g.inner, "cell");
    // The sentinel is written whenever the node accepts "more", but gets its id and action, and is
    // offered, only when live; aria-hidden keeps screen readers from reading it.
    if (n.accepts("more")) {
      El sentinel = div("more");
      sentinel.attr("aria-hidden", "true");
      if (live(n)) {
        sentinel.attr("data-id", absl::StrCat(n.id));
        sentinel.attr("data-act", "more");
        offer(n.id, "more");
      }
      g.inner += "\n" + sentinel.html();
    }
    g.grow = kGrowH;
    return g;
  }

  // Each item of a grid or list gets its own element, looking through ForEach and groups.
  // Each starts a line of the screen's text, the unit its edits work in (screen_diff.h).
  void appendItems(const Node& n, const Ctx& ctx, std::string& out, const char* cls) {
    // A ForEach or group is looked through only when it has no modifiers and no actions; one that
    // has them becomes a single item, so its modifiers and gestures cover it whole.
    if (n.hidden || n.occluded) return;
    if ((n.kind == Kind::kForEach || n.kind == Kind::kGroup) && n.modifiers.empty() &&
        n.actions.empty()) {
      for (const auto& c : n.children) appendItems(*c, ctx, out, cls);
      return;
    }
    El e = node(n, ctx);
    // An item that renders to nothing gets no cell and no line.
    if (e.fragment() && e.inner.empty()) return;
    El item = wrap(e, cls);
    out += '\n';
    out += item.html();
  }

  // Rows outside any Section collect in `loose` and go into an unnamed section, flushed before
  // each real section so order holds: rows A, section S, row B give section(A), S, section(B).
  El list(const Node& n, const Ctx& ctx) {
    El l = div("list");
    std::string loose;
    auto flush = [&] {
      if (loose.empty()) return;
      El s = div("section");
      s.inner = absl::StrCat("<div class=\"rows\">", loose, "</div>");
      l.inner += s.html();
      loose.clear();
    };
    std::function<void(const Node&)> visit = [&](const Node& c) {
      if (c.hidden || c.occluded) return;
      if (c.kind == Kind::kSection) {
        flush();
        l.inner += section(c, ctx, true).html();
      } else if ((c.kind == Kind::kForEach || c.kind == Kind::kGroup) && c.modifiers.empty()) {
        for (const auto& g : c.children) visit(*g);
      } else {
        appendItems(c, ctx, loose, "li");
      }
    };
    for (const auto& c : n.children) visit(*c);
    flush();
    l.grow = kGrowH | kGrowV;
    return l;
  }

  // In a list (and not in a menu) each row is wrapped as an li item; elsewhere children are
  // written as they are. Header and footer come from modifiers of those names and are empty when
  // absent.
  El section(const Node& n, const Ctx& ctx, bool inList) {
    El s = div(ctx.inMenu ? "menu-section" : "section");
    auto part = [&](const char* name, const char* cls) {
      const ui::Modifier* m = n.modifier(name);
      if (!m) return std::string();
      std::string inner;
      for (const auto& c : m->content) inner += node(*c, ctx).html();
      return absl::StrCat("<div class=\"", cls, "\">", inner, "</div>");
    };
    std::string rows;
    for (const auto& c : n.children) {
      if (inList && !ctx.inMenu) {
        appendItems(*c, ctx, rows, "li");
      } else {
        rows += node(*c, ctx).html();
      }
    }
    s.inner = absl::StrCat(part("header", "section-h"), "<div class=\"rows\">", rows, "</div>",
                           part("footer", "section-f"));
    s.grow = kGrowH;
    return s;
  }

  // data-act is set here and markInput adds data-id before it. With a label node, that node is
  // written, noting whether it shows text so its symbols turn decorative; without one, the node's
  // own text.
  El buttonElement(const Node& n, const Ctx& ctx) {
    El b;
    b.tag = "button";
    b.attr("type", "button");
    b.cls(ctx.inMenu ? "btn menu-item" : "btn");
    const std::string role = str(n.attr("role"));
    if (role == "destructive") b.cls("destructive");
    if (role == "cancel") b.cls("cancel");
    if (live(n)) b.attr("data-act", "tap");
    if (n.label) {
      Ctx inner = ctx;
      inner.textLabel = showsText(*n.label);
      El label = node(*n.label, inner);
      b.inner = label.html();
      b.grow = label.grow;
      // A button is its label's size: a greedy label of bounded size (a pill of at most 250 by
      // 60) takes the space offered up to those bounds, and so does the button.
      for (const char* bound : {"max-width", "max-height"}) {
        if (std::string v = styleOf(label, bound); !v.empty()) b.setStyle(bound, v);
      }
    } else {
      b.inner = escapeHtml(n.text);
    }
    return b;
  }

  El button(const Node& n, const Ctx& ctx) { return buttonElement(n, ctx); }

  // The label is marked, so markInput leaves it; the checkbox carries its own id and action, and
  // data-k with the node id whether or not it is live.
  El toggle(const Node& n, const Ctx& ctx) {
    El l;
    l.tag = "label";
    l.cls("toggle");
    std::string label;
    if (n.label && !n.modifier("labelsHidden")) label = node(*n.label, ctx).html();
    El box;
    box.tag = "input";
    box.isVoid = true;
    box.attr("type", "checkbox");
    box.attr("role", "switch");
    if (isTrue(n.attr("isOn"))) box.attr("checked", "");
    // A switch whose label is hidden still has it as its name, as on the platform.
    std::string name = str(n.attr("accessibilityLabel"));
    // The hidden label's first text becomes the switch's name.
    if (name.empty() && n.label && n.modifier("labelsHidden")) name = optionText(*n.label);
    if (!name.empty()) box.attr("aria-label", name);
    box.attr("data-k", absl::StrCat(n.id));
    if (live(n)) {
      box.attr("data-id", absl::StrCat(n.id));
      box.attr("data-act", "toggle");
      offer(n.id, "toggle");
    } else {
      box.attr("disabled", "");
    }
    l.inner = absl::StrCat("<span class=\"toggle-label\">", label, "</span>", box.html());
    l.marked = true;  // the input carries it
    l.grow = kGrowH;
    return l;
  }

  El field(const Node& n) {
    El f;
    f.tag = "input";
    f.isVoid = true;
    f.cls("field");
    const bool secure = n.kind == Kind::kSecureField;
    f.attr("type", secure ? "password" : "text");
    f.attr("placeholder", n.text);
    f.attr("autocomplete", "off");
    f.attr("spellcheck", "false");
    f.attr("data-k", absl::StrCat(n.id));
    if (secure) {
      // Only the length of a secret reaches a renderer; the page never gets it back.
      f.attr("data-len", str(n.attr("length")));
    } else {
      f.attr("value", str(n.attr("value")));
    }
    if (isTrue(n.attr("focused"))) f.attr("data-focus", "1");
    if (const ui::Modifier* m = n.modifier("textFieldStyle");
        m && str(arg(*m, "style")) == "roundedBorder") {
      f.cls("bordered");
    }
    if (const ui::Modifier* m = n.modifier("submitLabel")) {
      const std::string label = str(arg(*m, "label"));
      // Only these hint values are written; any other submit label adds nothing.
      static const char* kHints[] = {"done", "go", "next", "search", "send"};
      for (const char* h : kHints) {
        if (label == h) f.attr("enterkeyhint", h);
      }
    }
    if (const ui::Modifier* m = n.modifier("multilineTextAlignment")) {
      const std::string a = str(arg(*m, "alignment"));
      if (a == "center" || a == "leading" || a == "trailing") {
        // leading and trailing map to left and right, as in applyModifiers.
        f.setStyle("text-align", a == "leading" ? "left" : a == "trailing" ? "right" : "center");
      }
    }
    // markInput then inserts data-id before this and offers both setText and submit.
    if (live(n)) f.attr("data-act", "setText");
    return f;
  }

  // The label is marked, so the select gets no data-id; each option's value is its node id, and
  // those ids are what is offered with choose.
  El picker(const Node& n, const Ctx& ctx) {
    El l;
    l.tag = "label";
    l.cls("picker");
    std::vector<const Node*> options;
    collectOptions(n, options);
    El select;
    select.tag = "select";
    select.attr("data-k", absl::StrCat(n.id));
    if (!live(n)) select.attr("disabled", "");
    for (const Node* o : options) {
      El opt;
      opt.tag = "option";
      opt.attr("value", absl::StrCat(o->id));
      if (isTrue(o->attr("selected"))) opt.attr("selected", "");
      opt.inner = escapeHtml(optionText(*o));
      select.inner += opt.html();
    }
    if (live(n)) {
      select.attr("data-act", "choose");
      for (const Node* o : options) offer(o->id, "choose");  // the page posts the chosen option
    }
    // labelsHidden empties the title but keeps its span.
    std::string title = n.modifier("labelsHidden") ? "" : escapeHtml(n.text);
    l.inner = absl::StrCat("<span class=\"picker-title\">", title, "</span>", select.html());
    l.marked = true;
    (void)ctx;
    return l;
  }

  // A picker inside an open menu: one row per option.
  El pickerRows(const Node& n, const Ctx& ctx) {
    El g = div("menu-picker");
    std::vector<const Node*> options;
    collectOptions(n, options);
    for (const Node* o : options) g.inner += option(*o, ctx).html();
    g.marked = true;
    return g;
  }

  // Options are found through transparent kinds only; one inside a stack or any other element is
  // not collected.
  static void collectOptions(const Node& n, std::vector<const Node*>& out) {
    for (const auto& c : n.children) {
      if (c->kind == Kind::kPickerOption) {
        out.push_back(c.get());
      } else if (transparentKind(c->kind)) {
        collectOptions(*c, out);
      }
    }
  }

  // The option's own text, else the first non-empty text of a Text or Label found depth first
  // below it, else "".
  static std::string optionText(const Node& o) {
    if (!o.text.empty()) return o.text;
    std::function<std::string(const Node&)> first = [&](const Node& n) -> std::string {
      if (n.kind == Kind::kText || n.kind == Kind::kLabel) return n.text;
      for (const auto& c : n.children) {
        std::string t = first(*c);
        if (!t.empty()) return t;
      }
      return "";
    };
    return first(o);
  }

  // Each option is its own radio menu item with its own data-id; only the selected one shows a
  // checkmark.
  El option(const Node& o, const Ctx& ctx) {
    El b;
    b.tag = "button";
    b.attr("type", "button");
    b.cls(ctx.inMenu ? "btn menu-item option" : "btn option");
    b.attr("role", "menuitemradio");
    const bool selected = isTrue(o.attr("selected"));
    b.attr("aria-checked", selected ? "true" : "false");
    if (live(o)) {
      b.attr("data-id", absl::StrCat(o.id));
      b.attr("data-act", "choose");
      offer(o.id, "choose");
    }
    b.marked = true;
    b.inner = absl::StrCat("<span class=\"check\">", selected ? symbolSvg("checkmark") : "",
                           "</span><span class=\"t\">", escapeHtml(optionText(o)), "</span>");
    return b;
  }

  // A decorative symbol is hidden from screen readers; otherwise it is an image named by the
  // symbol's name. A resizable one fills and grows both ways.
  El symbolElement(const std::string& name, bool resizable, bool decorative = false) {
    El s;
    s.tag = "span";
    s.cls("sym");
    if (decorative) {
      s.attr("aria-hidden", "true");
    } else {
      s.attr("role", "img");
      s.attr("aria-label", name);
    }
    s.inner = symbolSvg(name);
    if (resizable) {
      s.cls("fill");
      s.grow = kGrowH | kGrowV;
    }
    return s;
  }

  // Tried in order: a system symbol or known asset, then a picture with pixels while unlocked,
  // then a placeholder. Inside a control whose label shows text, a symbol is decorative, so the
  // control reads as its text.
  El image(const Node& n, const Ctx& ctx) {
    const bool resizable = n.modifier("resizable") != nullptr;
    const ui::Modifier* scale = n.modifier("imageScale");
    auto sized = [&](El e) {
      if (scale) {
        const std::string s = str(arg(*scale, "scale"));
        if (s == "large") e.cls("sym-large");
        if (s == "small") e.cls("sym-small");
      }
      return e;
    };
    if (isTrue(n.attr("system")) || isKnownAsset(n.text)) {
      return sized(symbolElement(n.text, resizable, ctx.textLabel));
    }
    const std::shared_ptr<const platform::uikit::UIImage>& picture = n.image;
    // A locked screen never offers picture bytes: the picture falls to the placeholder.
    if (picture && !picture->data().empty() && !in_.locked) {
      // An empty handle (no random bytes) also falls to the placeholder.
      const std::string handle = handles_.forImage(picture);
      if (!handle.empty()) {
        out_.resources[handle] = Resource{{}, picture};
        El img;
        img.tag = "img";
        img.isVoid = true;
        img.cls("img");
        img.attr("src", resourceURL("/thumb/", handle));
        img.attr("alt", "");
        img.attr("draggable", "false");
        if (const ui::Modifier* m = n.modifier("aspectRatio")) {
          img.setStyle("object-fit", str(arg(*m, "contentMode")) == "fill" ? "cover" : "contain");
        }
        if (resizable) {
          img.cls("fill");
          img.grow = kGrowH | kGrowV;
        } else if (auto w = num(n.attr("width")), h = num(n.attr("height")); w && h) {
          img.setStyle("width", px(*w));
          img.setStyle("height", px(*h));
        }
        return img;
      }
    }
    // A picture without pixels here (an asset of the app's own, or nothing to show yet).
    El p = div("picture");
    if (n.text.rfind("intro", 0) == 0) p.cls("picture-page");
    if (resizable) p.grow = kGrowH | kGrowV;
    return p;
  }

  El shape(const Node& n) {
    El s = div("shape");
    if (n.type == "Circle") {
      s.setStyle("border-radius", "50%");
    } else if (n.type == "Capsule") {
      s.setStyle("border-radius", "9999px");
    } else if (n.type == "RoundedRectangle") {
      if (auto r = num(n.attr("cornerRadius"))) s.setStyle("border-radius", px(*r));
    }
    s.grow = kGrowH | kGrowV;
    return s;
  }

  // The last visible navigation level among the children is the one shown; with none, an empty nav
  // that grows both ways.
  El navigation(const Node& n, const Ctx& ctx) {
    const Node* level = nullptr;
    for (const auto& c : n.children) {
      if (!c->hidden && !c->occluded && c->kind == Kind::kNavigationLevel) level = c.get();
    }
    El nav = div("nav");
    nav.grow = kGrowH | kGrowV;
    if (!level) return nav;
    std::string leading, trailing, principal, bottom;
    // The back button needs a live level that accepts "back"; it is offered under the level's id.
    if (live(*level) && level->accepts("back")) {
      El back;
      back.tag = "button";
      back.attr("type", "button");
      back.cls("btn back");
      back.attr("data-id", absl::StrCat(level->id));
      back.attr("data-act", "back");
      offer(level->id, "back");
      back.attr("aria-label", "Back");
      back.inner = absl::StrCat(symbolSvg("chevron.left"), "<span class=\"t\">",
                                escapeHtml(str(level->attr("backTitle"))), "</span>");
      leading += back.html();
    }
    // A toolbar given as a group of item groups places each of them where it asks to be.
    std::vector<const Node*> items;
    std::function<void(const Node&)> collect = [&](const Node& t) {
      if (t.hidden || t.occluded) return;
      if (t.kind != Kind::kToolbarItem && transparentKind(t.kind) && t.modifiers.empty()) {
        for (const auto& c : t.children) collect(*c);
        return;
      }
      items.push_back(&t);
    };
    // Toolbar items are flattened through plain transparent groups, then placed by their placement
    // attribute; a missing or unknown placement goes to the trailing side.
    for (const auto& item : level->toolbar) collect(*item);
    for (const Node* item : items) {
      const std::string placement = str(item->attr("placement"));
      const std::string html = node(*item, ctx).html();
      if (placement == "navigationBarLeading" || placement == "topBarLeading" ||
          placement == "cancellationAction") {
        leading += html;
      } else if (placement == "principal") {
        principal += html;
      } else if (placement == "bottomBar") {
        bottom += html;
      } else {
        trailing += html;
      }
    }
    const std::string title = str(level->attr("title"));
    const std::string mode = str(level->attr("titleDisplayMode"));
    // Automatic mode gives the root level (depth 0) a large title. A large title empties the
    // centre unless a principal item fills it, and is written below the bar when not empty.
    const bool large =
        mode == "large" || (mode == "automatic" && level->attr("depth") == AttrValue(int64_t{0}));
    std::string center = principal;
    if (center.empty() && !large) {
      center = absl::StrCat("<span class=\"bar-title\">", escapeHtml(title), "</span>");
    }
    std::string html = absl::StrCat("<div class=\"bar row\"><div class=\"bar-l row\">", leading,
                                    "</div><div class=\"bar-c row\">", center,
                                    "</div><div class=\"bar-r row\">", trailing, "</div></div>");
    if (large && !title.empty()) {
      absl::StrAppend(&html, "<div class=\"large-title\">", escapeHtml(title), "</div>");
    }
    if (level->accepts("search")) {
      El search;
      search.tag = "input";
      search.isVoid = true;
      search.cls("field search");
      search.attr("type", "search");
      const std::string prompt = str(level->attr("searchPrompt"));
      search.attr("placeholder", prompt.empty() ? "Search" : prompt);
      search.attr("value", str(level->attr("searchText")));
      // The search field's data-k is the level id with "s" appended, kept apart from keys that use
      // the bare id.
      search.attr("data-k", absl::StrCat(level->id, "s"));
      search.attr("autocomplete", "off");
      if (live(*level)) {
        search.attr("data-id", absl::StrCat(level->id));
        search.attr("data-act", "search");
        offer(level->id, "search");
      } else {
        search.attr("disabled", "");
      }
      absl::StrAppend(&html, "<div class=\"search-bar row\">", search.html(), "</div>");
    }
    // The level draws its first child (see core), placed in a nav-body that grows both ways.
    El content = node(*level, ctx);
    El body = wrap(content, "nav-body");
    body.grow = kGrowH | kGrowV;
    html += body.html();
    if (!bottom.empty()) absl::StrAppend(&html, "<div class=\"bar-b row\">", bottom, "</div>");
    nav.inner = html;
    return nav;
  }

  // A visual effect view is a blur box. Otherwise a picker (pick, pickImage or pickMovie) wins
  // over a file, and the file is the first string attribute that parses as a file URL.
  El representable(const Node& n) {
    El box = div("rep");
    box.grow = kGrowH | kGrowV;
    if (n.type == "VisualEffectView") {
      box.cls("blur");
      return box;
    }
    const bool pick = n.accepts("pick") || n.accepts("pickImage") || n.accepts("pickMovie");
    std::optional<std::filesystem::path> file;
    for (const auto& a : n.attrs) {
      if (const auto* s = std::get_if<std::string>(&a.value)) {
        if (auto p = fileURLPath(*s)) {
          file = p;
          break;
        }
      }
    }
    if (pick) return uploader(n);
    if (file) return preview(*file);
    // Any other platform view shows only its way out, when it has one.
    if (live(n) && n.accepts("cancel")) box.inner = actionButton(n, "cancel", "Cancel", "cancel");
    return box;
  }

  // Offers its action itself; every caller checks live() before calling.
  std::string actionButton(const Node& n, const std::string& action, const std::string& text,
                           const std::string& cls) {
    El b;
    b.tag = "button";
    b.attr("type", "button");
    b.cls("btn " + cls);
    b.attr("data-id", absl::StrCat(n.id));
    b.attr("data-act", action);
    offer(n.id, action);
    b.inner = escapeHtml(text);
    return b.html();
  }

  // A platform picker: the browser's own file chooser, uploading into the app.
  El uploader(const Node& n) {
    El box = div("uploader col");
    box.grow = kGrowH | kGrowV;
    std::string accept;
    // Multiple selection is on unless the node's attribute says otherwise.
    bool multiple = true;
    for (const auto& a : n.attrs) {
      if (a.name == "allowsMultipleSelection") multiple = isTrue(a.value);
    }
    if (!n.accepts("pick")) {  // a photo picker: one photo or video
      accept = "image/*,video/*";
      multiple = false;
    }
    std::string inner = absl::StrCat(
        "<div class=\"uploader-title\">",
        accept.empty() ? "Choose files to import" : "Choose a photo or video to import", "</div>");
    // Without a live node, or while locked, only the title shows, and no file can be chosen.
    if (live(n) && !in_.locked) {
      El input;
      input.tag = "input";
      input.isVoid = true;
      input.attr("type", "file");
      if (multiple) input.attr("multiple", "");
      if (!accept.empty()) input.attr("accept", accept);
      input.attr("data-k", absl::StrCat(n.id));
      input.attr("data-id", absl::StrCat(n.id));
      input.attr("data-act", "pick");
      input.attr("data-testid", "file-input");
      absl::StrAppend(&inner, "<label class=\"btn upload-button\">", "Choose", input.html(),
                      "</label>");
    }
    if (live(n) && n.accepts("cancel")) inner += actionButton(n, "cancel", "Cancel", "cancel");
    box.inner = inner;
    box.marked = true;
    return box;
  }

  // No handle (locked, outside the file root, or no random bytes) gives an empty preview box. The
  // element follows the path's content policy, and every source URL carries the page's query.
  El preview(const std::filesystem::path& path) {
    El box = div("preview col");
    box.grow = kGrowH | kGrowV;
    std::optional<std::string> handle = fileHandle(path);
    if (!handle) return box;
    const ContentPolicy policy = contentPolicyFor(path);
    const std::string src = resourceURL("/file/", *handle);
    El e;
    switch (policy.viewer) {
      case Viewer::kImage:
        e.tag = "img";
        e.isVoid = true;
        e.cls("preview-image");
        e.attr("src", src);
        e.attr("alt", "");
        break;
      case Viewer::kVideo:
        e.tag = "video";
        e.cls("preview-media");
        e.attr("src", src);
        e.attr("controls", "");
        e.attr("preload", "metadata");
        e.attr("playsinline", "");
        break;
      case Viewer::kAudio:
        e.tag = "audio";
        e.cls("preview-audio");
        e.attr("src", src);
        e.attr("controls", "");
        e.attr("preload", "metadata");
        break;
      case Viewer::kPdf:
        e.tag = "iframe";
        e.cls("preview-doc");
        e.attr("src", src);
        e.attr("title", "Document");
        break;
      case Viewer::kText:
        // Shown as plain text in a sandboxed frame, whatever the file would do as itself.
        e.tag = "iframe";
        e.cls("preview-doc preview-text");
        e.attr("src", resourceURL("/file/", *handle, "as=text"));
        e.attr("sandbox", "");
        e.attr("title", "Document");
        break;
      case Viewer::kNone:
        e = div("no-preview col");
        e.inner = absl::StrCat(symbolElement("doc", false).html(),
                               "<span class=\"t\">No preview for this kind of file</span>",
                               "<a class=\"btn\" download href=\"",
                               escapeHtml(resourceURL("/file/", *handle, "download=1")),
                               "\">Download</a>");
        break;
    }
    box.inner = e.html();
    return box;
  }

  // Handles and resources are keyed by the lexically normal path, so "a/./b" and "a/b" share one
  // handle; a path outside fileRoot never gets one.
  std::optional<std::string> fileHandle(const std::filesystem::path& path) {
    if (in_.locked || !isInside(path, in_.fileRoot)) return std::nullopt;
    std::string handle = handles_.forFile(path.lexically_normal());
    if (handle.empty()) return std::nullopt;
    out_.resources[handle] = Resource{path.lexically_normal(), nullptr};
    return handle;
  }

  // Children whose role is cancel move to a second group below the rest, in their order. The title
  // and message head the first group, and the title also names the dialog.
  El actionSheet(const Node& n, const Ctx& ctx) {
    El sheet = div("action-sheet col");
    sheet.attr("role", "dialog");
    if (!n.text.empty()) sheet.attr("aria-label", n.text);
    std::string head;
    if (!n.text.empty()) {
      absl::StrAppend(&head, "<div class=\"action-title\">", escapeHtml(n.text), "</div>");
    }
    const std::string message = str(n.attr("message"));
    if (!message.empty()) {
      absl::StrAppend(&head, "<div class=\"action-message\">", escapeHtml(message), "</div>");
    }
    std::string group =
        head.empty() ? "" : absl::StrCat("<div class=\"action-head\">", head, "</div>");
    std::string cancel;
    for (const auto& c : n.children) {
      El b = node(*c, ctx);
      if (str(c->attr("role")) == "cancel") {
        cancel += b.html();
      } else {
        group += b.html();
      }
    }
    sheet.inner = absl::StrCat("<div class=\"action-group col\">", group, "</div>");
    if (!cancel.empty()) {
      absl::StrAppend(&sheet.inner, "<div class=\"action-group col\">", cancel, "</div>");
    }
    return sheet;
  }

  // The share sheet: sharing a file from a browser is downloading it.
  El shareSheet(const Node& n) {
    El sheet = div("action-sheet share-sheet col");
    sheet.attr("role", "dialog");
    sheet.attr("aria-label", "Share");
    std::string group = "<div class=\"action-head\"><div class=\"action-title\">Share</div></div>";
    // items is a newline-separated list; empty lines are skipped.
    for (absl::string_view item : absl::StrSplit(str(n.attr("items")), '\n', absl::SkipEmpty())) {
      const std::string text(item);
      std::optional<std::filesystem::path> path = fileURLPath(text);
      std::optional<std::string> handle = path ? fileHandle(*path) : std::nullopt;
      // A file URL gets a download link only with a handle and a live sheet. A file URL without
      // either is left out, while text that is not a file URL is shown as text.
      if (handle && live(n)) {
        El a;
        a.tag = "a";
        a.cls("btn share-item");
        a.attr("href", resourceURL("/file/", *handle, "download=1"));
        a.attr("download", path->filename().string());
        a.attr("data-id", absl::StrCat(n.id));
        a.attr("data-act", "complete");
        // Every link offers the same complete action under the sheet's id, with the download
        // activity as its value.
        offer(n.id, "complete");
        a.attr("data-value", kDownloadActivity);
        a.inner = absl::StrCat(symbolSvg("square.and.arrow.up"), "<span class=\"t\">Download ",
                               escapeHtml(path->filename().string()), "</span>");
        group += a.html();
      } else if (!path) {
        absl::StrAppend(&group, "<div class=\"share-text\">", escapeHtml(text), "</div>");
      }
    }
    sheet.inner = absl::StrCat("<div class=\"action-group col\">", group, "</div>");
    if (live(n)) {
      absl::StrAppend(&sheet.inner, "<div class=\"action-group col\">",
                      actionButton(n, "cancel", "Cancel", "cancel"), "</div>");
    }
    sheet.marked = true;
    return sheet;
  }

  // --- Modifiers

  El applyModifiers(El e, const Node& n) {
    // Modifiers apply in the node's order, each to the element built so far: styling ones style
    // the current outermost element, while frame, padding, offset, background, overlay, shadow and
    // scale wrap it. styleIfAbsent keeps an earlier value on the same element, so a red foreground
    // followed by a blue one leaves red.
    bool coreIsTop = true;  // no wrapper yet: modifiers may still style the core element
    // top() wraps a fragment before styling it, since a fragment's styles would never be written.
    auto top = [&]() -> El& {
      if (e.fragment()) {
        e = wrap(e);
        coreIsTop = false;
      }
      return e;
    };
    auto wrapTop = [&](const char* cls) {
      e = wrap(e, cls);
      coreIsTop = false;
    };
    for (const auto& m : n.modifiers) {
      const std::string& name = m.name;
      if (name == "font") {
        std::string css = cssFont(str(arg(m, "font")));
        if (!css.empty()) {
          // A weight of its own on the node wins over the font's, whichever comes first.
          const bool ownWeight = n.modifier("fontWeight") != nullptr;
          // cssFont gives `p:v;` declarations; each is split at its first colon only.
          for (absl::string_view decl : absl::StrSplit(css, ';')) {
            std::pair<std::string, std::string> kv = absl::StrSplit(decl, absl::MaxSplits(':', 1));
            if (ownWeight && kv.first == "font-weight") continue;
            top().styleIfAbsent(kv.first, kv.second);
          }
        }
      } else if (name == "fontWeight") {
        if (auto w = cssWeight(str(arg(m, "weight")))) top().styleIfAbsent("font-weight", *w);
      } else if (name == "foregroundColor" || name == "tint") {
        if (auto c = cssColor(str(arg(m, "color")))) {
          top().styleIfAbsent("color", *c);
          if (name == "tint") top().styleIfAbsent("accent-color", *c);
        }
      } else if (name == "lineLimit") {
        // Only a limit of exactly one line has a CSS meaning here.
        if (num(arg(m, "lines")).value_or(0) == 1) top().cls("one-line");
      } else if (name == "minimumScaleFactor") {
        // The page shrinks a line that does not fit, down to this share of its size.
        const double f = num(arg(m, "factor")).value_or(1);
        if (std::isfinite(f) && f > 0 && f < 1) top().attr("data-min-scale", cssNumber(f));
      } else if (name == "multilineTextAlignment") {
        const std::string a = str(arg(m, "alignment"));
        // Any alignment but leading or trailing, none included, centres.
        top().styleIfAbsent("text-align", a == "leading"    ? "left"
                                          : a == "trailing" ? "right"
                                                            : "center");
      } else if (name == "frame") {
        frame(e, m);
        coreIsTop = false;
      } else if (name == "fixedSize") {
        // fixedSize stops the element flexing on either axis.
        top().setStyle("flex", "none");
      } else if (name == "padding") {
        padding(e, m);
        coreIsTop = false;
      } else if (name == "offset") {
        // Always a new wrapper, so the translation never replaces a transform already set.
        wrapTop("moved");
        e.setStyle("transform", absl::StrCat("translate(", px(num(arg(m, "x")).value_or(0)), ",",
                                             px(num(arg(m, "y")).value_or(0)), ")"));
      } else if (name == "background" || name == "overlay") {
        layered(e, m, name == "background");
        coreIsTop = false;
      } else if (name == "clipShape" || name == "cornerRadius" || name == "clipped") {
        std::string radius;
        if (name == "cornerRadius") radius = px(num(arg(m, "radius")).value_or(0));
        if (name == "clipShape" && !m.content.empty()) radius = shapeRadius(*m.content.front());
        El& t = top();
        // A second clip goes on a new wrapper so the first overflow and radius stay in force
        // inside it; an input is wrapped as well.
        if (t.hasStyle("overflow") || t.hasStyle("border-radius") || t.tag == "input") {
          wrapTop("clip");
        }
        e.setStyle("overflow", "hidden");
        if (!radius.empty()) e.setStyle("border-radius", radius);
      } else if (name == "shadow") {
        // Without a color the shadow is translucent black.
        const std::string color = cssColor(str(arg(m, "color"))).value_or("rgba(0,0,0,0.33)");
        wrapTop("shadowed");
        e.setStyle("filter", absl::StrCat("drop-shadow(", px(num(arg(m, "x")).value_or(0)), " ",
                                          px(num(arg(m, "y")).value_or(0)), " ",
                                          px(num(arg(m, "radius")).value_or(0)), " ", color, ")"));
      } else if (name == "opacity") {
        // Clamped to 0..1. A second opacity wraps, so the two multiply as nested CSS opacities do
        // instead of the later replacing the first.
        const double o = std::fmax(0, std::fmin(1, num(arg(m, "opacity")).value_or(1)));
        if (top().hasStyle("opacity")) wrapTop("faded");
        e.setStyle("opacity", cssNumber(o));
      } else if (name == "scaleEffect") {
        wrapTop("scaled");
        e.setStyle("transform",
                   absl::StrCat("scale(", cssNumber(num(arg(m, "scale")).value_or(1)), ")"));
      } else if (name == "fill") {
        // fill styles only the core element before any wrapper exists; after a frame or padding it
        // is ignored.
        if (coreIsTop && !e.fragment()) {
          if (!m.content.empty()) {
            const Node& style = *m.content.front();
            e.setStyle("background",
                       cssGradient(str(style.attr("colors")), str(style.attr("endPoint"))));
          } else if (auto c = cssColor(str(arg(m, "color")))) {
            e.setStyle("background", *c);
          }
        }
      } else if (name == "aspectRatio") {
        // Read by the image itself.
      } else if (name == "listStyle") {
        // Any style other than plain is grouped.
        top().cls("list-" + std::string(str(arg(m, "style")) == "plain" ? "plain" : "grouped"));
      }
      // Everything else (animations, transitions, safe areas, styles without a CSS meaning) is
      // data the browser has no use for.
    }
    return e;
  }

  // A circle or capsule rounds fully; otherwise the first corner radius found depth first; ""
  // clips without rounding.
  static std::string shapeRadius(const Node& shape) {
    if (shape.type == "Circle") return "50%";
    if (shape.type == "Capsule") return "9999px";
    if (auto r = num(shape.attr("cornerRadius"))) return px(*r);
    for (const auto& c : shape.children) {
      std::string r = shapeRadius(*c);
      if (!r.empty()) return r;
    }
    return "";
  }

  // The element always gets a frame wrapper. An infinite max makes that axis grow; finite mins and
  // maxes become px bounds; a finite width or height fixes that axis and clears its grow bit.
  // maxWidth infinity with height 44 on a plain text gives grow H only, height 44px and
  // flex-shrink 0.
  void frame(El& e, const ui::Modifier& m) {
    El w = wrap(e, "frame");
    unsigned grow = e.grow;
    auto dim = [&](const char* attr, const char* css, unsigned axis, bool isMax) {
      std::optional<double> v = num(arg(m, attr));
      if (!v) return;
      if (std::isinf(*v)) {
        if (isMax) grow |= axis;
        return;
      }
      w.setStyle(css, px(*v));
    };
    dim("minWidth", "min-width", kGrowH, false);
    dim("maxWidth", "max-width", kGrowH, true);
    dim("minHeight", "min-height", kGrowV, false);
    dim("maxHeight", "max-height", kGrowV, true);
    // A size read from the enclosing geometry reader is its whole area.
    auto length = [](double v, std::optional<double> whole) {
      // Under a reader 390 wide, width 390 becomes 100%, so the frame fills the reader at any page
      // size; any other width stays in px.
      return whole && *whole == v ? std::string("100%") : px(v);
    };
    if (auto width = num(arg(m, "width")); width && std::isfinite(*width)) {
      w.setStyle("width", length(*width, geometry_.width));
      grow &= ~kGrowH;
    }
    if (auto height = num(arg(m, "height")); height && std::isfinite(*height)) {
      w.setStyle("height", length(*height, geometry_.height));
      grow &= ~kGrowV;
    }
    // Unless it grows both ways, the frame may not be shrunk by its container.
    if (!(grow & kGrowH) || !(grow & kGrowV)) w.setStyle("flex-shrink", "0");
    const std::string a = str(arg(m, "alignment"));
    const std::string h = horizontalPart(a), v = verticalPart(a);
    if (h != "center") w.setStyle("align-items", flexAlign(h));
    if (v != "center") w.setStyle("justify-content", flexAlign(v));
    w.grow = grow;
    e = std::move(w);
  }

  // Each named edge gets the amount, 16px when absent; edges is a comma list of all, vertical,
  // horizontal or single sides, and an empty one pads nothing. A px max bound grows by the padding
  // added on its axis: max-width 250px with horizontal padding 16 becomes 282px on the wrapper.
  void padding(El& e, const ui::Modifier& m) {
    const std::string edges = str(arg(m, "edges"));
    const std::string amount = px(num(arg(m, "amount")).value_or(16));
    El w = wrap(e, "pad");
    const double each = num(arg(m, "amount")).value_or(16);
    double across = 0, down = 0;  // what the padding adds to each axis
    auto side = [&](const char* name, double& axis) {
      w.setStyle(absl::StrCat("padding-", name), amount);
      axis += each;
    };
    for (absl::string_view part : absl::StrSplit(edges, ',')) {
      if (part == "all" || part == "vertical" || part == "top") side("top", down);
      if (part == "all" || part == "vertical" || part == "bottom") side("bottom", down);
      if (part == "all" || part == "horizontal" || part == "leading") side("left", across);
      if (part == "all" || part == "horizontal" || part == "trailing") side("right", across);
    }
    // The box is its content's and the padding's (padding is inside a border-box's bounds).
    for (auto [bound, extra] : {std::pair{"max-width", across}, std::pair{"max-height", down}}) {
      if (std::string v = styleOf(e, bound);
          !v.empty() && v.size() > 2 && v.compare(v.size() - 2, 2, "px") == 0) {
        double inner = 0;
        if (absl::SimpleAtod(v.substr(0, v.size() - 2), &inner))
          w.setStyle(bound, px(inner + extra));
      }
    }
    e = std::move(w);
  }

  // The layer's content is written with a fresh context, never in a menu or text label. A
  // background comes before the element in the HTML and an overlay after; the wrapper takes the
  // element's grow, not the layer's.
  void layered(El& e, const ui::Modifier& m, bool behind) {
    std::string content;
    for (const auto& c : m.content) content += node(*c, {}).html();
    El layer = div(behind ? "under" : "over");
    layer.inner = content;
    El w = div("col layered");
    w.grow = e.grow;
    if (behind) {
      w.inner = layer.html() + e.html();
    } else {
      w.inner = e.html() + layer.html();
    }
    e = std::move(w);
  }

  // The URL of a resource of this render, with the page's credential and `extra` in its query.
  std::string resourceURL(std::string_view prefix, const std::string& handle,
                          std::string_view extra = "") const {
    // Prefix /file/, handle h, query k=1 and extra download=1 give /file/h?k=1&download=1; with no
    // query at all the URL has no "?".
    std::string query = in_.resourceQuery;
    if (!extra.empty()) {
      if (!query.empty()) query += '&';
      query += extra;
    }
    std::string url(prefix);
    url += handle;
    if (!query.empty()) url += "?" + query;
    return url;
  }

  const RenderInput& in_;
  ResourceHandles& handles_;
  RenderedScreen& out_;
  bool dormant_ = false;  // writing an inert layer
  struct Geometry {
    std::optional<double> width, height;
  };
  Geometry geometry_;  // the size the enclosing geometry reader handed its content
};

}  // namespace

// No snapshot gives an empty screen with no resources and no offered actions; otherwise the result
// carries the snapshot's generation.
RenderedScreen renderScreen(const RenderInput& input, ResourceHandles& handles) {
  RenderedScreen out;
  if (!input.snapshot) return out;
  out.generation = input.snapshot->generation;
  Writer writer(input, handles, out);
  out.html = writer.screen();
  // A locked screen shows no file: the handles of the last open one wait for the unlock.
  if (!input.locked) handles.keepFilesOf(out.resources);
  return out;
}

// The page shell: its main element starts empty with data-g 0, and the page's request size and,
// when set, the escaped session go in meta tags; the number needs no escaping.
std::string pageDocument(std::string_view session, size_t requestBytes) {
  std::string meta =
      absl::StrCat("<meta name=\"vault-request-bytes\" content=\"", requestBytes, "\">");
  if (!session.empty()) {
    absl::StrAppend(&meta, "<meta name=\"vault-session\" content=\"", escapeHtml(session), "\">");
  }
  return absl::StrCat(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<meta name=\"referrer\" content=\"no-referrer\">",
      meta,
      "<title>Marrow Vellum</title>"
      "<link rel=\"stylesheet\" href=\"/app.css\">"
      "<script src=\"/app.js\" defer></script></head>"
      "<body><main id=\"screen\" data-g=\"0\"></main><div id=\"toast\" role=\"status\" "
      "aria-live=\"polite\"></div></body></html>\n");
}

}  // namespace web
