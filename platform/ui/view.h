// Views: the values screens are written with.
//
// A screen is a value type with `AnyView body() const`. Its body is built from the primitives below
// (stacks, texts, images, shapes, controls, lists, navigation) and modifiers, which return new
// AnyView values, so a screen reads close to its declarative original:
//
//   struct Badge {
//     std::string title;
//     AnyView body() const {
//       return VStack({Text(title).font(Font::system(18, FontWeight::kBold)), Spacer()})
//           .padding(kBottomEdge, 50);
//     }
//   };
//
// Any value with such a body converts to AnyView; its body runs only during a render pass, when the
// view is on screen (so a navigation destination is built only when pushed). State, StateObject,
// ObservedObject, EnvironmentObject and Environment members (state.h) may be read in body and in
// the actions the body creates. A composite view keeps one address for as long as its identity
// lives, so actions may capture `this`; work that may run after the view left must capture a copy
// (`[self = *this]`) or the models it needs.
//
// Identity: a node is identified by the path of (position, kind or view type) pairs from its root;
// an explicit id (.id(), ForEach items) replaces the position. Leaving a child out shifts the
// positions of the children after it: write `If(condition, view)` to keep the slot instead.
#ifndef PLATFORM_UI_VIEW_H_
#define PLATFORM_UI_VIEW_H_

#include <any>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "absl/strings/str_cat.h"
#include "platform/foundation/url.h"
#include "platform/ui/binding.h"
#include "platform/ui/environment.h"
#include "platform/ui/node.h"
#include "platform/ui/observable.h"
#include "platform/ui/types.h"
#include "platform/uikit/image.h"

namespace platform::ui {

class AnyView;
using Action = std::function<void()>;

// --- Composite views (internal plumbing)
// ----------------------------------------------------------

// A live composite view: the value of one identity, kept at a stable address and updated in place.
class ViewSlot {
 public:
  virtual ~ViewSlot() = default;
  virtual AnyView body() const = 0;
  virtual const void* object() const = 0;
  virtual size_t size() const = 0;
};

class CompositeBase {
 public:
  virtual ~CompositeBase() = default;
  virtual std::type_index type() const = 0;
  virtual const std::string& typeName() const = 0;
  virtual std::unique_ptr<ViewSlot> makeSlot() const = 0;
  virtual void assignTo(ViewSlot& slot) const = 0;
};

std::string demangledTypeName(const std::type_info& info);

template <class V>
concept ViewValue = requires(const V& v) {
  { v.body() } -> std::convertible_to<AnyView>;
};

using RepresentableActions = std::map<std::string, std::function<void(const std::string&)>>;

// --- What a node is built from (internal) --------------------------------------------------------

struct ChangeWatch {
  std::any value;
  std::function<bool(const std::any&, const std::any&)> equal;
  std::function<void(const std::any&)> action;
};

struct PickerModel {
  std::function<std::any()> get;
  std::function<void(const std::any&)> set;
  std::function<bool(const std::any&, const std::any&)> equal;
};

enum class PresentationKind { kSheet, kFullScreenCover, kActionSheet };

struct PresentationDesc {
  PresentationKind kind = PresentationKind::kSheet;
  Binding<bool> isPresented;
  Action onDismiss;
  std::function<AnyView()> content;
};

struct SearchDesc {
  Binding<std::string> text;
  std::string prompt;
  std::string placement = "automatic";
};

// The items of a ForEach, made one at a time when asked for: a lazy grid makes only those it
// shows, any other container all of them. `view(i)` is item i with its id applied.
struct ForEachItems {
  size_t count = 0;
  std::function<AnyView(size_t)> view;
};

struct ModifierDesc {
  std::string name;
  std::vector<Attr> args;
  std::vector<AnyView> content;
};

struct ViewDesc {
  Kind kind = Kind::kEmpty;
  std::string type;
  std::string text;
  std::vector<Attr> attrs;
  std::vector<ModifierDesc> modifiers;
  std::vector<AnyView> children;
  std::shared_ptr<const ForEachItems> items;  // ForEach: its items, in place of children
  std::shared_ptr<AnyView> label;
  std::vector<AnyView> menu;
  std::vector<AnyView> toolbar;
  std::optional<std::string> explicitId;
  std::shared_ptr<const uikit::UIImage> image;  // Image(UIImage): the picture itself
  std::optional<std::string> branch;  // If(): the branch taken, part of the child's identity
  std::shared_ptr<const CompositeBase> composite;

