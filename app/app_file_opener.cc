/*
 * Keeps the latest opened URL and a weakly held delegate in function-local statics that are never
 * freed. Setting a non-empty URL tells the delegate if it is still alive; clearing the URL tells
 * no one.
 */
#include "app/app_file_opener.h"

#include <utility>

namespace {

std::optional<platform::URL>& urlSlot() {
  static auto* url = new std::optional<platform::URL>();
  return *url;
}

std::weak_ptr<AppFileOpenerDelegate>& delegateSlot() {
  static auto* delegate = new std::weak_ptr<AppFileOpenerDelegate>();
  return *delegate;
}

}  // namespace

const std::optional<platform::URL>& AppFileOpener::openedURL() { return urlSlot(); }

void AppFileOpener::setOpenedURL(std::optional<platform::URL> url) {
  urlSlot() = std::move(url);
  if (const std::optional<platform::URL>& held = urlSlot()) {
    if (auto d = delegate()) d->didOpen(*held);
  }
}

std::shared_ptr<AppFileOpenerDelegate> AppFileOpener::delegate() { return delegateSlot().lock(); }

void AppFileOpener::setDelegate(const std::shared_ptr<AppFileOpenerDelegate>& delegate) {
  delegateSlot() = delegate;
}
