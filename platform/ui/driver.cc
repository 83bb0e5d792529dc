/*
 * Drives a UI scene from tests. Queries match interactive nodes by test id, image or text. find
 * resolves each match to the nearest ancestor that takes actions and requires exactly one target.
 * Actions go to the scene by node id, and actOn then drains the manual runtime. Most calls run the
 * runtime until idle before reading the scene, so pending updates are visible. Lookup errors
 * include an outline of the screen.
 */
#include "platform/ui/driver.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "platform/ui/outline.h"
#include "platform/uikit/application.h"
#include "platform/uikit/view_controller.h"

namespace platform::ui {

namespace {

// For text, an accessibility label wins first. Images and navigation levels never match by their
// text, and representables match by type name. Empty text never matches. For images, an image
// node's text or a label's systemImage attribute is compared.
bool matches(const Node& n, const Query& q) {
  switch (q.by) {
    case Query::By::kTestId:
      return n.attr("testId") == AttrValue(q.value);
    case Query::By::kImage:
      return (n.kind == Kind::kImage && n.text == q.value) ||
             (n.kind == Kind::kLabel && n.attr("systemImage") == AttrValue(q.value));
    case Query::By::kText:
      if (n.attr("accessibilityLabel") == AttrValue(q.value)) return true;
      if (n.kind == Kind::kImage || n.kind == Kind::kNavigationLevel) return false;
      if (n.kind == Kind::kRepresentable) return n.type == q.value;
      return !n.text.empty() && n.text == q.value;
  }
  return false;
}

// View nodes show their type; other kinds show the name of their kind. Text is appended in quotes,
// after the "#" and id.
std::string label(const Node& n) {
  std::string s = n.kind == Kind::kView ? n.type : name(n.kind);
  if (!n.text.empty()) absl::StrAppend(&s, " \"", n.text, "\"");
  return absl::StrCat("#", n.id, " ", s);
}

}  // namespace

// The switch covers every By; the final return keeps the function returning a value for anything
// outside them.
std::string Query::description() const {
  switch (by) {
    case By::kText:
      return absl::StrCat("text \"", value, "\"");
    case By::kTestId:
      return absl::StrCat("test id \"", value, "\"");
    case By::kImage:
      return absl::StrCat("image \"", value, "\"");
  }
  return value;
}

Driver::Driver(std::shared_ptr<dispatch::ManualRuntime> runtime, std::shared_ptr<Scene> scene)
    : runtime_(std::move(runtime)), scene_(std::move(scene)) {}

size_t Driver::runUntilIdle() { return runtime_->runUntilIdle(); }

// Moving the clock only makes timers due; draining the runtime then runs them.
void Driver::advance(Duration d) {
  runtime_->advance(d);
  runtime_->runUntilIdle();
}

// Drains pending work, then moves the clock by one transition duration so transitions started by
// that work can finish, then drains once more.
void Driver::settle() {
  runUntilIdle();
  advance(uikit::kTransitionDuration);
  runUntilIdle();
}

std::string Driver::outline() {
  runUntilIdle();
  return ui::outline(scene_->snapshot(), OutlineOptions{.ids = true});
}

std::vector<const Node*> Driver::findAll(const Query& query) {
  runUntilIdle();
  std::vector<const Node*> out;
  for (const Node* n : scene_->interactiveNodes()) {
    if (matches(*n, query)) out.push_back(n);
  }
  return out;
}

// A match with no actions is replaced by the first ancestor that has actions, walking the list
// from its back and skipping navigation levels. Targets are deduplicated, so a button's text and
// the button itself matching the same query count once. One target is returned; none gives
// NotFound; more give FailedPrecondition, with each target labelled.
absl::StatusOr<const Node*> Driver::find(const Query& query) {
  std::vector<const Node*> targets;
  for (const Node* match : findAll(query)) {
    std::vector<const Node*> ancestors;
    scene_->interactiveNode(match->id, &ancestors);
    const Node* target = match;
    if (match->actions.empty()) {
      for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
        if (!(*it)->actions.empty() && (*it)->kind != Kind::kNavigationLevel) {
          target = *it;
          break;
        }
      }
    }
    if (std::find(targets.begin(), targets.end(), target) == targets.end()) {
      targets.push_back(target);
    }
  }
  // The outline is built only on the error paths below.
  if (targets.size() == 1) return targets.front();
  std::string shown = ui::outline(scene_->snapshot(), OutlineOptions{.ids = true});
  if (targets.empty()) {
    return absl::NotFoundError(absl::StrCat("nothing that takes input matches ",
                                            query.description(), "; on screen:\n", shown));
  }
  std::string list;
  for (const Node* t : targets) absl::StrAppend(&list, "\n  ", label(*t));
  return absl::FailedPreconditionError(absl::StrCat(query.description(),
                                                    " is ambiguous: ", targets.size(),
                                                    " matches:", list, "\non screen:\n", shown));
}