  Action action;  // tap: button, tap gesture, action-sheet button
  std::vector<Action> onAppear;
  std::vector<Action> onDisappear;
  std::vector<ChangeWatch> onChange;
  std::vector<Action> onSubmit;
  std::vector<std::function<void(const URL&)>> onOpenURL;
  std::optional<Binding<std::string>> textBinding;  // text and secure fields
  std::optional<Binding<bool>> isOn;                // toggle
  std::optional<Binding<bool>> focus;
  std::shared_ptr<PickerModel> picker;
  std::optional<std::any> tag;
  std::shared_ptr<AnyView> destination;       // navigation link
  std::optional<Binding<bool>> linkIsActive;  // navigation link driven by a flag
  std::optional<std::string> navigationTitle;
  std::optional<std::string> titleDisplayMode;
  std::vector<PresentationDesc> presentations;
  std::optional<SearchDesc> searchable;
  std::vector<std::function<void(EnvironmentValues&)>> environment;
  std::shared_ptr<const RepresentableActions> representableActions;
  Action back;  // navigation levels (made by the render pass): pop this level
  bool disabled = false;
  double zIndex = 0;
  unsigned ignoresSafeArea = 0;  // edge mask
};

// --- AnyView
// ---------------------------------------------------------------------------------------

class AnyView {
 public:
  AnyView();  // an empty view
  explicit AnyView(std::shared_ptr<ViewDesc> desc) : desc_(std::move(desc)) {}
  template <ViewValue V>
  requires(!std::same_as<std::remove_cvref_t<V>, AnyView>)
      AnyView(V view);  // NOLINT: a composite view converts implicitly, as in its original

  const ViewDesc& desc() const { return *desc_; }
  std::shared_ptr<const ViewDesc> descPtr() const { return desc_; }
  // A copy with `change` applied to its description (the base of every modifier).
  AnyView with(const std::function<void(ViewDesc&)>& change) const;
  // A generic visual modifier kept as data, for renderers.
  AnyView modifier(std::string name, std::vector<Attr> args = {},
                   std::vector<AnyView> content = {}) const;

  // Text and images.
  AnyView font(const Font& f) const;
  AnyView fontWeight(FontWeight w) const;
  AnyView foregroundColor(const Color& c) const;
  AnyView tint(const Color& c) const;
  AnyView lineLimit(int n) const;
  AnyView truncationMode(const std::string& mode) const;  // "head", "middle", "tail"
  AnyView minimumScaleFactor(double f) const;
  AnyView multilineTextAlignment(const std::string& a) const;  // "leading", "center", "trailing"
  AnyView resizable() const;
  AnyView aspectRatio(ContentMode mode) const;
  AnyView imageScale(ImageScale s) const;
  // Layout as data.
  AnyView frame(const Frame& f) const;
  AnyView frame(double width, double height, Alignment a = Alignment::kCenter) const;
  AnyView fixedSize() const;
  AnyView padding() const;  // the system's default on all edges
  AnyView padding(double amount) const;
  AnyView padding(unsigned edges, std::optional<double> amount = std::nullopt) const;
  AnyView offset(double x, double y) const;
  AnyView ignoresSafeArea(unsigned edges = kAllEdges) const;
  AnyView edgesIgnoringSafeArea(unsigned edges = kAllEdges) const { return ignoresSafeArea(edges); }
  AnyView zIndex(double z) const;
  // Drawing as data.
  AnyView background(const AnyView& v) const;
  AnyView background(const Color& c) const;
  AnyView overlay(const AnyView& v) const;
  AnyView clipShape(const AnyView& shape) const;
  AnyView clipped() const;
  AnyView cornerRadius(double r) const;
  AnyView shadow(const Color& c, double radius, double x = 0, double y = 0) const;
  AnyView opacity(double o) const;
  AnyView scaleEffect(double s) const;
  AnyView fill(const Color& c) const;
  AnyView fill(const AnyView& style) const;  // a gradient
  AnyView animation(const Animation& a, const std::string& valueDescription = "") const;
  AnyView transition(const Transition& t) const;
  AnyView hidden() const;
  AnyView textFieldStyle(const std::string& style) const;  // "roundedBorder", "plain"
  AnyView buttonStyle(const std::string& style) const;     // "borderless", "plain"
  AnyView listStyle(const std::string& style) const;       // "grouped", "plain", "insetGrouped"
  AnyView pickerStyle(const std::string& style) const;
  AnyView navigationViewStyle(const std::string& style) const;  // "stack"
  AnyView submitLabel(const std::string& label) const;          // "done", "go", ...
  AnyView labelsHidden() const;

