/*
 * Gives each ui value type its short text form and reads attribute values. num() is the one place
 * numbers become text, so every description writes numbers the same way, with infinity as "inf".
 * toString() turns an attribute variant into text. findAttr() scans a list and returns a reference
 * that stays valid even when nothing matches.
 */
#include "platform/ui/types.h"

#include <cmath>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace platform::ui {

namespace {
// Negative infinity also passes std::isinf, so it prints "inf" too. Other values use StrCat's
// short form, so 18.0 prints "18" and 0.5 prints "0.5".
std::string num(double d) {
  if (std::isinf(d)) return "inf";
  return absl::StrCat(d);
}
}  // namespace

std::string toString(const AttrValue& v) {
  struct Visitor {
    // An absent value (monostate) prints as empty text, the same as an empty string value.
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return absl::StrCat(i); }
    std::string operator()(double d) const { return num(d); }
    std::string operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, v);
}

const AttrValue& findAttr(const std::vector<Attr>& attrs, const std::string& name) {
  // The function-local static makes the "not found" reference outlive the call. The first
  // attribute with a matching name wins over later duplicates.
  static const AttrValue kNone;
  for (const auto& a : attrs) {
    if (a.name == name) return a.value;
  }
  return kNone;
}

// An unnamed UIColor becomes a component colour in "srgb". A named one keeps its name with an
// empty space, and description() then prints only the name.
Color::Color(const uikit::UIColor& c)
    : name(c.name),
      space(c.name.empty() ? "srgb" : ""),
      r(c.red),
      g(c.green),
      b(c.blue),
      opacity(c.alpha) {}

std::string Color::description() const {
  // The name takes priority over components, so a named colour prints "blue" whatever r, g and b
  // hold. Color::rgb(1,0,0,0.5) prints "srgb(1,0,0)@0.5".
  std::string base =
      !name.empty() ? name : absl::StrCat(space, "(", num(r), ",", num(g), ",", num(b), ")");
  if (opacity != 1) absl::StrAppend(&base, "@", num(opacity));
  return base;
}

const char* name(FontWeight w) {
  switch (w) {
    case FontWeight::kUltraLight:
      return "ultraLight";
    case FontWeight::kThin:
      return "thin";
    case FontWeight::kLight:
      return "light";
    case FontWeight::kRegular:
      return "regular";
    case FontWeight::kMedium:
      return "medium";
    case FontWeight::kSemibold:
      return "semibold";
    case FontWeight::kBold:
      return "bold";
    case FontWeight::kHeavy:
      return "heavy";
    case FontWeight::kBlack:
      return "black";
  }
  // This line is reached only for a value outside the listed enumerators.
  return "regular";
}

std::string Font::description() const {
  // Indexed by the FontDesign value, so the order must match the enum's order.
  static const char* kDesigns[] = {"default", "serif", "rounded", "monospaced"};
  if (style != "system") {
    // A text style prints as "body", or as "body(bold)" once weighted() has set a weight.
    return weight ? absl::StrCat(style, "(", name(*weight), ")") : style;
  }
  return absl::StrCat("system(", num(size), ",", weight ? name(*weight) : "regular", ",",
                      kDesigns[static_cast<int>(design)], ")");
}

const char* name(Alignment a) {
  switch (a) {
    case Alignment::kCenter:
      return "center";
    case Alignment::kLeading:
      return "leading";
    case Alignment::kTrailing:
      return "trailing";
    case Alignment::kTop:
      return "top";
    case Alignment::kBottom:
      return "bottom";
    case Alignment::kTopLeading:
      return "topLeading";
    case Alignment::kTopTrailing:
      return "topTrailing";
    case Alignment::kBottomLeading:
      return "bottomLeading";
    case Alignment::kBottomTrailing:
      return "bottomTrailing";
  }
  return "center";
}

std::string edgesDescription(unsigned edges) {
  // "all" needs all four bits, and any extra bits are ignored. "horizontal" and "vertical" need an
  // exact match. So kTopEdge|kLeadingEdge|kBottomEdge falls through to "top,leading,bottom", and 0
  // yields "".
  if ((edges & kAllEdges) == kAllEdges) return "all";
  if (edges == kHorizontalEdges) return "horizontal";
  if (edges == kVerticalEdges) return "vertical";
  std::vector<std::string> parts;
  if (edges & kTopEdge) parts.push_back("top");
  if (edges & kLeadingEdge) parts.push_back("leading");
  if (edges & kBottomEdge) parts.push_back("bottom");
  if (edges & kTrailingEdge) parts.push_back("trailing");
  return absl::StrJoin(parts, ",");
}

// Animation::easeIn() prints "easeIn(0.35)". Transition appends it after a colon, as in
// "opacity:easeIn(0.35)".
std::string Animation::description() const { return absl::StrCat(curve, "(", num(duration), ")"); }

std::string Transition::description() const {
  return animation ? absl::StrCat(kind, ":", animation->description()) : kind;
}

std::string GridItem::description() const {
  // Prints "fixed(50)" for a fixed item, or "flexible(10,inf)" with the unbounded default maximum.
  if (size == "fixed") return absl::StrCat("fixed(", num(value), ")");
  return absl::StrCat(size, "(", num(value), ",", num(maximum), ")");
}

}  // namespace platform::ui
