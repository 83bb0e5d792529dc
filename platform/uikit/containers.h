// Tab bar and page controllers: containers that show one (tabs) or a few (pages) of their child
// controllers. Changing what is shown takes effect at once (which child is in the window); the
// children that come and go appear and disappear when the change's transition ends (the next turn
// of the main queue, or kTransitionDuration for an animated page turn): those left first. Main
// thread only. Real implementation; nothing is drawn.
#ifndef PLATFORM_UIKIT_CONTAINERS_H_
#define PLATFORM_UIKIT_CONTAINERS_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/uikit/view_controller.h"

namespace platform::uikit {

class UITabBarController : public UIViewController {
 public:
  std::string className() const override { return "UITabBarController"; }

  const std::vector<std::shared_ptr<UIViewController>>& viewControllers() const { return tabs_; }
  // Replaces the tabs (null entries and repeats are dropped); the selection stays on the same index
  // when there is one, else on the first tab.
  void setViewControllers(std::vector<std::shared_ptr<UIViewController>> controllers);
  size_t selectedIndex() const { return selected_; }
  // An index past the tabs is ignored.
  void setSelectedIndex(size_t index);
  std::shared_ptr<UIViewController> selectedViewController() const;

 protected:
  bool showsChild(const UIViewController& child) const override;

 private:
  void settle();
  std::vector<std::shared_ptr<UIViewController>> tabs_;
  size_t selected_ = 0;
};

class UIPageViewController : public UIViewController {
 public:
  std::string className() const override { return "UIPageViewController"; }

  // The pages shown now (one, or two side by side).
  const std::vector<std::shared_ptr<UIViewController>>& viewControllers() const { return pages_; }
  void setViewControllers(std::vector<std::shared_ptr<UIViewController>> controllers,
                          bool animated);

 protected:
  bool showsChild(const UIViewController& child) const override;

 private:
  std::vector<std::shared_ptr<UIViewController>> pages_;
};

}  // namespace platform::uikit

#endif  // PLATFORM_UIKIT_CONTAINERS_H_