  // Identity and testing.
  AnyView id(const std::string& explicitId) const;
  AnyView accessibilityIdentifier(const std::string& testId) const;
  AnyView accessibilityLabel(const std::string& label) const;
  // "alert": a message put up for the person to read now (assistive technology says it as it
  // appears). Kept as the node's attribute "accessibilityRole".
  AnyView accessibilityRole(const std::string& role) const;

  // Behaviour.
  AnyView disabled(bool d) const;
  AnyView onTapGesture(Action action) const;
  AnyView onAppear(Action action) const;
  AnyView onDisappear(Action action) const;
  template <class T>
  AnyView onChange(const T& value,
                   std::function<void(const std::type_identity_t<T>&)> action) const;
  AnyView onSubmit(Action action) const;
  AnyView focused(Binding<bool> isFocused) const;
  AnyView contextMenu(std::vector<AnyView> items) const;
  AnyView onOpenURL(std::function<void(const URL&)> action) const;
  template <class T>
  AnyView tag(const T& value) const;

  // Navigation.
  AnyView navigationTitle(const std::string& title) const;
  AnyView navigationBarTitleDisplayMode(const std::string& mode) const;  // "inline", "large"
  AnyView toolbar(std::vector<AnyView> items) const;
  AnyView searchable(Binding<std::string> text, const std::string& prompt = "",
                     const std::string& placement = "automatic") const;

  // Presentations.
  AnyView sheet(Binding<bool> isPresented, Action onDismiss,
                std::function<AnyView()> content) const;
  AnyView fullScreenCover(Binding<bool> isPresented, Action onDismiss,
                          std::function<AnyView()> content) const;
  AnyView actionSheet(Binding<bool> isPresented, std::function<AnyView()> sheet) const;

  // Environment.
  template <class T>
  AnyView environment(const EnvironmentKey<T>& key, T value) const {
    return with([&key, value](ViewDesc& s) {
      s.environment.push_back([&key, value](EnvironmentValues& env) { env.set(key, value); });
    });
  }
  template <class T>
  AnyView environmentObject(std::shared_ptr<T> object) const {
    static_assert(std::is_base_of_v<ObservableObject, T>);
    return with([object](ViewDesc& s) {
      s.environment.push_back(
          [object](EnvironmentValues& env) { env.setObject(std::type_index(typeid(T)), object); });
    });
  }

 private:
  std::shared_ptr<ViewDesc> desc_;
};

// --- Composite implementation
// ---------------------------------------------------------------------

template <class V>
class TypedSlot final : public ViewSlot {
 public:
  explicit TypedSlot(const V& v) { value_.emplace(v); }
  // Destroys the old value and copies the new one into the same storage: the address stays.
  void assign(const V& v) {
    value_.reset();
    value_.emplace(v);
  }
  AnyView body() const override { return value_->body(); }
  const void* object() const override { return &*value_; }
  size_t size() const override { return sizeof(V); }

 private:
  std::optional<V> value_;
};

template <class V>
class Composite final : public CompositeBase {
 public:
  explicit Composite(V v) : value_(std::move(v)) {}
  std::type_index type() const override { return std::type_index(typeid(V)); }
  const std::string& typeName() const override {
    static const std::string name = demangledTypeName(typeid(V));
    return name;
  }
  std::unique_ptr<ViewSlot> makeSlot() const override {
    return std::make_unique<TypedSlot<V>>(value_);
  }
  void assignTo(ViewSlot& slot) const override { static_cast<TypedSlot<V>&>(slot).assign(value_); }

