/*
 * Implements subscription handles and the change publisher. sink stores a callback under a fresh
 * integer token in a shared map and returns a Cancellable whose closure erases that token. send
 * runs a copy of the map in token order, then asks for a render pass.
 */
#include "platform/ui/observable.h"

#include <map>

#include "platform/ui/update.h"

namespace platform::ui {

Cancellable& Cancellable::operator=(Cancellable&& o) noexcept {
  if (this != &o) {
    cancel();
    cancel_ = std::exchange(o.cancel_, nullptr);
  }
  return *this;
}

void Cancellable::cancel() {
  // The stored closure is cleared before it is called, so a later cancel() or the destructor does
  // nothing.
  if (cancel_) std::exchange(cancel_, nullptr)();
}

struct ObjectWillChangePublisher::Subscribers {
  std::map<int, std::function<void()>> byToken;
  int next = 1;
};

ObjectWillChangePublisher::ObjectWillChangePublisher()
    : subscribers_(std::make_shared<Subscribers>()) {}

void ObjectWillChangePublisher::send() {
  auto copy = subscribers_->byToken;  // a subscriber may cancel itself or subscribe others
  for (auto& [token, f] : copy) f();
  scheduleUpdate();
}

Cancellable ObjectWillChangePublisher::sink(std::function<void()> subscriber) {
  int token = subscribers_->next++;
  subscribers_->byToken.emplace(token, std::move(subscriber));
  // Held weakly, so cancelling after the publisher is destroyed does nothing instead of touching a
  // freed map.
  std::weak_ptr<Subscribers> weak = subscribers_;
  return Cancellable([weak, token] {
    if (auto s = weak.lock()) s->byToken.erase(token);
  });
}

}  // namespace platform::ui
