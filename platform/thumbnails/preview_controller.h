// QuickLook's preview controller: shows items that its data source names, one at a time. Here it
// shows nothing itself; the declarative layer hosts it as a platform view and describes the item
// on show (its URL, name and MIME type) for a renderer, such as the browser front end, to display.
// Paging moves within the data source's count. Main thread. Real implementation (no drawing).
#ifndef PLATFORM_THUMBNAILS_PREVIEW_CONTROLLER_H_
#define PLATFORM_THUMBNAILS_PREVIEW_CONTROLLER_H_

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/url.h"
#include "platform/uikit/view_controller.h"

namespace platform::thumbnails {

class QLPreviewController;

class QLPreviewControllerDataSource {
 public:
  virtual ~QLPreviewControllerDataSource() = default;
  virtual int numberOfPreviewItemsInPreviewController(QLPreviewController& controller) = 0;
  // A file URL serves as the preview item.
  virtual URL previewControllerPreviewItemAtIndex(QLPreviewController& controller, int index) = 0;
};

class QLPreviewController : public uikit::UIViewController {
 public:
  std::string className() const override { return "QLPreviewController"; }

  // Held weakly, as on the platform.
  std::shared_ptr<QLPreviewControllerDataSource> dataSource() const { return dataSource_.lock(); }
  void setDataSource(const std::shared_ptr<QLPreviewControllerDataSource>& d) { dataSource_ = d; }

  // What the data source says now (0 without one).
  int numberOfItems();
  int currentPreviewItemIndex() const { return index_; }
  // Kept within 0 .. numberOfItems() - 1.
  void setCurrentPreviewItemIndex(int index);
  // The item on show; none without a data source or items.
  std::optional<URL> currentPreviewItem();

 private:
  std::weak_ptr<QLPreviewControllerDataSource> dataSource_;
  int index_ = 0;
};

}  // namespace platform::thumbnails

#endif  // PLATFORM_THUMBNAILS_PREVIEW_CONTROLLER_H_
