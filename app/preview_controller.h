// Shows one file of the vault full size inside the app, whatever its kind: QuickLook's preview
// controller hosted in the declarative tree, for exactly one URL. Its Coordinator, the
// controller's data source, keeps a copy of the value that made it, so a preview once made keeps
// showing its first URL: a presenter that shows another file makes a new preview.
//
// In the tree it is the controller's platform view, described by the item on show: "url", "name"
// and "mimeType" (from the app's type table), and "items" (always 1).
#ifndef APP_PREVIEW_CONTROLLER_H_
#define APP_PREVIEW_CONTROLLER_H_

#include <memory>

#include "app/view_controller_representable.h"
#include "platform/foundation/url.h"
#include "platform/thumbnails/preview_controller.h"
#include "platform/ui/view.h"

struct PreviewController {
  platform::URL url;

  class Coordinator;
  using Controller = platform::thumbnails::QLPreviewController;

  std::shared_ptr<Coordinator> makeCoordinator() const;
  std::shared_ptr<Controller> makeUIViewController(
      const std::shared_ptr<Coordinator>& coordinator) const;
  // Changes nothing.
  void updateUIViewController(Controller&) const {}
  static platform::ui::AnyView platformView(const std::shared_ptr<Controller>& controller);
  platform::ui::AnyView body() const;
};

class PreviewController::Coordinator : public platform::thumbnails::QLPreviewControllerDataSource {
 public:
  explicit Coordinator(PreviewController parent) : parent(std::move(parent)) {}
  // Always 1: paging is impossible.
  int numberOfPreviewItemsInPreviewController(platform::thumbnails::QLPreviewController&) override {
    return 1;
  }
  // parent.url, whatever the index.
  platform::URL previewControllerPreviewItemAtIndex(platform::thumbnails::QLPreviewController&,
                                                    int) override {
    return parent.url;
  }
  PreviewController parent;
};

#endif  // APP_PREVIEW_CONTROLLER_H_
