/*
 * Keeps the process-wide registry behind UIApplicationDelegateProxy: an installed flag, an
 * identifier counter and the ordered interceptor list, all in one mutex-guarded ProxyState.
 * Registering and unregistering work whether or not the proxy is installed, but
 * activeInterceptors() hands out nothing until install() has run. UIApplication calls
 * activeInterceptors() on each delivery and calls the returned interceptors after the app's
 * delegate.
 */
#include "platform/uikit/app_delegate.h"

#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"

namespace platform::uikit {

namespace {

struct ProxyState {
  absl::Mutex mu;
  bool installed ABSL_GUARDED_BY(mu) = false;
  int64_t nextIdentifier ABSL_GUARDED_BY(mu) = 1;
  std::vector<std::pair<std::string, std::shared_ptr<UIApplicationDelegate>>> interceptors
      ABSL_GUARDED_BY(mu);
};

ProxyState& proxyState() {
  // Allocated once and never destroyed, so calls made during static teardown still find it.
  static auto* state = new ProxyState;
  return *state;
}

}  // namespace

void UIApplicationDelegateProxy::install() {
  ProxyState& s = proxyState();
  absl::MutexLock lock(&s.mu);
  s.installed = true;
}

bool UIApplicationDelegateProxy::isInstalled() {
  ProxyState& s = proxyState();
  absl::MutexLock lock(&s.mu);
  return s.installed;
}

std::string UIApplicationDelegateProxy::registerInterceptor(
    std::shared_ptr<UIApplicationDelegate> interceptor) {
  ProxyState& s = proxyState();
  absl::MutexLock lock(&s.mu);
  // Duplicates are found by pointer identity: the same object gets its first identifier back,
  // while a different object of the same class gets a new one.
  for (const auto& [identifier, existing] : s.interceptors) {
    if (existing == interceptor) return identifier;
  }
  // The first registration gets "interceptor-1", the next "interceptor-2"; the counter only grows,
  // so an identifier is not handed out twice.
  std::string identifier = absl::StrCat("interceptor-", s.nextIdentifier++);
  s.interceptors.emplace_back(identifier, std::move(interceptor));
  return identifier;
}

void UIApplicationDelegateProxy::unregisterInterceptor(const std::string& identifier) {
  ProxyState& s = proxyState();
  absl::MutexLock lock(&s.mu);
  // An unknown identifier removes nothing.
  std::erase_if(s.interceptors, [&](const auto& entry) { return entry.first == identifier; });
}

std::vector<std::shared_ptr<UIApplicationDelegate>>
UIApplicationDelegateProxy::activeInterceptors() {
  ProxyState& s = proxyState();
  absl::MutexLock lock(&s.mu);
  std::vector<std::shared_ptr<UIApplicationDelegate>> active;
  // A copy is returned, so callers iterate without the lock, and an interceptor may register or
  // unregister during a delivery without blocking on this mutex.
  if (!s.installed) return active;
  for (const auto& entry : s.interceptors) active.push_back(entry.second);
  return active;
}

void UIApplicationDelegateProxy::resetForTesting() {
  ProxyState& s = proxyState();
  absl::MutexLock lock(&s.mu);
  // The identifier counter is kept, so identifiers issued after a reset do not repeat earlier
  // ones.
  s.installed = false;
  s.interceptors.clear();
}

}  // namespace platform::uikit
