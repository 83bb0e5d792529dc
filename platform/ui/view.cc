/*
 * Builds immutable descriptions of views that a renderer later walks. An AnyView holds a shared
 * ViewDesc, and each modifier works through with(): it copies the description, appends a
 * ModifierDesc or sets a field on the copy, and returns a new AnyView. The original stays
 * unchanged and can be reused. The factory functions create a ViewDesc of one Kind with text,
 * attributes and children. Colours, fonts, frames and other values are stored as their
 * description() strings. Actions, bindings and content builders are stored as callables for the
 * renderer to invoke later.
 */
#include "platform/ui/view.h"

#include <cxxabi.h>

#include <cstdlib>

#include "platform/uikit/application.h"

namespace platform::ui {

namespace {

// Creates a node with only kind and text set; every other field keeps its default.
std::shared_ptr<ViewDesc> make(Kind kind, std::string text = "") {
  auto s = std::make_shared<ViewDesc>();
  s->kind = kind;
  s->text = std::move(text);
  return s;
}

AnyView container(Kind kind, std::vector<AnyView> children, std::vector<Attr> attrs = {}) {
  auto s = make(kind);
  s->children = std::move(children);
  s->attrs = std::move(attrs);
  return AnyView(std::move(s));
}

std::vector<Attr> stackAttrs(Alignment alignment, std::optional<double> spacing) {
  // Alignment is always the first attribute. Spacing is added only when given, so a renderer can
  // tell "no spacing given" from a spacing of 0.
  std::vector<Attr> a{{"alignment", std::string(name(alignment))}};
  if (spacing) a.push_back({"spacing", *spacing});
  return a;
}

const char* roleName(ButtonRole r) {
  switch (r) {
    case ButtonRole::kNone:
      // kNone maps to empty text. Button adds no role attribute for it.
      return "";
    case ButtonRole::kCancel:
      return "cancel";
    case ButtonRole::kDestructive:
      return "destructive";
  }
  return "";
}

}  // namespace

std::string demangledTypeName(const std::type_info& info) {
  int status = 0;
  // If demangling fails, status is non-zero and the raw mangled name is used instead. Passing a
  // null raw pointer to free() is allowed.
  char* raw = abi::__cxa_demangle(info.name(), nullptr, nullptr, &status);
  std::string full = (status == 0 && raw) ? raw : info.name();
  std::free(raw);
  // Keep the last name before any template arguments: "app::MainFolderView" -> "MainFolderView".
  size_t end = full.find('<');
  std::string head = full.substr(0, end);
  // The "::" search only looks before the first '<', but the cut applies to the full name. So
  // "app::Box<app::Item>" becomes "Box<app::Item>" and keeps its template arguments.
  size_t colon = head.rfind("::");
  if (colon != std::string::npos) full = full.substr(colon + 2);
  return full;
}

// A default AnyView is an empty-kind node, which is also what EmptyView() returns.
AnyView::AnyView() : desc_(make(Kind::kEmpty)) {}

AnyView AnyView::with(const std::function<void(ViewDesc&)>& change) const {
  // Copy-on-write: the change runs synchronously on a fresh copy of the description. This is why
  // callers can capture their arguments by reference.
  auto copy = std::make_shared<ViewDesc>(*desc_);
  change(*copy);
  return AnyView(std::move(copy));
}

AnyView AnyView::modifier(std::string name, std::vector<Attr> args,
                          std::vector<AnyView> content) const {
  return with([&](ViewDesc& s) {
    // Modifiers append in call order, so padding().background(x) is recorded differently from
    // background(x).padding().
    s.modifiers.push_back(ModifierDesc{std::move(name), std::move(args), std::move(content)});
  });
}

// Stores the font's text form, for example "system(18,bold,default)", not the Font itself.
AnyView AnyView::font(const Font& f) const { return modifier("font", {{"font", f.description()}}); }
AnyView AnyView::fontWeight(FontWeight w) const {
  return modifier("fontWeight", {{"weight", std::string(name(w))}});
}
AnyView AnyView::foregroundColor(const Color& c) const {
  return modifier("foregroundColor", {{"color", c.description()}});
}
AnyView AnyView::tint(const Color& c) const {
  return modifier("tint", {{"color", c.description()}});
}
AnyView AnyView::lineLimit(int n) const { return modifier("lineLimit", {{"lines", int64_t{n}}}); }
AnyView AnyView::truncationMode(const std::string& mode) const {
  return modifier("truncationMode", {{"mode", mode}});
}
AnyView AnyView::minimumScaleFactor(double f) const {
  return modifier("minimumScaleFactor", {{"factor", f}});
}
AnyView AnyView::multilineTextAlignment(const std::string& a) const {
  return modifier("multilineTextAlignment", {{"alignment", a}});
}
AnyView AnyView::resizable() const { return modifier("resizable"); }
AnyView AnyView::aspectRatio(ContentMode mode) const {
  return modifier("aspectRatio",
                  {{"contentMode", std::string(mode == ContentMode::kFit ? "fit" : "fill")}});
}
AnyView AnyView::imageScale(ImageScale s) const {
  // Indexed by the ImageScale value, so this list must follow the enum's order.
  static const char* kNames[] = {"small", "medium", "large"};
  return modifier("imageScale", {{"scale", std::string(kNames[static_cast<int>(s)])}});
}

AnyView AnyView::frame(const Frame& f) const {
  // Only the sizes that are set become attributes, always in this fixed order, and alignment is
  // always added. frame(100, 50, kCenter) gives width=100, height=50, alignment=center.
  std::vector<Attr> a;
  auto add = [&a](const char* n, const std::optional<double>& v) {
    if (v) a.push_back({n, *v});
  };
  add("width", f.width);
  add("height", f.height);
  add("minWidth", f.minWidth);
  add("idealWidth", f.idealWidth);
  add("maxWidth", f.maxWidth);
  add("minHeight", f.minHeight);
  add("idealHeight", f.idealHeight);
  add("maxHeight", f.maxHeight);
  a.push_back({"alignment", std::string(name(f.alignment))});
  return modifier("frame", std::move(a));
}
AnyView AnyView::frame(double width, double height, Alignment a) const {
  return frame(Frame{.width = width, .height = height, .alignment = a});
}
AnyView AnyView::fixedSize() const { return modifier("fixedSize"); }
// Without an amount, only the edges are recorded, and choosing an amount is left to the renderer.
AnyView AnyView::padding() const { return modifier("padding", {{"edges", std::string("all")}}); }
AnyView AnyView::padding(double amount) const {
  return modifier("padding", {{"edges", std::string("all")}, {"amount", amount}});
}
AnyView AnyView::padding(unsigned edges, std::optional<double> amount) const {
  std::vector<Attr> a{{"edges", edgesDescription(edges)}};
  if (amount) a.push_back({"amount", *amount});
  return modifier("padding", std::move(a));
}
AnyView AnyView::offset(double x, double y) const {
  return modifier("offset", {{"x", x}, {"y", y}});
}
AnyView AnyView::ignoresSafeArea(unsigned edges) const {
  // The edges are recorded both as a modifier and by OR-ing them into the node's field. Calling
  // this with kTopEdge and then kBottomEdge leaves the field at kVerticalEdges.
  return modifier("ignoresSafeArea", {{"edges", edgesDescription(edges)}})
      .with([edges](ViewDesc& s) { s.ignoresSafeArea |= edges; });
}
AnyView AnyView::zIndex(double z) const {
  // Each call is kept in the modifier list, but the node's zIndex field holds only the last value.
  return modifier("zIndex", {{"z", z}}).with([z](ViewDesc& s) { s.zIndex = z; });
}

AnyView AnyView::background(const AnyView& v) const { return modifier("background", {}, {v}); }
// Wraps the colour in a ColorView, so a colour background carries the same "opaque" flag as a
// Color view.
AnyView AnyView::background(const Color& c) const { return background(ColorView(c)); }
AnyView AnyView::overlay(const AnyView& v) const { return modifier("overlay", {}, {v}); }
AnyView AnyView::clipShape(const AnyView& shape) const {
  return modifier("clipShape", {}, {shape});
}
AnyView AnyView::clipped() const { return modifier("clipped"); }
AnyView AnyView::cornerRadius(double r) const { return modifier("cornerRadius", {{"radius", r}}); }
AnyView AnyView::shadow(const Color& c, double radius, double x, double y) const {
  return modifier("shadow", {{"color", c.description()}, {"radius", radius}, {"x", x}, {"y", y}});
}
AnyView AnyView::opacity(double o) const { return modifier("opacity", {{"opacity", o}}); }
AnyView AnyView::scaleEffect(double s) const { return modifier("scaleEffect", {{"scale", s}}); }
AnyView AnyView::fill(const Color& c) const {
  return modifier("fill", {{"color", c.description()}});
}
AnyView AnyView::fill(const AnyView& style) const { return modifier("fill", {}, {style}); }
AnyView AnyView::animation(const Animation& a, const std::string& valueDescription) const {
  // The value is passed as text only, and the modifier records it alongside the animation's
  // description.
  return modifier("animation", {{"animation", a.description()}, {"value", valueDescription}});
}
AnyView AnyView::transition(const Transition& t) const {
  return modifier("transition", {{"transition", t.description()}});
}
AnyView AnyView::hidden() const {
  // Adds a "hidden" attribute on the node as well as the modifier, so the flag is visible without
  // scanning the modifiers.
  return modifier("hidden").with([](ViewDesc& s) { s.attrs.push_back({"hidden", true}); });
}
AnyView AnyView::textFieldStyle(const std::string& style) const {
  return modifier("textFieldStyle", {{"style", style}});
}
AnyView AnyView::buttonStyle(const std::string& style) const {
  return modifier("buttonStyle", {{"style", style}});
}
AnyView AnyView::listStyle(const std::string& style) const {
  return modifier("listStyle", {{"style", style}});
}
AnyView AnyView::pickerStyle(const std::string& style) const {
  return modifier("pickerStyle", {{"style", style}});
}
AnyView AnyView::navigationViewStyle(const std::string& style) const {
  return modifier("navigationViewStyle", {{"style", style}});
}
AnyView AnyView::submitLabel(const std::string& label) const {
  return modifier("submitLabel", {{"label", label}});
}

AnyView AnyView::labelsHidden() const { return modifier("labelsHidden"); }

AnyView AnyView::id(const std::string& explicitId) const {
  // The explicit id is a node field, not a modifier; ForEach sets it on every item it produces.
  return with([&explicitId](ViewDesc& s) { s.explicitId = explicitId; });
}
AnyView AnyView::accessibilityIdentifier(const std::string& testId) const {
  // These append to the node's attributes rather than adding a modifier. A repeated call adds a
  // second entry, and findAttr returns the earlier one.
  return with([&testId](ViewDesc& s) { s.attrs.push_back({"testId", testId}); });
}
AnyView AnyView::accessibilityLabel(const std::string& label) const {
  return with([&label](ViewDesc& s) { s.attrs.push_back({"accessibilityLabel", label}); });
}
AnyView AnyView::accessibilityRole(const std::string& role) const {
  return with([&role](ViewDesc& s) { s.attrs.push_back({"accessibilityRole", role}); });
}

AnyView AnyView::disabled(bool d) const {
  // The flag is OR-ed, so once a view is disabled, a later disabled(false) does not clear it.
  return with([d](ViewDesc& s) { s.disabled = s.disabled || d; });
}
AnyView AnyView::onTapGesture(Action action) const {
  return with([&action](ViewDesc& s) {
    // A tap gesture on a view that already reacts (a button) adds to it, as gestures combine.
    if (s.action) {
      // The existing action runs first and the new tap action second. The "onTapGesture" attribute
      // is added again on each call.
      s.action = [first = s.action, second = action] {
        first();
        second();
      };
    } else {
      s.action = action;
    }
    s.attrs.push_back({"onTapGesture", true});
  });
}
AnyView AnyView::onAppear(Action action) const {
  // Handlers accumulate in call order instead of replacing earlier ones; onDisappear, onSubmit and
  // onOpenURL work the same way.
  return with([&action](ViewDesc& s) { s.onAppear.push_back(action); });
}
AnyView AnyView::onDisappear(Action action) const {
  return with([&action](ViewDesc& s) { s.onDisappear.push_back(action); });
}
AnyView AnyView::onSubmit(Action action) const {
  return with([&action](ViewDesc& s) { s.onSubmit.push_back(action); });
}
AnyView AnyView::focused(Binding<bool> isFocused) const {
  return with([&isFocused](ViewDesc& s) { s.focus = isFocused; });
}
AnyView AnyView::contextMenu(std::vector<AnyView> items) const {
  // Replaces the menu field, the same field that Menu() fills, whereas toolbar() below appends to
  // its list.
  return with([&items](ViewDesc& s) { s.menu = items; });
}
AnyView AnyView::onOpenURL(std::function<void(const URL&)> action) const {
  return with([&action](ViewDesc& s) { s.onOpenURL.push_back(action); });
}

AnyView AnyView::navigationTitle(const std::string& title) const {
  return with([&title](ViewDesc& s) { s.navigationTitle = title; });
}
AnyView AnyView::navigationBarTitleDisplayMode(const std::string& mode) const {
  return with([&mode](ViewDesc& s) { s.titleDisplayMode = mode; });
}
AnyView AnyView::toolbar(std::vector<AnyView> items) const {
  return with([&items](ViewDesc& s) {
    for (auto& i : items) s.toolbar.push_back(i);
  });
}
AnyView AnyView::searchable(Binding<std::string> text, const std::string& prompt,
                            const std::string& placement) const {
  // A later searchable() call replaces the earlier search settings.
  return with([&](ViewDesc& s) { s.searchable = SearchDesc{text, prompt, placement}; });
}

AnyView AnyView::sheet(Binding<bool> isPresented, Action onDismiss,
                       std::function<AnyView()> content) const {
  return with([&](ViewDesc& s) {
    // Presentations accumulate, so a view can carry several sheets, each with its own binding,
    // kept in call order.
    s.presentations.push_back(
        PresentationDesc{PresentationKind::kSheet, isPresented, onDismiss, content});
  });
}
AnyView AnyView::fullScreenCover(Binding<bool> isPresented, Action onDismiss,
                                 std::function<AnyView()> content) const {
  return with([&](ViewDesc& s) {
    s.presentations.push_back(
        PresentationDesc{PresentationKind::kFullScreenCover, isPresented, onDismiss, content});
  });
}
AnyView AnyView::actionSheet(Binding<bool> isPresented, std::function<AnyView()> sheet) const {
  // Each button closes the sheet; its own action runs once the sheet has gone (the hosting
  // controller wraps the buttons, as it knows when that is).
  return with([&](ViewDesc& s) {
    // The presentation gets an empty dismiss action; the sheet builder is stored to run later.
    s.presentations.push_back(
        PresentationDesc{PresentationKind::kActionSheet, isPresented, Action(), sheet});
  });
}

// --- Primitives
// ------------------------------------------------------------------------------------

void withAnimation(const Animation& /*animation*/, const std::function<void()>& change) {
  // The change runs at once on the calling thread. The animation value is not read here.
  change();
}

AnyView EmptyView() { return AnyView(); }
AnyView Text(std::string text) { return AnyView(make(Kind::kText, std::move(text))); }
AnyView Image(std::string assetName) {
  auto s = make(Kind::kImage, std::move(assetName));
  // Marks the name as an asset rather than a system symbol, unlike SystemImage().
  s->attrs.push_back({"system", false});
  return AnyView(std::move(s));
}
AnyView Image(const std::shared_ptr<const uikit::UIImage>& image) {
  // A null image gives the text "none", system=false and no size attributes. Otherwise the image's
  // own size is recorded as width and height.
  auto s = make(Kind::kImage, image ? image->description() : std::string("none"));
  s->image = image;
  s->attrs.push_back({"system", image && image->isSymbol()});
  if (image) {
    s->attrs.push_back({"width", image->size().width});
    s->attrs.push_back({"height", image->size().height});
  }
  return AnyView(std::move(s));
}

AnyView SystemImage(std::string symbolName) {
  auto s = make(Kind::kImage, std::move(symbolName));
  s->attrs.push_back({"system", true});
  return AnyView(std::move(s));
}
AnyView ColorView(const Color& color) {
  auto s = make(Kind::kColor);
  s->attrs.push_back({"color", color.description()});
  // A colour counts as opaque only when it is not clear and its opacity is at least 1. For
  // example, Color::rgb(1,1,1,0.5) is not opaque.
  s->attrs.push_back({"opaque", !color.isClear() && color.opacity >= 1});
  return AnyView(std::move(s));
}
AnyView LinearGradient(std::vector<Color> colors, Alignment startPoint, Alignment endPoint) {
  auto s = make(Kind::kGradient);
  std::string list;
  // An empty colour list is never opaque. Otherwise every colour must be opaque, and the
  // descriptions are joined with ';', as in "red;blue".
  bool opaque = !colors.empty();
  for (const auto& c : colors) {
    if (!list.empty()) list += ";";
    list += c.description();
    opaque = opaque && !c.isClear() && c.opacity >= 1;
  }
  s->attrs = {{"colors", list},
              {"startPoint", std::string(name(startPoint))},
              {"endPoint", std::string(name(endPoint))},
              {"opaque", opaque}};
  return AnyView(std::move(s));
}
AnyView Rectangle() {
  auto s = make(Kind::kShape);
  s->type = "Rectangle";
  return AnyView(std::move(s));
}
AnyView RoundedRectangle(double cornerRadius, RoundedCornerStyle style) {
  auto s = make(Kind::kShape);
  s->type = "RoundedRectangle";
  s->attrs = {
      {"cornerRadius", cornerRadius},
      {"style", std::string(style == RoundedCornerStyle::kContinuous ? "continuous" : "circular")}};
  return AnyView(std::move(s));
}
AnyView Circle() {
  auto s = make(Kind::kShape);
  s->type = "Circle";
  return AnyView(std::move(s));
}
AnyView Capsule() {
  auto s = make(Kind::kShape);
  s->type = "Capsule";
  return AnyView(std::move(s));
}
AnyView Spacer(std::optional<double> minLength) {
  auto s = make(Kind::kSpacer);
  // minLength is recorded only when it is given.
  if (minLength) s->attrs.push_back({"minLength", *minLength});
  return AnyView(std::move(s));
}
AnyView Divider() { return AnyView(make(Kind::kDivider)); }
AnyView ProgressView() { return AnyView(make(Kind::kProgressView)); }
AnyView Label(std::string title, std::string systemImage) {
  auto s = make(Kind::kLabel, std::move(title));
  s->attrs.push_back({"systemImage", std::move(systemImage)});
  return AnyView(std::move(s));
}

AnyView VStack(std::vector<AnyView> children, Alignment alignment, std::optional<double> spacing) {
  return container(Kind::kVStack, std::move(children), stackAttrs(alignment, spacing));
}
AnyView HStack(std::vector<AnyView> children, Alignment alignment, std::optional<double> spacing) {
  return container(Kind::kHStack, std::move(children), stackAttrs(alignment, spacing));
}
AnyView ZStack(std::vector<AnyView> children, Alignment alignment) {
  return container(Kind::kZStack, std::move(children), stackAttrs(alignment, std::nullopt));
}
AnyView Group(std::vector<AnyView> children) {
  return container(Kind::kGroup, std::move(children));
}
AnyView If(bool condition, const AnyView& then, const AnyView& otherwise) {
  auto s = make(Kind::kGroup);
  // There is always exactly one child, and branch records which side was taken.
  s->branch = condition ? "then" : "else";
  s->children = {condition ? then : otherwise};
  return AnyView(std::move(s));
}

AnyView ScrollView(std::vector<AnyView> children, const std::string& axes, bool showsIndicators) {
  return container(Kind::kScrollView, std::move(children),
                   {{"axes", axes}, {"showsIndicators", showsIndicators}});
}

namespace {
std::string gridDescription(const std::vector<GridItem>& items) {
  std::string d;
  for (const auto& i : items) {
    if (!d.empty()) d += ";";
    d += i.description();
  }
  return d;
}
}  // namespace

AnyView LazyVGrid(std::vector<GridItem> columns, std::vector<AnyView> children, Alignment alignment,
                  std::optional<double> spacing) {
  auto attrs = stackAttrs(alignment, spacing);
  // Each column's description is joined with ';'. Two GridItem::flexible() columns give
  // "flexible(10,inf);flexible(10,inf)" with count 2.
  attrs.push_back({"columns", gridDescription(columns)});
  attrs.push_back({"count", static_cast<int64_t>(columns.size())});
  return container(Kind::kLazyVGrid, std::move(children), std::move(attrs));
}
AnyView LazyHGrid(std::vector<GridItem> rows, std::vector<AnyView> children, Alignment alignment,
                  std::optional<double> spacing) {
  auto attrs = stackAttrs(alignment, spacing);
  attrs.push_back({"rows", gridDescription(rows)});
  attrs.push_back({"count", static_cast<int64_t>(rows.size())});
  return container(Kind::kLazyHGrid, std::move(children), std::move(attrs));
}
AnyView List(std::vector<AnyView> children) { return container(Kind::kList, std::move(children)); }
AnyView Section(std::vector<AnyView> children, std::optional<AnyView> header,
                std::optional<AnyView> footer) {
  auto s = make(Kind::kSection);
  s->children = std::move(children);
  if (header) s->modifiers.push_back(ModifierDesc{"header", {}, {*header}});
  if (footer) s->modifiers.push_back(ModifierDesc{"footer", {}, {*footer}});
  return AnyView(std::move(s));
}

AnyView ForEach(int begin, int end, const std::function<AnyView(int)>& content) {
  auto items = std::make_shared<ForEachItems>();
  // The subtraction is done in 64 bits so wide ranges cannot overflow int. When end <= begin the
  // count is 0. ForEach(3, 6, f) has count 3 and builds items for 3, 4 and 5.
  items->count = end > begin ? static_cast<size_t>(int64_t{end} - begin) : 0;
  // Items are built on demand by position. Each one gets an explicit id from its index, so an
  // item's identity follows its index rather than its content.
  items->view = [begin, content](size_t i) {
    const int index = begin + static_cast<int>(i);
    return content(index).id(describeValue(index));
  };
  auto desc = make(Kind::kForEach);
  desc->items = std::move(items);
  return AnyView(std::move(desc));
}

AnyView Button(AnyView label, Action action, ButtonRole role) {
  auto s = make(Kind::kButton);
  s->label = std::make_shared<AnyView>(std::move(label));
  s->action = std::move(action);
  // The role attribute appears only for cancel or destructive.
  if (role != ButtonRole::kNone) s->attrs.push_back({"role", std::string(roleName(role))});
  return AnyView(std::move(s));
}
AnyView Button(std::string title, Action action, ButtonRole role) {
  auto b = Button(Text(title), std::move(action), role);
  // The title is copied into the button node's own text as well as into its Text label.
  return b.with([&title](ViewDesc& s) { s.text = title; });
}
AnyView Button(std::string title, std::string systemImage, Action action, ButtonRole role) {
  auto b = Button(Label(title, std::move(systemImage)), std::move(action), role);
  return b.with([&title](ViewDesc& s) { s.text = title; });
}
AnyView Toggle(AnyView label, Binding<bool> isOn) {
  auto s = make(Kind::kToggle);
  s->label = std::make_shared<AnyView>(std::move(label));
  s->isOn = std::move(isOn);
  return AnyView(std::move(s));
}
AnyView Toggle(std::string title, Binding<bool> isOn) {
  auto t = Toggle(Text(title), std::move(isOn));
  return t.with([&title](ViewDesc& s) { s.text = title; });
}
AnyView TextField(std::string placeholder, Binding<std::string> text) {
  auto s = make(Kind::kTextField, std::move(placeholder));
  s->textBinding = std::move(text);
  return AnyView(std::move(s));
}
AnyView SecureField(std::string placeholder, Binding<std::string> text) {
  auto s = make(Kind::kSecureField, std::move(placeholder));
  s->textBinding = std::move(text);
  return AnyView(std::move(s));
}
AnyView Menu(std::vector<AnyView> content, AnyView label) {
  auto s = make(Kind::kMenu);
  s->menu = std::move(content);
  s->label = std::make_shared<AnyView>(std::move(label));
  return AnyView(std::move(s));
}

AnyView NavigationView(AnyView content) {
  auto s = make(Kind::kNavigationView);
  s->children = {std::move(content)};
  return AnyView(std::move(s));
}
AnyView NavigationStack(AnyView content) {
  // Uses the same kind as NavigationView and is told apart only by type "NavigationStack".
  return NavigationView(std::move(content)).with([](ViewDesc& s) { s.type = "NavigationStack"; });
}
AnyView NavigationLink(AnyView destination, AnyView label) {
  auto s = make(Kind::kNavigationLink);
  s->destination = std::make_shared<AnyView>(std::move(destination));
  s->label = std::make_shared<AnyView>(std::move(label));
  return AnyView(std::move(s));
}
AnyView NavigationLink(AnyView destination, Binding<bool> isActive, AnyView label) {
  return NavigationLink(std::move(destination), std::move(label)).with([&isActive](ViewDesc& s) {
    s.linkIsActive = isActive;
  });
}
AnyView ToolbarItem(std::string placement, AnyView content) {
  // A single item is a one-element group of the same kind.
  return ToolbarItemGroup(std::move(placement), {std::move(content)});
}
AnyView ToolbarItemGroup(std::string placement, std::vector<AnyView> content) {
  auto s = make(Kind::kToolbarItem);
  s->attrs.push_back({"placement", std::move(placement)});
  s->children = std::move(content);
  return AnyView(std::move(s));
}

AnyView Representable(std::string typeName, std::vector<Attr> attrs, RepresentableActions actions) {
  auto s = make(Kind::kRepresentable);
  s->type = std::move(typeName);
  s->attrs = std::move(attrs);
  // With no actions, the pointer stays unset rather than pointing to an empty set.
  if (!actions.empty()) {
    s->representableActions = std::make_shared<const RepresentableActions>(std::move(actions));
  }
  return AnyView(std::move(s));
}

AnyView GeometryReader(const std::function<AnyView(const GeometryProxy&)>& content) {
  // The content builder runs once, right here, with the main screen bounds, which become both the
  // proxy size and the node's width and height attributes.
  auto bounds = uikit::UIScreen::mainBounds();
  // The size handed to the content is kept on the node, so a renderer that lays the screen out
  // itself can tell a frame of exactly that size (the whole area) from any other.
  return container(Kind::kGeometryReader,
                   {content(GeometryProxy{bounds.size.width, bounds.size.height})},
                   {{"width", bounds.size.width}, {"height", bounds.size.height}});
}

AnyView ActionSheet(std::string title, std::optional<std::string> message,
                    std::vector<ActionSheetButton> buttons) {
  auto s = make(Kind::kActionSheet, std::move(title));
  if (message) s->attrs.push_back({"message", *message});
  // Each entry becomes a Button child, in the order given, with its own role.
  for (auto& b : buttons) s->children.push_back(Button(b.label, b.action, b.role));
  return AnyView(std::move(s));
}

}  // namespace platform::ui
