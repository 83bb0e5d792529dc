// Where URLs opened into the app end up: the latest is kept in openedURL(), and a registered
// delegate (none is registered in the app) hears of each. No file is imported from an opened URL.
// Main thread.
#ifndef APP_APP_FILE_OPENER_H_
#define APP_APP_FILE_OPENER_H_

#include <memory>
#include <optional>

#include "platform/foundation/url.h"

class AppFileOpenerDelegate {
 public:
  virtual ~AppFileOpenerDelegate() = default;
  virtual void didOpen(const platform::URL& url) = 0;
};

class AppFileOpener {
 public:
  static const std::optional<platform::URL>& openedURL();
  // Replaces the URL, then tells the delegate (when one is set) about the URL now held.
  static void setOpenedURL(std::optional<platform::URL> url);

  // Held weakly.
  static std::shared_ptr<AppFileOpenerDelegate> delegate();
  static void setDelegate(const std::shared_ptr<AppFileOpenerDelegate>& delegate);
};

#endif  // APP_APP_FILE_OPENER_H_
