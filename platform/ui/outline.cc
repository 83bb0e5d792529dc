/*
 * Renders a node tree as indented text, one line per shown node, two spaces per level. Writer
 * walks the tree recursively and drops hidden and occluded nodes together with their subtrees.
 * Transparent kinds write no line of their own; they pass their modifiers down to their children
 * at the same depth. Every other node gets one line (name, text, selected attributes, modifiers,
 * flags, actions), followed by its label, toolbar items and children one level deeper. For a
 * snapshot, an open menu takes precedence over the interactive layer.
 */
#include "platform/ui/outline.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace platform::ui {

namespace {

// Node attributes worth a look in an outline, by kind.
const char* kShownAttrs[] = {"title",   "backTitle", "value",     "length",       "isOn",
                             "focused", "selected",  "selection", "searchText",   "message",
                             "testId",  "role",      "color",     "cornerRadius", "placement",
                             "items",   "effect",    "columns"};

// No args gives the bare name. One arg gives name=value and ignores the arg's own name, as in
// "foregroundColor=gray". Two or more give name(a:1,b:2), with each arg's name and value.
std::string modifierText(const Modifier& m) {
  if (m.args.empty()) return m.name;
  if (m.args.size() == 1) return absl::StrCat(m.name, "=", toString(m.args[0].value));
  std::vector<std::string> parts;
  for (const auto& a : m.args) parts.push_back(absl::StrCat(a.name, ":", toString(a.value)));
  return absl::StrCat(m.name, "(", absl::StrJoin(parts, ","), ")");
}

class Writer {
 public:
  explicit Writer(const OutlineOptions& o) : options_(o) {}

  // `inherited`: modifiers of transparent nodes around `n`, shown on the line of their content.
  void node(const Node& n, int depth, bool menuRoot = false,
            const std::vector<const Modifier*>& inherited = {}) {
    // A node whose "hidden" attribute is true is dropped like one flagged hidden, and nothing
    // beneath it is written.
    if (n.hidden || n.occluded || n.attr("hidden") == AttrValue(true)) return;
    if (n.kind == Kind::kView || n.kind == Kind::kEmpty || n.kind == Kind::kForEach ||
        n.kind == Kind::kGroup) {  // transparent: their content stands in their place
      // Own modifiers come first and those from outer transparent nodes after them, so the inner
      // ones appear first on the content's line.
      std::vector<const Modifier*> mods;
      for (const auto& m : n.modifiers) mods.push_back(&m);
      mods.insert(mods.end(), inherited.begin(), inherited.end());
      // Children stay at the same depth. When a transparent node has several children, each
      // child's line repeats the passed-down modifiers.
      for (auto& c : n.children) node(*c, depth, false, mods);
      return;
    }
    line(n, depth, inherited);
    // For an open menu, only the items are written below its line: a picker's options are its
    // children, any other node's items are its menu slot. Items are not written as menu roots, so
    // their own menus stay closed.
    if (menuRoot) {
      const auto& items = n.kind == Kind::kPicker ? n.children : n.menu;
      for (auto& i : items) node(*i, depth + 1);
      return;
    }
    // Order below a node's line: label first, then toolbar items, then children.
    if (n.label) node(*n.label, depth + 1);
    for (auto& t : n.toolbar) node(*t, depth + 1);
    for (auto& c : n.children) node(*c, depth + 1);
  }

  std::string result() const { return out_; }

