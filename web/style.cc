/*
 * Turns short text descriptions of colours, font styles, alignments, gradients, grid columns and
 * symbol names into CSS values and inline SVG markup. The public functions share a few private
 * helpers: number parses one numeric argument, call splits a "name(a,b,...)" form into numbers,
 * and rgba writes clamped channels as a CSS colour; cssGradient reuses cssColor for each stop.
 * Lookup tables live in function-local statics built on first use and kept for the life of the
 * process, so their string_view keys, which point at literals, stay valid. Failure shows as
 * nullopt from the colour and weight functions, as an empty string from cssFont, and as a fallback
 * value from the alignment, gradient, grid and symbol functions.
 */
#include "web/style.h"

#include <cmath>
#include <map>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "web/html.h"

namespace web {

namespace {

// Colour channels on a 0 to 1 scale; values outside it are clamped later, by rgba or linearToSrgb.
struct Rgb {
  double r, g, b;
};

// Named colours, looked up by exact, case-sensitive name; several names hold identical channels,
// so either spelling gives the same CSS. The map is built once and never freed, so it stays usable
// while other statics are torn down.
const std::map<std::string_view, Rgb>& namedColors() {
  static const auto* colors = new std::map<std::string_view, Rgb>{
      {"black", {0, 0, 0}},
      {"white", {1, 1, 1}},
      {"gray", {0.557, 0.557, 0.576}},
      {"red", {1, 0.231, 0.188}},
      {"blue", {0, 0.478, 1}},
      {"yellow", {1, 0.8, 0}},
      {"green", {0.204, 0.78, 0.349}},
      {"orange", {1, 0.584, 0}},
      {"pink", {1, 0.176, 0.333}},
      {"purple", {0.686, 0.322, 0.871}},
      {"accentColor", {0, 0.478, 1}},
      {"systemBlue", {0, 0.478, 1}},
      {"systemRed", {1, 0.231, 0.188}},
      {"systemGreen", {0.204, 0.78, 0.349}},
      {"systemOrange", {1, 0.584, 0}},
      {"systemYellow", {1, 0.8, 0}},
      {"systemPink", {1, 0.176, 0.333}},
      {"systemPurple", {0.686, 0.322, 0.871}},
      {"systemTeal", {0.188, 0.69, 0.78}},
      {"systemIndigo", {0.345, 0.337, 0.839}},
      {"secondaryLabel", {0.235, 0.235, 0.263}},
      {"separator", {0.776, 0.776, 0.784}},
      {"link", {0, 0.478, 1}},
      {"primary", {0, 0, 0}},
      {"label", {0, 0, 0}},
      {"systemBackground", {1, 1, 1}},
      {"systemGroupedBackground", {0.949, 0.949, 0.969}},
      {"secondarySystemBackground", {0.949, 0.949, 0.969}},
      {"secondarySystemGroupedBackground", {1, 1, 1}},
      {"lightGray", {0.667, 0.667, 0.667}},
      {"darkGray", {0.333, 0.333, 0.333}},
      {"systemGray", {0.557, 0.557, 0.576}},
      {"systemGray2", {0.682, 0.682, 0.698}},
      {"systemGray3", {0.78, 0.78, 0.8}},
      {"systemGray4", {0.82, 0.82, 0.839}},
      {"systemGray5", {0.898, 0.898, 0.918}},
      {"systemGray6", {0.949, 0.949, 0.969}},
  };
  return *colors;
}

std::optional<double> number(std::string_view s) {
  double d = 0;
  // Only the exact text "inf" yields infinity; any other text that parses to a non-finite value,
  // or does not parse at all, gives nullopt, so callers never see NaN.
  if (s == "inf") return INFINITY;
  if (!absl::SimpleAtod(absl::string_view(s.data(), s.size()), &d) || !std::isfinite(d)) {
    return std::nullopt;
  }
  return d;
}

// Clamps to the 0 to 1 range: 1.7 becomes 1 and -0.2 becomes 0.
double clamp01(double v) { return std::fmax(0, std::fmin(1, v)); }

// sRGB transfer curve from linear light: a small value is scaled linearly, e.g. 0.002 gives
// 0.02584, while 0.5 takes the power branch and gives about 0.735. The input is clamped first, so
// out-of-range values saturate.
double linearToSrgb(double c) {
  c = clamp01(c);
  return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
}

std::string rgba(const Rgb& c, double alpha) {
  // Each channel is clamped, scaled to 0..255 and rounded half away from zero, so 0.5 becomes 128.
  // Alpha is clamped too, so an alpha of 3 or "inf" is written as 1.
  auto channel = [](double v) { return static_cast<int>(std::lround(clamp01(v) * 255)); };
  return absl::StrCat("rgba(", channel(c.r), ",", channel(c.g), ",", channel(c.b), ",",
                      cssNumber(clamp01(alpha)), ")");
}

// "name(a,b,c)" -> the numbers; nullopt when the form differs.
std::optional<std::vector<double>> call(std::string_view text, std::string_view name) {
  // The name must be followed at once by '(' and the text must end in ')', so "srgbx(1,2,3)" and
  // "srgb(1,2,3) " are refused; the length check keeps text[name.size()] in range.
  if (text.size() < name.size() + 2 || text.substr(0, name.size()) != name ||
      text[name.size()] != '(' || text.back() != ')') {
    return std::nullopt;
  }
  // The text between the parentheses; "srgb()" leaves it empty, which splits into one empty piece
  // that number refuses.
  std::string_view inner = text.substr(name.size() + 1, text.size() - name.size() - 2);
  std::vector<double> values;
  // Every comma-separated piece must parse, so one bad piece refuses the whole call, e.g.
  // "fixed(80,)" fails on its empty last piece. The count of values is left for each caller to
  // check.
  for (absl::string_view part :
       absl::StrSplit(absl::string_view(inner.data(), inner.size()), ',')) {
    std::optional<double> v = number(std::string_view(part.data(), part.size()));
    if (!v) return std::nullopt;
    values.push_back(*v);
  }
  return values;
}

// Named font weights mapped to CSS numeric weights; nullptr for any other name, which cssWeight
// and cssFont treat as refusal.
const char* weightValue(std::string_view name) {
  static const std::map<std::string_view, const char*> weights = {
      {"ultraLight", "100"}, {"thin", "200"},   {"light", "300"},
      {"regular", "400"},    {"medium", "500"}, {"semibold", "600"},
      {"bold", "700"},       {"heavy", "800"},  {"black", "900"},
  };
  auto it = weights.find(name);
  return it == weights.end() ? nullptr : it->second;
}

// A text style's default pixel size and weight, used by cssFont when the description is a style
// name.
struct TextStyle {
  double size;
  const char* weight;
};

// The named text styles cssFont accepts, e.g. "headline" is 17px at weight 600.
const std::map<std::string_view, TextStyle>& textStyles() {
  static const auto* styles = new std::map<std::string_view, TextStyle>{
      {"largeTitle", {34, "400"}}, {"title", {28, "400"}},       {"title2", {22, "400"}},
      {"title3", {20, "400"}},     {"headline", {17, "600"}},    {"body", {17, "400"}},
      {"callout", {16, "400"}},    {"subheadline", {15, "400"}}, {"footnote", {13, "400"}},
      {"caption", {12, "400"}},    {"caption2", {11, "400"}},
  };
  return *styles;
}

// The font-family declaration for a design name, or nullptr for any other design, in which case
// cssFont adds no family.
const char* designFamily(std::string_view design) {
  if (design == "serif") return "font-family:ui-serif,Georgia,serif";
  if (design == "rounded") return "font-family:ui-rounded,system-ui,sans-serif";
  if (design == "monospaced") return "font-family:ui-monospace,monospace";
  return nullptr;
}

}  // namespace

// Reads "colour" or "colour@alpha", e.g. "srgb(1,0.5,0)@0.25" gives channels 255, 128 and 0 with
// alpha 0.25.
std::optional<std::string> cssColor(std::string_view description) {
  double alpha = 1;
  // The last '@' splits off alpha; an unreadable alpha refuses the whole colour even when the
  // colour part is valid.
  size_t at = description.rfind('@');
  if (at != std::string_view::npos) {
    std::optional<double> a = number(description.substr(at + 1));
    if (!a) return std::nullopt;
    alpha = *a;
    description = description.substr(0, at);
  }
  if (description == "clear") return std::string("transparent");
  auto named = namedColors().find(description);
  if (named != namedColors().end()) return rgba(named->second, alpha);
  // Forms are tried in order: names first, then srgb and linearSRGB with exactly three numbers
  // each; two or four numbers fall through to nullopt.
  if (auto v = call(description, "srgb"); v && v->size() == 3) {
    return rgba({(*v)[0], (*v)[1], (*v)[2]}, alpha);
  }
  // linearSRGB channels are treated as linear light and converted one by one before rounding, so
  // linearSRGB(0.5,0.5,0.5) becomes 188 on each channel.
  if (auto v = call(description, "linearSRGB"); v && v->size() == 3) {
    return rgba({linearToSrgb((*v)[0]), linearToSrgb((*v)[1]), linearToSrgb((*v)[2])}, alpha);
  }
  return std::nullopt;
}

// A weight name from the table as its CSS number, e.g. "semibold" gives "600"; nullopt for names
// not in it.
std::optional<std::string> cssWeight(std::string_view name) {
  const char* w = weightValue(name);
  if (!w) return std::nullopt;
  return std::string(w);
}

// Accepts two forms and returns an empty string for anything it cannot read:
// "system(size,weight,design)", and a text style name with an optional "(weight)" override.
std::string cssFont(std::string_view description) {
  // "system(20,bold,serif)" gives a 20px size, weight 700 and the serif family; the design part
  // must be present, but an unknown one only drops the family.
  if (description.substr(0, 7) == "system(" && description.back() == ')') {
    std::string_view inner = description.substr(7, description.size() - 8);
    std::vector<absl::string_view> split =
        absl::StrSplit(absl::string_view(inner.data(), inner.size()), ',');
    std::vector<std::string_view> parts;
    for (absl::string_view p : split) parts.emplace_back(p.data(), p.size());
    // Exactly three comma-separated parts; nothing is trimmed, so each must match its table entry
    // as written.
    if (parts.size() != 3) return "";
    std::optional<double> size = number(parts[0]);
    const char* weight = weightValue(parts[1]);
    if (!size || !weight) return "";
    std::string css = absl::StrCat("font-size:", cssNumber(*size), "px;font-weight:", weight);
    if (const char* family = designFamily(parts[2])) absl::StrAppend(&css, ";", family);
    return css;
  }
  // "body(bold)" splits into the style "body" and the weight "bold", giving 17px at 700, while a
  // plain "body" keeps its default 400. Without a closing ')' the whole text is looked up as a
  // style name.
  std::string_view style = description;
  const char* weight = nullptr;
  size_t open = description.find('(');
  if (open != std::string_view::npos && description.back() == ')') {
    style = description.substr(0, open);
    weight = weightValue(description.substr(open + 1, description.size() - open - 2));
    // An unknown weight inside the parentheses refuses the whole font rather than falling back to
    // the style's own weight.
    if (!weight) return "";
  }
  auto it = textStyles().find(style);
  if (it == textStyles().end()) return "";
  return absl::StrCat("font-size:", cssNumber(it->second.size),
                      "px;font-weight:", weight ? weight : it->second.weight);
}

// Maps an alignment name to its horizontal side: leading names to start, trailing names to end,
// and everything else, unknown names included, to center.
std::string horizontalPart(std::string_view a) {
  if (a == "leading" || a == "topLeading" || a == "bottomLeading") return "start";
  if (a == "trailing" || a == "topTrailing" || a == "bottomTrailing") return "end";
  return "center";
}

// Same for the vertical side: top names to start, bottom names to end, all else center.
std::string verticalPart(std::string_view a) {
  if (a == "top" || a == "topLeading" || a == "topTrailing") return "start";
  if (a == "bottom" || a == "bottomLeading" || a == "bottomTrailing") return "end";
  return "center";
}

// Builds a linear-gradient from ';'-separated colour descriptions and an end-point alignment name.
std::string cssGradient(std::string_view colors, std::string_view endPoint) {
  std::vector<std::string> stops;
  // Stops that cssColor cannot read are dropped without notice, so "red;nonsense;blue" has two
  // stops.
  for (absl::string_view c : absl::StrSplit(absl::string_view(colors.data(), colors.size()), ';')) {
    if (auto css = cssColor(std::string_view(c.data(), c.size()))) stops.push_back(*css);
  }
  // No readable stop gives plain transparent instead of a gradient.
  if (stops.empty()) return "transparent";
  // A single stop is doubled so the gradient has two stops, drawing one flat colour.
  if (stops.size() == 1) stops.push_back(stops.front());
  std::string direction = "to bottom";
  const std::string h = horizontalPart(endPoint), v = verticalPart(endPoint);
  // The vertical side is written before the horizontal, e.g. "bottomTrailing" gives "to bottom
  // right" and "leading" gives "to left"; center or an unknown name keeps "to bottom".
  if (h != "center" || v != "center") {
    direction = "to";
    if (v != "center") absl::StrAppend(&direction, v == "start" ? " top" : " bottom");
    if (h != "center") absl::StrAppend(&direction, h == "start" ? " left" : " right");
  }
  std::string css = absl::StrCat("linear-gradient(", direction);
  for (const auto& s : stops) absl::StrAppend(&css, ",", s);
  return css + ")";
}

// Builds a grid-template-columns value from ';'-separated column descriptions, with empty items
// skipped.
std::string cssGridColumns(std::string_view columns) {
  std::vector<std::string> parts;
  for (absl::string_view c :
       absl::StrSplit(absl::string_view(columns.data(), columns.size()), ';', absl::SkipEmpty())) {
    std::string_view item(c.data(), c.size());
    // fixed(w) needs one number and gives a track of w pixels.
    if (auto v = call(item, "fixed"); v && v->size() == 1) {
      parts.push_back(absl::StrCat(cssNumber((*v)[0]), "px"));
    } else if (auto f = call(item, "flexible"); f && f->size() == 2) {
      parts.push_back(absl::StrCat("minmax(", cssNumber((*f)[0]), "px,1fr)"));
    } else if (auto a = call(item, "adaptive"); a && a->size() == 2) {
      parts.push_back(absl::StrCat("repeat(auto-fill,minmax(", cssNumber((*a)[0]), "px,1fr))"));
    } else {
      // Any unreadable item becomes one 1fr column instead of being dropped, so the column count
      // still matches the item count.
      parts.push_back("1fr");
    }
  }
  // An empty or separator-only description still yields one column.
  if (parts.empty()) return "1fr";
  std::string css;
  // Parts are joined with single spaces, with none before the first.
  for (const auto& p : parts) absl::StrAppend(&css, css.empty() ? "" : " ", p);
  return css;
}

namespace {

// 24 x 24 line drawings in the current colour.
const std::map<std::string_view, const char*>& symbolPaths() {
  // Each value is the SVG content symbolSvg places inside a 24-unit viewBox; shapes use
  // currentColor so they take the surrounding text colour, except the white inner lock of
  // "lock.square".
  static const auto* paths = new std::map<std::string_view, const char*>{
      // The locks fill their box, as the symbols they stand for do: a badge scales them to fit.
      {"lock.fill",
       R"(<rect x="3.5" y="10" width="17" height="13" rx="2.6" fill="currentColor"/>)"
       R"(<path d="M7 10.5V6.5a5 5 0 0 1 10 0v4" fill="none" stroke="currentColor" stroke-width="2.6"/>)"},
      {"lock.square",
       R"(<rect x="1" y="1" width="22" height="22" rx="5" fill="currentColor"/>)"
       R"(<rect x="7.5" y="11" width="9" height="7" rx="1.2" fill="#fff"/>)"
       R"(<path d="M9.3 11.5V9.2a2.7 2.7 0 0 1 5.4 0v2.3" fill="none" stroke="#fff" stroke-width="1.6"/>)"},
      {"plus",
       R"(<path d="M12 4v16M4 12h16" stroke="currentColor" stroke-width="2.4" stroke-linecap="round"/>)"},
      {"xmark",
       R"(<path d="M6 6l12 12M18 6L6 18" stroke="currentColor" stroke-width="2.2" stroke-linecap="round"/>)"},
      {"checkmark",
       R"(<path d="M4.5 12.5l5 5 10-11" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/>)"},
      {"chevron.right",
       R"(<path d="M9 5l7 7-7 7" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/>)"},
      {"chevron.left",
       R"(<path d="M15 5l-7 7 7 7" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/>)"},
      {"chevron.down",
       R"(<path d="M5 9l7 7 7-7" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/>)"},
      {"trash",
       R"(<path d="M4 6.5h16M9.5 6.5V4.5h5v2M6.5 6.5l1 13.5h9l1-13.5M10 10v7M14 10v7" fill="none" )"
       R"(stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>)"},
      {"square.and.arrow.up",
       R"(<path d="M12 3v12M8 7l4-4 4 4M8.5 10H6v10h12V10h-2.5" fill="none" stroke="currentColor" )"
       R"(stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round"/>)"},
      {"ellipsis.circle",
       R"(<circle cx="12" cy="12" r="9.5" fill="none" stroke="currentColor" stroke-width="1.8"/>)"
       R"(<circle cx="7.5" cy="12" r="1.4" fill="currentColor"/><circle cx="12" cy="12" r="1.4" )"
       R"(fill="currentColor"/><circle cx="16.5" cy="12" r="1.4" fill="currentColor"/>)"},
      {"ellipsis",
       R"(<circle cx="5.5" cy="12" r="1.8" fill="currentColor"/><circle cx="12" cy="12" r="1.8" )"
       R"(fill="currentColor"/><circle cx="18.5" cy="12" r="1.8" fill="currentColor"/>)"},
      {"magnifyingglass",
       R"(<circle cx="10.5" cy="10.5" r="6" fill="none" stroke="currentColor" stroke-width="2"/>)"
       R"(<path d="M15 15l5 5" stroke="currentColor" stroke-width="2.2" stroke-linecap="round"/>)"},
      {"faceid",
       R"(<path d="M3 8V5a2 2 0 0 1 2-2h3M16 3h3a2 2 0 0 1 2 2v3M21 16v3a2 2 0 0 1-2 2h-3M8 21H5a2 2 0 0 1-2-2v-3)"
       R"(M8.5 9v1.5M15.5 9v1.5M12 9v4h-1M9 16c1.8 1.4 4.2 1.4 6 0" fill="none" stroke="currentColor" )"
       R"(stroke-width="1.7" stroke-linecap="round"/>)"},
      {"touchid",
       R"(<path d="M7 17c-1-1.5-1.5-3.2-1.5-5a6.5 6.5 0 0 1 13 0v2M9 19c-.8-1.9-1-4-1-7a4 4 0 0 1 8 0c0 )"
       R"(3-.2 5.5-1 7M12 12c0 3.5-.4 6-1.2 8" fill="none" stroke="currentColor" stroke-width="1.6" )"
       R"(stroke-linecap="round"/>)"},
      {"gear",
       R"(<circle cx="12" cy="12" r="3.2" fill="none" stroke="currentColor" stroke-width="1.8"/>)"
       R"(<path d="M12 2.5v3M12 18.5v3M2.5 12h3M18.5 12h3M5.3 5.3l2.1 2.1M16.6 16.6l2.1 2.1M5.3 )"
       R"(18.7l2.1-2.1M16.6 7.4l2.1-2.1" stroke="currentColor" stroke-width="1.8" stroke-linecap="round"/>)"},
      {"star.fill",
       R"(<path d="M12 2.8l2.8 5.9 6.4.8-4.7 4.4 1.2 6.4L12 17.2l-5.7 3.1 1.2-6.4-4.7-4.4 6.4-.8z" fill="currentColor"/>)"},
      {"star",
       R"(<path d="M12 2.8l2.8 5.9 6.4.8-4.7 4.4 1.2 6.4L12 17.2l-5.7 3.1 1.2-6.4-4.7-4.4 6.4-.8z" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linejoin="round"/>)"},
      {"photo",
       R"(<rect x="3" y="5" width="18" height="14" rx="2" fill="none" stroke="currentColor" stroke-width="1.7"/>)"
       R"(<path d="M5 17l5-5 3 3 2-2 4 4" fill="none" stroke="currentColor" stroke-width="1.7"/>)"
       R"(<circle cx="16" cy="9" r="1.5" fill="currentColor"/>)"},
      {"video",
       R"(<rect x="2.5" y="6" width="13" height="12" rx="2" fill="none" stroke="currentColor" stroke-width="1.7"/>)"
       R"(<path d="M15.5 10.5l6-3.5v10l-6-3.5z" fill="none" stroke="currentColor" stroke-width="1.7" stroke-linejoin="round"/>)"},
      {"doc",
       R"(<path d="M6 2.5h8l4.5 4.5v14.5H6z M14 2.5V7h4.5" fill="none" stroke="currentColor" )"
       R"(stroke-width="1.7" stroke-linejoin="round"/>)"},
      {"folder",
       R"(<path d="M2.5 6.5a2 2 0 0 1 2-2h5l2 2h8a2 2 0 0 1 2 2v9a2 2 0 0 1-2 2h-15a2 2 0 0 1-2-2z" )"
       R"(fill="none" stroke="currentColor" stroke-width="1.7" stroke-linejoin="round"/>)"},
  };
  return *paths;
}

