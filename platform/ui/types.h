// Plain data the view tree carries for a renderer: attribute values, colours, fonts, frames, edges,
// animations. Nothing is laid out or drawn here; each value has a short text form (description())
// that the outline renderer prints and the browser renderer parses or maps to CSS.
#ifndef PLATFORM_UI_TYPES_H_
#define PLATFORM_UI_TYPES_H_

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/uikit/types.h"

namespace platform::ui {

using AttrValue = std::variant<std::monostate, bool, int64_t, double, std::string>;
std::string toString(const AttrValue& v);

// One named attribute of a node or of a modifier.
struct Attr {
  std::string name;
  AttrValue value;
  bool operator==(const Attr&) const = default;
};
// The value of `name` in `attrs`, or monostate.
const AttrValue& findAttr(const std::vector<Attr>& attrs, const std::string& name);

inline constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A colour: a named colour ("blue", "gray", "systemGroupedBackground", "clear") or components in a
// colour space ("srgb", "linearSRGB"), times an opacity.
struct Color {
  std::string name;
  std::string space;  // for component colours
  double r = 0, g = 0, b = 0;
  double opacity = 1;

  static Color named(std::string n) { return Color{std::move(n)}; }
  static Color rgb(double red, double green, double blue, double opacity = 1,
                   std::string space = "srgb") {
    return Color{"", std::move(space), red, green, blue, opacity};
  }
  static Color white(double w, double opacity = 1, std::string space = "srgb") {
    return rgb(w, w, w, opacity, std::move(space));
  }
  explicit Color(std::string n = "clear") : name(std::move(n)) {}
  Color(std::string n, std::string s, double red, double green, double blue, double o)
      : name(std::move(n)), space(std::move(s)), r(red), g(green), b(blue), opacity(o) {}
  explicit Color(const uikit::UIColor& c);

  static Color clear() { return named("clear"); }
  static Color black() { return named("black"); }
  static Color white() { return named("white"); }
  static Color gray() { return named("gray"); }
  static Color red() { return named("red"); }
  static Color blue() { return named("blue"); }
  static Color yellow() { return named("yellow"); }
  static Color green() { return named("green"); }
  static Color accentColor() { return named("accentColor"); }
  static Color systemBackground() { return named("systemBackground"); }
  static Color systemGroupedBackground() { return named("systemGroupedBackground"); }

  Color withOpacity(double o) const {
    Color c = *this;
    c.opacity *= o;
    return c;
  }
  bool isClear() const { return name == "clear" || opacity == 0; }
  std::string description() const;
  bool operator==(const Color&) const = default;
};

enum class FontWeight {
  kUltraLight,
  kThin,
  kLight,
  kRegular,
  kMedium,
  kSemibold,
  kBold,
  kHeavy,
  kBlack
};
enum class FontDesign { kDefault, kSerif, kRounded, kMonospaced };
const char* name(FontWeight w);

struct Font {
  std::string style;  // text style ("body", "headline", ...) or "system" for a sized font
  double size = 0;
  std::optional<FontWeight> weight = std::nullopt;
  FontDesign design = FontDesign::kDefault;

  static Font system(double size, FontWeight weight = FontWeight::kRegular,
                     FontDesign design = FontDesign::kDefault) {
    Font f;
    f.style = "system";
    f.size = size;
    f.weight = weight;
    f.design = design;
    return f;
  }
  static Font textStyle(std::string s) {
    Font f;
    f.style = std::move(s);
    return f;
  }
  static Font body() { return textStyle("body"); }
  static Font headline() { return textStyle("headline"); }
  static Font title() { return textStyle("title"); }
  static Font caption() { return textStyle("caption"); }
  Font weighted(FontWeight w) const {
    Font f = *this;
    f.weight = w;
    return f;
  }
  std::string description() const;  // "system(18,bold,default)", "body"
  bool operator==(const Font&) const = default;
};

enum class Alignment {
  kCenter,
  kLeading,
  kTrailing,
  kTop,
  kBottom,
  kTopLeading,
  kTopTrailing,
  kBottomLeading,
  kBottomTrailing
};
const char* name(Alignment a);

// Edge sets, as a bit mask.
enum Edge : unsigned {
  kTopEdge = 1,
  kLeadingEdge = 2,
  kBottomEdge = 4,
  kTrailingEdge = 8,
  kHorizontalEdges = kLeadingEdge | kTrailingEdge,
  kVerticalEdges = kTopEdge | kBottomEdge,
  kAllEdges = kHorizontalEdges | kVerticalEdges,
};
std::string edgesDescription(unsigned edges);  // "all", "horizontal", "top,bottom", ...

// frame(): the fixed or flexible sizes given (unset ones stay free).
struct Frame {
  std::optional<double> width = std::nullopt;
  std::optional<double> height = std::nullopt;
  std::optional<double> minWidth = std::nullopt;
  std::optional<double> idealWidth = std::nullopt;
  std::optional<double> maxWidth = std::nullopt;
  std::optional<double> minHeight = std::nullopt;
  std::optional<double> idealHeight = std::nullopt;
  std::optional<double> maxHeight = std::nullopt;
  Alignment alignment = Alignment::kCenter;
};

struct Animation {
  std::string curve = "default";  // "easeIn", "easeOut", "easeInOut", "linear", "spring", "default"
  double duration = 0.35;         // seconds of virtual time
  static Animation easeIn(double d = 0.35) { return {"easeIn", d}; }
  static Animation easeOut(double d = 0.35) { return {"easeOut", d}; }
  static Animation easeInOut(double d = 0.35) { return {"easeInOut", d}; }
  static Animation linear(double d = 0.35) { return {"linear", d}; }
  static Animation defaultAnimation() { return {}; }
  std::string description() const;
};

struct Transition {
  std::string kind = "opacity";  // "opacity", "slide", "move", "scale"
  std::optional<Animation> animation;
  static Transition opacity() { return {}; }
  Transition withAnimation(Animation a) const {
    Transition t = *this;
    t.animation = a;
    return t;
  }
  std::string description() const;
};

enum class ContentMode { kFit, kFill };
enum class ImageScale { kSmall, kMedium, kLarge };
enum class RoundedCornerStyle { kCircular, kContinuous };

enum class ButtonRole { kNone, kCancel, kDestructive };

// A column or row of a lazy grid.
struct GridItem {
  std::string size = "flexible";  // "fixed", "flexible", "adaptive"
  double value = 0;               // the fixed size, or the minimum of the others
  double maximum = kInfinity;
  std::optional<double> spacing = std::nullopt;
  Alignment alignment = Alignment::kCenter;
  static GridItem fixed(double v, Alignment a = Alignment::kCenter) {
    GridItem g;
    g.size = "fixed";
    g.value = v;
    g.maximum = v;
    g.alignment = a;
    return g;
  }
  static GridItem flexible(double min = 10, double max = kInfinity) {
    GridItem g;
    g.value = min;
    g.maximum = max;
    return g;
  }
  static GridItem adaptive(double min, double max = kInfinity) {
    GridItem g;
    g.size = "adaptive";
    g.value = min;
    g.maximum = max;
    return g;
  }
  std::string description() const;
};

}  // namespace platform::ui

#endif  // PLATFORM_UI_TYPES_H_
