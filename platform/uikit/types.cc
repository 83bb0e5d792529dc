/*
 * Turns the UIKit style enums and the colour and blur values into the short strings that renderers
 * and tests read. For values outside its cases, each name function falls back to the enum's
 * default spelling rather than an "unknown" marker.
 */
#include "platform/uikit/types.h"

#include "absl/strings/str_cat.h"

namespace platform::uikit {

// Raw value 2 matches no enumerator (they are 0, 1 and 3), so a cast 2 lands on the fallback
// "default".
const char* name(UIStatusBarStyle s) {
  switch (s) {
    case UIStatusBarStyle::kDefault:
      return "default";
    case UIStatusBarStyle::kLightContent:
      return "lightContent";
    case UIStatusBarStyle::kDarkContent:
      return "darkContent";
  }
  return "default";
}

const char* name(UIModalPresentationStyle s) {
  switch (s) {
    case UIModalPresentationStyle::kAutomatic:
      return "automatic";
    case UIModalPresentationStyle::kNone:
      return "none";
    case UIModalPresentationStyle::kFullScreen:
      return "fullScreen";
    case UIModalPresentationStyle::kPageSheet:
      return "pageSheet";
    case UIModalPresentationStyle::kFormSheet:
      return "formSheet";
    case UIModalPresentationStyle::kCurrentContext:
      return "currentContext";
    case UIModalPresentationStyle::kCustom:
      return "custom";
    case UIModalPresentationStyle::kOverFullScreen:
      return "overFullScreen";
    case UIModalPresentationStyle::kOverCurrentContext:
      return "overCurrentContext";
    case UIModalPresentationStyle::kPopover:
      return "popover";
  }
  return "automatic";
}

const char* name(UIModalTransitionStyle s) {
  switch (s) {
    case UIModalTransitionStyle::kCoverVertical:
      return "coverVertical";
    case UIModalTransitionStyle::kFlipHorizontal:
      return "flipHorizontal";
    case UIModalTransitionStyle::kCrossDissolve:
      return "crossDissolve";
    case UIModalTransitionStyle::kPartialCurl:
      return "partialCurl";
  }
  return "coverVertical";
}

const char* name(UIBlurEffectStyle s) {
  switch (s) {
    case UIBlurEffectStyle::kExtraLight:
      return "extraLight";
    case UIBlurEffectStyle::kLight:
      return "light";
    case UIBlurEffectStyle::kDark:
      return "dark";
    case UIBlurEffectStyle::kRegular:
      return "regular";
    case UIBlurEffectStyle::kProminent:
      return "prominent";
  }
  return "regular";
}

std::string UIColor::description() const {
  // A non-empty name wins and the components are then ignored; otherwise rgb(1, 0, 0) prints
  // "srgb(1,0,0)".
  std::string base = name.empty() ? absl::StrCat("srgb(", red, ",", green, ",", blue, ")") : name;
  if (alpha != 1) absl::StrAppend(&base, "@", alpha);
  return base;
}

// An effect with style kDark prints "blur(dark)".
std::string UIBlurEffect::description() const { return absl::StrCat("blur(", name(style), ")"); }

}  // namespace platform::uikit