 private:
  V value_;
};

template <ViewValue V>
requires(!std::same_as<std::remove_cvref_t<V>, AnyView>) AnyView::AnyView(V view)
    : desc_(std::make_shared<ViewDesc>()) {
  auto composite = std::make_shared<Composite<V>>(std::move(view));
  desc_->kind = Kind::kView;
  desc_->type = composite->typeName();
  desc_->composite = std::move(composite);
}

template <class T>
AnyView AnyView::onChange(const T& value,
                          std::function<void(const std::type_identity_t<T>&)> action) const {
  ChangeWatch w;
  w.value = value;
  w.equal = [](const std::any& a, const std::any& b) {
    return a.type() == b.type() && std::any_cast<const T&>(a) == std::any_cast<const T&>(b);
  };
  w.action = [action = std::move(action)](const std::any& v) {
    action(std::any_cast<const T&>(v));
  };
  return with([&w](ViewDesc& s) { s.onChange.push_back(w); });
}

// How a tag or an id reads as text.
inline std::string describeValue(const std::string& v) { return v; }
inline std::string describeValue(const char* v) { return v; }
template <class T>
requires std::is_arithmetic_v<T> || std::is_enum_v<T> std::string describeValue(const T& v) {
  if constexpr (std::is_enum_v<T>) {
    return absl::StrCat(static_cast<std::underlying_type_t<T>>(v));
  } else {
    return absl::StrCat(v);
  }
}

template <class T>
AnyView AnyView::tag(const T& value) const {
  return with([&value](ViewDesc& s) {
    s.tag = value;
    s.attrs.push_back({"tag", describeValue(value)});
  });
}

// --- Primitives
// ------------------------------------------------------------------------------------

// Animations are data: the change is applied at once and the renderer may animate it.
void withAnimation(const Animation& animation, const std::function<void()>& change);

AnyView EmptyView();
AnyView Text(std::string text);
AnyView Image(std::string assetName);
// An image object (a thumbnail, a document icon): shown by its description and size.
AnyView Image(const std::shared_ptr<const uikit::UIImage>& image);
AnyView SystemImage(std::string symbolName);
AnyView ColorView(const Color& color);
AnyView LinearGradient(std::vector<Color> colors, Alignment startPoint, Alignment endPoint);
AnyView Rectangle();
AnyView RoundedRectangle(double cornerRadius,
                         RoundedCornerStyle style = RoundedCornerStyle::kCircular);
AnyView Circle();
AnyView Capsule();
AnyView Spacer(std::optional<double> minLength = std::nullopt);
AnyView Divider();
AnyView ProgressView();
AnyView Label(std::string title, std::string systemImage);

AnyView VStack(std::vector<AnyView> children, Alignment alignment = Alignment::kCenter,
               std::optional<double> spacing = std::nullopt);
AnyView HStack(std::vector<AnyView> children, Alignment alignment = Alignment::kCenter,
               std::optional<double> spacing = std::nullopt);
AnyView ZStack(std::vector<AnyView> children, Alignment alignment = Alignment::kCenter);
AnyView Group(std::vector<AnyView> children);
// Keeps its slot whatever the condition; the two branches have different identities.
AnyView If(bool condition, const AnyView& then, const AnyView& otherwise = EmptyView());

AnyView ScrollView(std::vector<AnyView> children, const std::string& axes = "vertical",
                   bool showsIndicators = true);

// How many items a lazy grid builds at first, and how many more each "more" asks for.
inline constexpr size_t kLazyGridPage = 60;

// Lazy grids build their items (each child, each item of a ForEach child, looking through groups)
// in order, up to a window of kLazyGridPage: items past it are neither evaluated nor on screen for
// lifecycle. While some are left out the grid's node accepts "more", which widens the window by a
// page. A grid that is hidden or covered goes back to its first page. An item's identity is its
// id, whatever the window, so what is built keeps its state and node id as the window moves.
AnyView LazyVGrid(std::vector<GridItem> columns, std::vector<AnyView> children,
                  Alignment alignment = Alignment::kCenter,
                  std::optional<double> spacing = std::nullopt);
AnyView LazyHGrid(std::vector<GridItem> rows, std::vector<AnyView> children,
                  Alignment alignment = Alignment::kCenter,
                  std::optional<double> spacing = std::nullopt);
AnyView List(std::vector<AnyView> children);
AnyView Section(std::vector<AnyView> children, std::optional<AnyView> header = std::nullopt,
                std::optional<AnyView> footer = std::nullopt);

// One child per element, identified by `idOf(element)`. The elements are copied; `content` runs
// for an element only when its item is built (see LazyVGrid), during the render pass that
// evaluates this ForEach, so it may capture the composite view whose body made it.
template <class Range, class IdFn, class ContentFn>
requires std::ranges::range<const Range> AnyView ForEach(const Range& data, IdFn idOf,
                                                         ContentFn content) {
  using Element = std::ranges::range_value_t<const Range>;
  auto elements = std::make_shared<const std::vector<Element>>(std::ranges::begin(data),
                                                               std::ranges::end(data));
  auto items = std::make_shared<ForEachItems>();
  items->count = elements->size();
  items->view = [elements, idOf = std::move(idOf), content = std::move(content)](size_t i) {
    const Element& element = (*elements)[i];
    return AnyView(content(element)).id(describeValue(idOf(element)));
  };
  auto desc = std::make_shared<ViewDesc>();
  desc->kind = Kind::kForEach;
  desc->items = std::move(items);
  return AnyView(std::move(desc));
}
// One child per index in [begin, end), identified by the index.
AnyView ForEach(int begin, int end, const std::function<AnyView(int)>& content);

AnyView Button(AnyView label, Action action, ButtonRole role = ButtonRole::kNone);
AnyView Button(std::string title, Action action, ButtonRole role = ButtonRole::kNone);
AnyView Button(std::string title, std::string systemImage, Action action,
               ButtonRole role = ButtonRole::kNone);
AnyView Toggle(AnyView label, Binding<bool> isOn);
AnyView Toggle(std::string title, Binding<bool> isOn);
AnyView TextField(std::string placeholder, Binding<std::string> text);
AnyView SecureField(std::string placeholder, Binding<std::string> text);
// Options are the children carrying a .tag(value) of type T.
template <class T>
AnyView Picker(std::string title, Binding<T> selection, std::vector<AnyView> options) {
  auto desc = std::make_shared<ViewDesc>();
  desc->kind = Kind::kPicker;
  desc->text = std::move(title);
  desc->children = std::move(options);
  auto model = std::make_shared<PickerModel>();
  model->get = [selection] { return std::any(selection.get()); };
  model->set = [selection](const std::any& v) {
    if (v.type() == typeid(T)) selection.set(std::any_cast<const T&>(v));
  };
  model->equal = [](const std::any& a, const std::any& b) {
    return a.type() == typeid(T) && b.type() == typeid(T) &&
           std::any_cast<const T&>(a) == std::any_cast<const T&>(b);
  };
  desc->picker = std::move(model);
  return AnyView(std::move(desc));
}
AnyView Menu(std::vector<AnyView> content, AnyView label);

AnyView NavigationView(AnyView content);
AnyView NavigationStack(AnyView content);
AnyView NavigationLink(AnyView destination, AnyView label);
// Pushed while `isActive` is true; going back writes false.
AnyView NavigationLink(AnyView destination, Binding<bool> isActive, AnyView label);
// placement: "navigationBarLeading", "navigationBarTrailing", "topBarLeading", "topBarTrailing",
// "principal", "bottomBar", "automatic".
AnyView ToolbarItem(std::string placement, AnyView content);
AnyView ToolbarItemGroup(std::string placement, std::vector<AnyView> content);

// A platform view or controller hosted in the tree (a preview, a picker, a blur): shown by type and
// attributes only.
// `actions` are what the user can do with it (a picker's "pick" and "cancel", ...): each takes the
// value posted with the action. They are the node's actions for Scene::perform.
AnyView Representable(std::string typeName, std::vector<Attr> attrs = {},
                      RepresentableActions actions = {});

struct GeometryProxy {
  double width = 0;
  double height = 0;
};
// The proxy reports the main screen's size: there is no layout here. The node keeps that size
// (attributes "width" and "height").
AnyView GeometryReader(const std::function<AnyView(const GeometryProxy&)>& content);

// Action sheets.
struct ActionSheetButton {
  std::string label;
  ButtonRole role = ButtonRole::kNone;
  Action action;
  static ActionSheetButton defaultButton(std::string label, Action action = {}) {
    return {std::move(label), ButtonRole::kNone, std::move(action)};
  }
  static ActionSheetButton destructive(std::string label, Action action = {}) {
    return {std::move(label), ButtonRole::kDestructive, std::move(action)};
  }
  static ActionSheetButton cancel(std::string label = "Cancel", Action action = {}) {
    return {std::move(label), ButtonRole::kCancel, std::move(action)};
  }
};
AnyView ActionSheet(std::string title, std::optional<std::string> message,
                    std::vector<ActionSheetButton> buttons);

}  // namespace platform::ui

#endif  // PLATFORM_UI_VIEW_H_
