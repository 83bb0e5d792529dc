// The test driver: acts as the user on a Scene, through the same Scene::perform() the browser front
// end calls, on the manual dispatch runtime (no sleeps: time moves only when the test says).
//
// Finding. A query matches by visible text (texts, button and field titles, placeholders,
// accessibility labels), by test id (accessibilityIdentifier) or by image name, within the part of
// the window that takes input now (see scene.h). Each match stands for the nearest node around it
// that accepts input (the button around a label), or itself; when several distinct nodes match, the
// query is ambiguous and fails, so tests stay honest. Failures carry an outline of what was there.
//
// Acting. Every action drains the main queue before (so it acts on the current tree) and after (so
// the effect is rendered). Presentation animations take virtual time: settle() lets them finish.
#ifndef PLATFORM_UI_DRIVER_H_
#define PLATFORM_UI_DRIVER_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/dispatch/runtime.h"
#include "platform/ui/environment.h"
#include "platform/ui/node.h"
#include "platform/ui/scene.h"

namespace platform::ui {

struct Query {
  enum class By { kText, kTestId, kImage };
  By by = By::kText;
  std::string value;

  Query(const char* text) : value(text) {}             // NOLINT: text is the usual query
  Query(std::string text) : value(std::move(text)) {}  // NOLINT
  Query(By b, std::string v) : by(b), value(std::move(v)) {}
  std::string description() const;
};
inline Query byText(std::string t) { return Query(Query::By::kText, std::move(t)); }
inline Query byId(std::string id) { return Query(Query::By::kTestId, std::move(id)); }
inline Query byImage(std::string name) { return Query(Query::By::kImage, std::move(name)); }

class Driver {
 public:
  Driver(std::shared_ptr<dispatch::ManualRuntime> runtime, std::shared_ptr<Scene> scene);

  // The unique node `query` stands for, in what takes input now.
  absl::StatusOr<const Node*> find(const Query& query);
  bool exists(const Query& query);
  // Every node that takes input now and matches, before standing in for actionable ancestors.
  // Platform views (Representable) match their type name as text.
  std::vector<const Node*> findAll(const Query& query);

  absl::Status tap(const Query& query);
  absl::Status longPress(const Query& query);
  // Picks an item of the open menu (or a picker option that takes input) by its text.
  absl::Status choose(const std::string& text);
  // Types `text` at the end of a field's text; clear() empties it.
  absl::Status type(const Query& field, const std::string& text);
  absl::Status clear(const Query& field);
  absl::Status submit(const Query& field);
  absl::Status toggle(const Query& query);
  absl::Status search(const std::string& text);
  absl::Status back();
  // Swipes the top sheet away.
  absl::Status dismiss();
  absl::Status closeMenu();
  // Finishes the share sheet on top: with an activity, or cancelled.
  absl::Status completeShare(const std::string& activityType);
  // Any action the matched node accepts, with its value (a platform view's own actions).
  absl::Status perform(const Query& query, const std::string& action,
                       const std::string& value = "");
  absl::Status cancelShare();

  void setScenePhase(ScenePhase phase);
  // Another app opens `url` into this one; an URL that does not parse is refused.
  absl::Status openURL(const std::string& url);
  void openURL(const URL& url);

  size_t runUntilIdle();
  void advance(Duration d);
  // Drains, lets running presentation animations finish, drains again.
  void settle();

  const Snapshot& snapshot() { return scene_->snapshot(); }
  std::string outline();
  const std::shared_ptr<Scene>& scene() const { return scene_; }

 private:
  absl::Status act(const Query& query, const std::string& action, const std::string& value = "");
  absl::Status actOn(int64_t id, const std::string& action, const std::string& value);

  std::shared_ptr<dispatch::ManualRuntime> runtime_;
  std::shared_ptr<Scene> scene_;
};

}  // namespace platform::ui

#endif  // PLATFORM_UI_DRIVER_H_
