/*
 * Keeps the index within the data source's current count, which is asked afresh on every call; a
 * negative count counts as zero.
 */
#include "platform/thumbnails/preview_controller.h"

#include <algorithm>

namespace platform::thumbnails {

int QLPreviewController::numberOfItems() {
  auto source = dataSource();
  return source ? std::max(0, source->numberOfPreviewItemsInPreviewController(*this)) : 0;
}

void QLPreviewController::setCurrentPreviewItemIndex(int index) {
  index_ = std::clamp(index, 0, std::max(0, numberOfItems() - 1));
}

std::optional<URL> QLPreviewController::currentPreviewItem() {
  auto source = dataSource();
  const int count = numberOfItems();
  if (!source || count == 0) return std::nullopt;
  // The count may have shrunk since the index was set, so the index is clamped to the last item
  // again.
  return source->previewControllerPreviewItemAtIndex(*this, std::min(index_, count - 1));
}

}  // namespace platform::thumbnails