// Asset names mapped to the symbol names that draw them; symbolSvg resolves these before it looks
// up drawings.
const std::map<std::string_view, std::string_view>& assetSymbols() {
  static const auto* assets = new std::map<std::string_view, std::string_view>{
      {"settingsBtn", "gear"},
      {"starSelected", "star.fill"},
      {"starDeselected", "star"},
  };
  return *assets;
}

}  // namespace

// True only for asset names in that table, not for symbol names such as "gear".
bool isKnownAsset(std::string_view name) { return assetSymbols().count(name) > 0; }

// Returns inline SVG for a symbol or asset name, and always produces markup.
std::string symbolSvg(std::string_view name) {
  auto asset = assetSymbols().find(name);
  if (asset != assetSymbols().end()) name = asset->second;
  // A ".fill" name without its own drawing falls back to its outline form, e.g. "folder.fill"
  // draws "folder", while "star.fill" keeps its own filled drawing; only one suffix is stripped,
  // and the size check leaves a bare ".fill" as it is.
  if (name.size() > 5 && name.substr(name.size() - 5) == ".fill" &&
      symbolPaths().count(name) == 0) {
    name = name.substr(0, name.size() - 5);
  }
  auto it = symbolPaths().find(name);
  // Names still unknown draw a plain circle outline, so a missing symbol shows a placeholder
  // rather than nothing.
  const char* body =
      it != symbolPaths().end()
          ? it->second
          : R"(<circle cx="12" cy="12" r="8" fill="none" stroke="currentColor" stroke-width="1.8"/>)";
  // aria-hidden and focusable="false" keep the decorative icon out of the accessibility tree and
  // out of keyboard focus.
  return absl::StrCat(R"(<svg viewBox="0 0 24 24" aria-hidden="true" focusable="false">)", body,
                      "</svg>");
}

}  // namespace web
