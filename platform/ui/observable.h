// Observable objects: the reference-type models that screens watch (view models, the popup
// coordinator). A model derives from ObservableObject and declares its published properties as
// Published<T> members initialised with `this`:
//
//   class Counter : public ObservableObject {
//    public:
//     Published<int> count{this, 0};
//   };
//
// Assigning a published property first announces the change on objectWillChange (subscribers run
// synchronously and still read the old value), then stores the new value. Every announcement also
// asks for one render pass (coalesced on the main queue), so the screens show the new value after
// it. Models are held by std::shared_ptr.
#ifndef PLATFORM_UI_OBSERVABLE_H_
#define PLATFORM_UI_OBSERVABLE_H_

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ui/binding.h"

namespace platform::ui {

// Keeps a subscription alive; dropping it (or calling cancel()) ends the subscription.
class Cancellable {
 public:
  Cancellable() = default;
  explicit Cancellable(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Cancellable(Cancellable&& o) noexcept : cancel_(std::exchange(o.cancel_, nullptr)) {}
  Cancellable& operator=(Cancellable&& o) noexcept;
  ~Cancellable() { cancel(); }
  void cancel();

 private:
  std::function<void()> cancel_;
};

class ObjectWillChangePublisher {
 public:
  ObjectWillChangePublisher();
  // Tells subscribers (in subscription order) and asks for a render pass.
  void send();
  [[nodiscard]] Cancellable sink(std::function<void()> subscriber);

 private:
  struct Subscribers;
  std::shared_ptr<Subscribers> subscribers_;
};

class ObservableObject : public std::enable_shared_from_this<ObservableObject> {
 public:
  virtual ~ObservableObject() = default;
  ObjectWillChangePublisher& objectWillChange() { return objectWillChange_; }

 private:
  ObjectWillChangePublisher objectWillChange_;
};

template <class T>
class Published {
 public:
  explicit Published(ObservableObject* owner, T initial = T{})
      : owner_(owner), value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& get() const { return value_; }
  operator const T&() const { return value_; }
  const T* operator->() const { return &value_; }

  // Announces, then stores.
  void set(T value) {
    owner_->objectWillChange().send();
    value_ = std::move(value);
  }
  Published& operator=(T value) {
    set(std::move(value));
    return *this;
  }
  // One announcement, then `change` edits the value in place.
  template <class F>
  void modify(F&& change) {
    owner_->objectWillChange().send();
    change(value_);
  }

 private:
  ObservableObject* owner_;
  T value_;
};

// $object.property: a binding that keeps `object` alive for as long as the binding lives.
template <class Object, class T>
Binding<T> bind(std::shared_ptr<Object> object, Published<T> Object::*member) {
  return Binding<T>([object, member] { return ((*object).*member).get(); },
                    [object, member](T v) { ((*object).*member).set(std::move(v)); });
}

}  // namespace platform::ui

#endif  // PLATFORM_UI_OBSERVABLE_H_
