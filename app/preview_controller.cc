/*
 * Turns a PreviewController value into a hosted QuickLook controller and describes that controller
 * as a platform view. makeCoordinator copies the value into a Coordinator, and
 * makeUIViewController installs that Coordinator as the new controller's data source. platformView
 * reads the controller's current item and item count to build the node's attributes, and body
 * wraps the value for hosting.
 */
#include "app/preview_controller.h"

#include "app/url_extension.h"

namespace ui = platform::ui;

std::shared_ptr<PreviewController::Coordinator> PreviewController::makeCoordinator() const {
  return std::make_shared<Coordinator>(*this);
}

std::shared_ptr<PreviewController::Controller> PreviewController::makeUIViewController(
    const std::shared_ptr<Coordinator>& coordinator) const {
  auto controller = std::make_shared<Controller>();
  controller->setDataSource(coordinator);
  return controller;
}

ui::AnyView PreviewController::platformView(const std::shared_ptr<Controller>& controller) {
  std::vector<ui::Attr> attrs;
  // With no current item, the node carries only "items"; the other three attributes are set only
  // when an item is present.
  if (std::optional<platform::URL> item = controller->currentPreviewItem()) {
    attrs = {{"url", item->string()},
             {"name", item->lastPathComponent()},
             {"mimeType", mimeType(*item)}};
  }
  attrs.push_back({"items", static_cast<int64_t>(controller->numberOfItems())});
  return ui::Representable(controller->className(), std::move(attrs));
}

ui::AnyView PreviewController::body() const {
  return ViewControllerRepresentable<PreviewController>{*this};
}
