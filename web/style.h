// The view tree's visual data as CSS: colours, fonts, gradients, grid columns, alignments, and the
// pictures that stand in for system symbols and the app's image assets.
//
// Every CSS value the renderer writes comes from here and is built from numbers and fixed words:
// no text of the tree is ever copied into a style, so a value cannot break out of its property.
#ifndef WEB_STYLE_H_
#define WEB_STYLE_H_

#include <optional>
#include <string>
#include <string_view>

namespace web {

// A colour description of the view tree ("blue", "systemBackground@0.5", "srgb(0.2,0.4,1)",
// "linearSRGB(0,0,0)@0.33") as a CSS colour; nullopt for a form it does not know.
std::optional<std::string> cssColor(std::string_view description);

// A font description ("body", "headline(bold)", "system(18,bold,default)") as CSS declarations
// ("font-size:18px;font-weight:700"); empty for a form it does not know.
std::string cssFont(std::string_view description);
// A weight name ("bold") as a CSS weight ("700"); nullopt when unknown.
std::optional<std::string> cssWeight(std::string_view name);

// A linear gradient from the node's colour list ("red;blue") and end point ("bottomTrailing").
std::string cssGradient(std::string_view colors, std::string_view endPoint);

// The grid-template-columns of a lazy grid's column list ("fixed(165);flexible(10,inf)").
std::string cssGridColumns(std::string_view columns);

// Alignment names as flex and grid values. Horizontal and vertical parts of "topLeading" etc.
std::string horizontalPart(std::string_view alignment);  // "start", "center", "end"
std::string verticalPart(std::string_view alignment);

// Inline SVG for a system symbol or an image asset of the app; a neutral glyph for names it does
// not know. The name is only used to pick a picture, never written into the page.
std::string symbolSvg(std::string_view name);
// Whether `name` is one of the app's image assets drawn here (settings button, stars, pages).
bool isKnownAsset(std::string_view name);

}  // namespace web

#endif  // WEB_STYLE_H_