 private:
  void line(const Node& n, int depth, const std::vector<const Modifier*>& inherited) {
    // Depth 3 gives six spaces of indent.
    std::string l(static_cast<size_t>(depth) * 2, ' ');
    if (options_.ids) absl::StrAppend(&l, "#", n.id, " ");
    // Representables, shapes and controllers print their type. Composite views never reach here
    // because they are transparent.
    absl::StrAppend(
        &l, n.kind == Kind::kRepresentable || n.kind == Kind::kShape || n.kind == Kind::kController
                ? n.type
                : name(n.kind));
    if (!n.text.empty()) {
      // An image prints its name unquoted, with " (system)" for symbols. Any other kind prints its
      // text in quotes.
      if (n.kind == Kind::kImage) {
        absl::StrAppend(&l, " ", n.text, n.attr("system") == AttrValue(true) ? " (system)" : "");
      } else {
        absl::StrAppend(&l, " \"", n.text, "\"");
      }
    }
    // Attributes follow the fixed order of kShownAttrs, not the node's own order. Unset ones
    // (monostate) are skipped.
    for (const char* a : kShownAttrs) {
      const AttrValue& v = n.attr(a);
      if (std::holds_alternative<std::monostate>(v)) continue;
      // A navigation level with an empty title is written without title= rather than as title="".
      if (n.kind == Kind::kNavigationLevel && std::string(a) == "title" && toString(v).empty()) {
        continue;
      }
      // String values are quoted and others are not, e.g. title="Files" but isOn=true.
      absl::StrAppend(&l, " ", a, "=", std::holds_alternative<std::string>(v) ? "\"" : "",
                      toString(v), std::holds_alternative<std::string>(v) ? "\"" : "");
    }
    if (options_.modifiers) {
      std::vector<const Modifier*> all;
      for (const auto& m : n.modifiers) all.push_back(&m);
      all.insert(all.end(), inherited.begin(), inherited.end());
      for (const Modifier* pm : all) {
        const Modifier& m = *pm;
        // Modifiers that carry views are summarised in braces. A background holding a Color node
        // prints as background{Color(<its color>)}.
        if (!m.content.empty()) {
          absl::StrAppend(&l, " ", m.name, "{");
          bool first = true;
          for (const auto& c : m.content) {
            absl::StrAppend(&l, first ? "" : ",", summary(*c));
            first = false;
          }
          absl::StrAppend(&l, "}");
        } else {
          absl::StrAppend(&l, " ", modifierText(m));
        }
      }
    }
    if (n.disabled) absl::StrAppend(&l, " disabled");
    if (!n.actions.empty()) absl::StrAppend(&l, " [", absl::StrJoin(n.actions, ","), "]");
    // Marks a node with context-menu items. The items themselves are written only when the node is
    // the open menu.
    if (!n.menu.empty() && n.kind != Kind::kMenu) absl::StrAppend(&l, " contextMenu");
    out_ += l + "\n";
  }

  static std::string summary(const Node& n) {
    // A composite is summarised by its body (first child), recursively. Only the first content
    // node's kind and colour appear.
    if (n.kind == Kind::kView && !n.children.empty()) return summary(*n.children.front());
    std::string s = n.kind == Kind::kShape ? n.type : name(n.kind);
    const AttrValue& c = n.attr("color");
    if (!std::holds_alternative<std::monostate>(c)) absl::StrAppend(&s, "(", toString(c), ")");
    return s;
  }

  // Held by reference, so a Writer must not outlive the options it was built with; both outline()
  // overloads keep it local.
  const OutlineOptions& options_;
  std::string out_;
};

}  // namespace

// Writes the whole given tree, without the snapshot's choice of a layer or open menu.
std::string outline(const Node& root, const OutlineOptions& options) {
  Writer w(options);
  w.node(root, 0);
  return w.result();
}

std::string outline(const Snapshot& snapshot, const OutlineOptions& options) {
  Writer w(options);
  // An open menu wins. Otherwise the topmost interactive layer is written. With neither, or with a
  // layer that has no root, the result is empty.
  if (snapshot.openMenu) {
    w.node(*snapshot.openMenu, 0, /*menuRoot=*/true);
  } else if (const Layer* top = snapshot.interactiveLayer(); top && top->root) {
    w.node(*top->root, 0);
  }
  return w.result();
}

}  // namespace platform::ui
