// What changed between two renders of the screen, as a few edits of its lines, so a big vault's
// page gets the cell that came or went rather than the whole screen again. The renderer starts a
// new line at each grid cell and list row, the units that come and go; the page keeps the lines of
// the last screen it built and applies the edits to them.
//
// The edits are a JSON array read in order against the old lines: a positive number keeps that
// many old lines, a negative one drops that many, a string is a new line.
#ifndef WEB_SCREEN_DIFF_H_
#define WEB_SCREEN_DIFF_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// The edits that turn `before` into `after`; nullopt when they would not be smaller than `after`
// itself (everything changed). Work is bounded: past a few hundred changed lines the changed
// middle is sent whole.
std::optional<nlohmann::json> screenEdits(std::string_view before, std::string_view after);

// Applies `edits` to `before` (what the page does); nullopt when they do not fit it.
std::optional<std::string> applyScreenEdits(std::string_view before, const nlohmann::json& edits);

}  // namespace web

#endif  // WEB_SCREEN_DIFF_H_
