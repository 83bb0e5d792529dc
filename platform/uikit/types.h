// Small value types of the UIKit stand-in: styles, colours, effects and sizes as plain data.
// Nothing here draws: a renderer (the browser front end) maps these values to what it shows.
#ifndef PLATFORM_UIKIT_TYPES_H_
#define PLATFORM_UIKIT_TYPES_H_

#include <string>

namespace platform::uikit {

// Raw values follow the platform's so that stored or logged numbers mean the same.
enum class UIStatusBarStyle { kDefault = 0, kLightContent = 1, kDarkContent = 3 };
enum class UIModalPresentationStyle {
  kAutomatic = -2,
  kNone = -1,
  kFullScreen = 0,
  kPageSheet = 1,
  kFormSheet = 2,
  kCurrentContext = 3,
  kCustom = 4,
  kOverFullScreen = 5,
  kOverCurrentContext = 6,
  kPopover = 7,
};
enum class UIModalTransitionStyle {
  kCoverVertical = 0,
  kFlipHorizontal = 1,
  kCrossDissolve = 2,
  kPartialCurl = 3
};
enum class UIUserInterfaceIdiom {
  kUnspecified = -1,
  kPhone = 0,
  kPad = 1,
  kTV = 2,
  kCarPlay = 3,
  kMac = 5
};
enum class UIApplicationState { kActive = 0, kInactive = 1, kBackground = 2 };
enum class UIBlurEffectStyle {
  kExtraLight = 0,
  kLight = 1,
  kDark = 2,
  kRegular = 4,
  kProminent = 5,
};
enum class UIBarButtonItemStyle { kPlain = 0, kDone = 2 };

const char* name(UIStatusBarStyle s);
const char* name(UIModalPresentationStyle s);
const char* name(UIModalTransitionStyle s);
const char* name(UIBlurEffectStyle s);

struct CGSize {
  double width = 0;
  double height = 0;
  bool operator==(const CGSize&) const = default;
};
struct CGPoint {
  double x = 0;
  double y = 0;
  bool operator==(const CGPoint&) const = default;
};
struct CGRect {
  CGPoint origin;
  CGSize size;
  double midX() const { return origin.x + size.width / 2; }
  double midY() const { return origin.y + size.height / 2; }
  bool operator==(const CGRect&) const = default;
};

// A colour as data: either a named system colour ("clear", "lightGray", "systemBackground") or sRGB
// components; `alpha` multiplies either. description() is the form renderers and tests read:
// "lightGray", "lightGray@0.5", "srgb(0.771,0.771,0.779)".
struct UIColor {
  std::string name;  // empty for component colours
  double red = 0, green = 0, blue = 0;
  double alpha = 1;

  static UIColor named(std::string n) { return UIColor{std::move(n)}; }
  static UIColor rgb(double r, double g, double b, double a = 1) { return UIColor{"", r, g, b, a}; }
  static UIColor clear() { return named("clear"); }
  static UIColor lightGray() { return named("lightGray"); }
  static UIColor systemGray() { return named("systemGray"); }
  static UIColor linkColor() { return named("link"); }
  UIColor withAlphaComponent(double a) const {
    UIColor c = *this;
    c.alpha = a;
    return c;
  }
  std::string description() const;
  bool operator==(const UIColor&) const = default;
};

// UIVisualEffect: only blur effects exist here.
struct UIBlurEffect {
  UIBlurEffectStyle style = UIBlurEffectStyle::kRegular;
  static UIBlurEffect effectWithStyle(UIBlurEffectStyle s) { return UIBlurEffect{s}; }
  std::string description() const;  // "blur(regular)"
  bool operator==(const UIBlurEffect&) const = default;
};

}  // namespace platform::uikit

#endif  // PLATFORM_UIKIT_TYPES_H_
