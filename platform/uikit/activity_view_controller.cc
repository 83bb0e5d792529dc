/*
 * Implements the share sheet's one-shot finish and the store-review request. complete() takes only
 * the first answer that is not excluded, dismisses the sheet and then calls the handler.
 * requestReviewInScene() only counts a request on the shared application.
 */
#include "platform/uikit/activity_view_controller.h"

#include <algorithm>

#include "platform/uikit/application.h"

namespace platform::uikit {

UIActivityViewController::UIActivityViewController(
    std::vector<std::string> activityItems, std::vector<std::string> /*applicationActivities*/)
    : items_(std::move(activityItems)) {
  setModalPresentationStyle(UIModalPresentationStyle::kPageSheet);
}

bool UIActivityViewController::complete(const std::string& activityType, bool completed) {
  // Only the first accepted answer counts; any later call returns false and changes nothing.
  if (finished_) return false;
  // A cancel ("") is never checked against the exclusions.
  if (!activityType.empty() &&
      std::find(excluded_.begin(), excluded_.end(), activityType) != excluded_.end()) {
    return false;
  }
  finished_ = true;
  // Copied into the closure so the dismissal callback does not read this controller's members when
  // it runs.
  auto handler = handler_;
  auto items = items_;
  dismiss(true, [handler, activityType, completed, items] {
    // Items are passed only when completed; a cancel gets an empty list, and the error text is
    // always "".
    if (handler)
      handler(activityType, completed, completed ? items : std::vector<std::string>{}, "");
  });
  return true;
}

void SKStoreReviewController::requestReviewInScene(const std::shared_ptr<UIWindowScene>& scene) {
  // A null scene records nothing.
  if (!scene) return;
  UIApplication::shared()->recordReviewRequest();
}

}  // namespace platform::uikit
