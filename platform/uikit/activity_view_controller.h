// The share sheet (UIActivityViewController). It shares nothing by itself: once presented it waits
// for whoever stands for the user (a test through the driver, or the browser front end) to finish
// it with complete(), which dismisses it and then calls the completion handler with what was
// chosen.
#ifndef PLATFORM_UIKIT_ACTIVITY_VIEW_CONTROLLER_H_
#define PLATFORM_UIKIT_ACTIVITY_VIEW_CONTROLLER_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uikit/types.h"
#include "platform/uikit/view_controller.h"

namespace platform::uikit {

// Activity types are strings, as on the platform.
inline constexpr char UIActivityTypeAssignToContact[] = "com.apple.UIKit.activity.AssignToContact";
inline constexpr char UIActivityTypeCopyToPasteboard[] =
    "com.apple.UIKit.activity.CopyToPasteboard";
inline constexpr char UIActivityTypeSaveToCameraRoll[] =
    "com.apple.UIKit.activity.SaveToCameraRoll";

struct UIPopoverPresentationController {
  std::weak_ptr<UIView> sourceView;
  std::optional<CGRect> sourceRect;
};

class UIActivityViewController : public UIViewController {
 public:
  // (activity type or "" when cancelled, completed, returned items, error text or "").
  using CompletionWithItemsHandler = std::function<void(
      const std::string&, bool, const std::vector<std::string>&, const std::string&)>;

  // Items are shared as their descriptions (file URLs as strings).
  UIActivityViewController(std::vector<std::string> activityItems,
                           std::vector<std::string> applicationActivities = {});
  std::string className() const override { return "UIActivityViewController"; }

  const std::vector<std::string>& activityItems() const { return items_; }
  const std::vector<std::string>& excludedActivityTypes() const { return excluded_; }
  void setExcludedActivityTypes(std::vector<std::string> types) { excluded_ = std::move(types); }
  void setCompletionWithItemsHandler(CompletionWithItemsHandler h) { handler_ = std::move(h); }
  UIPopoverPresentationController& popoverPresentationController() { return popover_; }
  const UIPopoverPresentationController& popoverPresentationController() const { return popover_; }

  // The user picked `activityType` (completed true) or cancelled ("" and false). An excluded type
  // is refused (false returned, nothing happens). Dismisses the sheet, then calls the handler.
  bool complete(const std::string& activityType, bool completed);

 private:
  std::vector<std::string> items_;
  std::vector<std::string> excluded_;
  CompletionWithItemsHandler handler_;
  UIPopoverPresentationController popover_;
  bool finished_ = false;
};

// The platform's store-review request. Nothing is shown here: the request is recorded in the shared
// application (UIApplication::reviewRequests()).
class UIWindowScene;
struct SKStoreReviewController {
  static void requestReviewInScene(const std::shared_ptr<UIWindowScene>& scene);
};

}  // namespace platform::uikit

#endif  // PLATFORM_UIKIT_ACTIVITY_VIEW_CONTROLLER_H_