bool Driver::exists(const Query& query) { return !findAll(query).empty(); }

// The status comes from the scene's perform, but the runtime is drained even when perform fails.
absl::Status Driver::actOn(int64_t id, const std::string& action, const std::string& value) {
  absl::Status status = scene_->perform(id, action, value);
  runUntilIdle();
  return status;
}

absl::Status Driver::act(const Query& query, const std::string& action, const std::string& value) {
  auto node = find(query);
  if (!node.ok()) return node.status();
  return actOn((*node)->id, action, value);
}

absl::Status Driver::tap(const Query& query) { return act(query, "tap"); }
absl::Status Driver::perform(const Query& query, const std::string& action,
                             const std::string& value) {
  return act(query, action, value);
}
absl::Status Driver::longPress(const Query& query) { return act(query, "longPress"); }
absl::Status Driver::toggle(const Query& query) { return act(query, "toggle"); }
absl::Status Driver::submit(const Query& field) { return act(field, "submit"); }

// A chosen item takes "choose" when its node accepts it and a plain tap otherwise.
absl::Status Driver::choose(const std::string& text) {
  auto node = find(byText(text));
  if (!node.ok()) return node.status();
  return actOn((*node)->id, (*node)->accepts("choose") ? "choose" : "tap", "");
}

absl::Status Driver::type(const Query& field, const std::string& text) {
  auto node = find(field);
  if (!node.ok()) return node.status();
  if (!(*node)->accepts("setText")) {
    return absl::InvalidArgumentError(absl::StrCat(field.description(), " is not a text field"));
  }
  // Typing appends to the field's current text from its binding: "ab" plus "c" is sent as setText
  // "abc".
  std::string current = (*node)->desc->textBinding->get();
  return actOn((*node)->id, "setText", current + text);
}

// Sets the text to "" in one action, without reading the current text.
absl::Status Driver::clear(const Query& field) { return act(field, "setText", ""); }

absl::Status Driver::search(const std::string& text) {
  runUntilIdle();
  std::vector<const Node*> levels;
  for (const Node* n : scene_->interactiveNodes()) {
    if (n->accepts("search")) levels.push_back(n);
  }
  // Zero fields and two or more are both refused, with the count in the message.
  if (levels.size() != 1) {
    return absl::FailedPreconditionError(
        absl::StrCat(levels.size(), " search fields take input now (one needed)"));
  }
  return actOn(levels.front()->id, "search", text);
}

absl::Status Driver::back() {
  runUntilIdle();
  for (const Node* n : scene_->interactiveNodes()) {
    // The first node in interactiveNodes order that accepts "back" gets it.
    if (n->accepts("back")) return actOn(n->id, "back", "");
  }
  return absl::FailedPreconditionError("no back button takes input now");
}

absl::Status Driver::dismiss() {
  runUntilIdle();
  // Sent to id 0 with no lookup; the scene's perform decides the result.
  return actOn(0, "dismiss", "");
}

absl::Status Driver::closeMenu() {
  runUntilIdle();
  return actOn(0, "closeMenu", "");
}

absl::Status Driver::completeShare(const std::string& activityType) {
  runUntilIdle();
  for (const Node* n : scene_->interactiveNodes()) {
    // Only the first share sheet found is completed.
    if (n->kind == Kind::kShareSheet) return actOn(n->id, "complete", activityType);
  }
  return absl::FailedPreconditionError("no share sheet takes input now");
}

absl::Status Driver::cancelShare() {
  runUntilIdle();
  for (const Node* n : scene_->interactiveNodes()) {
    if (n->kind == Kind::kShareSheet) return actOn(n->id, "cancel", "");
  }
  return absl::FailedPreconditionError("no share sheet takes input now");
}

// Anything other than inactive or background maps to active. Draining before and after lets
// pending work run in the old state and reactions to the change run before returning.
void Driver::setScenePhase(ScenePhase phase) {
  runUntilIdle();
  uikit::UIApplicationState state = uikit::UIApplicationState::kActive;
  if (phase == ScenePhase::kInactive) state = uikit::UIApplicationState::kInactive;
  if (phase == ScenePhase::kBackground) state = uikit::UIApplicationState::kBackground;
  uikit::UIApplication::shared()->setApplicationState(state);
  runUntilIdle();
}

// A URL that fails to parse returns its status before the runtime is run.
absl::Status Driver::openURL(const std::string& url) {
  auto parsed = URL::parse(url);
  if (!parsed.ok()) return parsed.status();
  openURL(*parsed);
  return absl::OkStatus();
}

void Driver::openURL(const URL& url) {
  runUntilIdle();
  uikit::UIApplication::shared()->openURLIntoApp(url);
  runUntilIdle();
}

}  // namespace platform::ui
