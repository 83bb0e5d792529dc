// Per-identity state of views: the members a view value declares for what must outlive one body.
//
//   struct IntroView {
//     EnvironmentObject<PopupCoordinator> popupCoordinator;
//     State<int> currentPage = 0;
//     StateObject<FeedbackViewModel> model{[] { return std::make_shared<FeedbackViewModel>(); }};
//     AnyView body() const;
//   };
//
// Storage is kept by the render pass for each identity (view.h) and found from the member's own
// address inside the live view, so a member works in body, in the actions body creates and in
// copies of the view made while it lives (the copy keeps the storage). A member used outside any
// live view (a view value nobody shows) works on storage of its own, as the original does.
// - State<T>: starts at its initial value once per identity; set() stores and asks for a render.
// - StateObject<T>: its factory runs once per identity, on first use; the object is released when
// the
//   identity leaves the tree; a view that comes back gets a new one.
// - ObservedObject<T>: whatever the parent passes on each pass.
// - EnvironmentObject<T>: the nearest object of type T installed above by .environmentObject();
//   using it where none is installed stops the program with a message naming T.
// - Environment<T>: the value of an EnvironmentKey<T> where the view sits (the key's default
// elsewhere).
// - FocusState<T>: a State<T> meant for .focused().
// Main thread only.
#ifndef PLATFORM_UI_STATE_H_
#define PLATFORM_UI_STATE_H_

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/binding.h"
#include "platform/ui/environment.h"
#include "platform/ui/observable.h"
#include "platform/ui/update.h"

namespace platform::ui {

namespace detail {

// A composite view that is in a tree now: its object's address range, its storage and environment.
struct LiveView {
  const char* base = nullptr;
  size_t size = 0;
  std::map<size_t, std::shared_ptr<void>>* storage = nullptr;
  const EnvironmentValues* environment = nullptr;
};
void registerLiveView(const LiveView& view);
void unregisterLiveView(const void* base);
// The live view whose object holds `member`, or null.
const LiveView* findLiveView(const void* member);
// The storage slot of `member` in its live view, or null when it is in none.
std::shared_ptr<void>* storageSlot(const void* member);
[[noreturn]] void missingEnvironmentObject(const std::string& typeName);
std::string typeNameOf(const std::type_info& info);

}  // namespace detail

template <class T>
class State {
 public:
  State(T initial = T{}) : initial_(std::move(initial)) {}  // NOLINT: `State<int> page = 0;`
  State(const State& o) : initial_(o.initial_), box_(o.box_ ? o.box_ : o.lookup()) {}
  State& operator=(const State& o) {
    initial_ = o.initial_;
    box_ = o.box_ ? o.box_ : o.lookup();
    return *this;
  }

  const T& get() const { return resolve()->value; }
  operator const T&() const { return get(); }  // NOLINT
  const T* operator->() const { return &get(); }
  void set(T value) const {
    resolve()->value = std::move(value);
    scheduleUpdate();
  }
  const State& operator=(T value) const {
    set(std::move(value));
    return *this;
  }
  // $state
  Binding<T> binding() const {
    auto box = resolve();
    return Binding<T>([box] { return box->value; },
                      [box](T v) {
                        box->value = std::move(v);
                        scheduleUpdate();
                      });
  }

 private:
  struct Box {
    T value;
  };
  std::shared_ptr<Box> lookup() const {
    auto* slot = detail::storageSlot(this);
    if (!slot) return nullptr;
    if (!*slot) *slot = std::make_shared<Box>(Box{initial_});
    return std::static_pointer_cast<Box>(*slot);
  }
  const std::shared_ptr<Box>& resolve() const {
    if (!box_) box_ = lookup();
    if (!box_) box_ = std::make_shared<Box>(Box{initial_});
    return box_;
  }

  T initial_;
  mutable std::shared_ptr<Box> box_;
};

template <class T>
using FocusState = State<T>;

template <class T>
class StateObject {
 public:
  using Factory = std::function<std::shared_ptr<T>()>;
  StateObject(Factory make) : make_(std::move(make)) {}  // NOLINT
  StateObject(const StateObject& o) : make_(o.make_), object_(o.object_ ? o.object_ : o.lookup()) {}
  StateObject& operator=(const StateObject& o) {
    make_ = o.make_;
    object_ = o.object_ ? o.object_ : o.lookup();
    return *this;
  }

  const std::shared_ptr<T>& get() const {
    if (!object_) object_ = lookup();
    if (!object_ && make_) object_ = make_();
    return object_;
  }
  T* operator->() const { return get().get(); }
  T& operator*() const { return *get(); }
  template <class V>
  Binding<V> binding(Published<V> T::*member) const {
    return bind(get(), member);
  }

 private:
  std::shared_ptr<T> lookup() const {
    auto* slot = detail::storageSlot(this);
    if (!slot) return nullptr;
    if (!*slot && make_) *slot = std::shared_ptr<T>(make_());
    return std::static_pointer_cast<T>(*slot);
  }

  Factory make_;
  mutable std::shared_ptr<T> object_;
};

template <class T>
class ObservedObject {
 public:
  ObservedObject(std::shared_ptr<T> object = nullptr) : object_(std::move(object)) {}  // NOLINT
  const std::shared_ptr<T>& get() const { return object_; }
  T* operator->() const { return object_.get(); }
  T& operator*() const { return *object_; }
  template <class V>
  Binding<V> binding(Published<V> T::*member) const {
    return bind(object_, member);
  }

 private:
  std::shared_ptr<T> object_;
};

template <class T>
class EnvironmentObject {
 public:
  EnvironmentObject() = default;
  EnvironmentObject(const EnvironmentObject& o) : cached_(o.find()) {}
  EnvironmentObject& operator=(const EnvironmentObject& o) {
    cached_ = o.find();
    return *this;
  }

  // Null where none is installed.
  std::shared_ptr<T> find() const {
    if (auto* live = detail::findLiveView(this); live && live->environment) {
      if (auto o = live->environment->template object<T>()) return o;
    }
    return cached_;
  }
  std::shared_ptr<T> get() const {
    auto o = find();
    if (!o) detail::missingEnvironmentObject(detail::typeNameOf(typeid(T)));
    return o;
  }
  T* operator->() const { return get().get(); }
  T& operator*() const { return *get(); }
  template <class V>
  Binding<V> binding(Published<V> T::*member) const {
    return bind(get(), member);
  }

 private:
  std::shared_ptr<T> cached_;
};

template <class T>
class Environment {
 public:
  explicit Environment(const EnvironmentKey<T>& key) : key_(&key) {}
  Environment(const Environment& o) : key_(o.key_), cached_(o.fromTree()) {}
  Environment& operator=(const Environment& o) {
    key_ = o.key_;
    cached_ = o.fromTree();
    return *this;
  }

  T get() const {
    if (auto v = fromTree()) return *v;
    if (cached_) return *cached_;
    return key_->defaultValue ? key_->defaultValue() : T{};
  }
  operator T() const { return get(); }  // NOLINT

 private:
  std::optional<T> fromTree() const {
    if (auto* live = detail::findLiveView(this); live && live->environment) {
      return live->environment->get(*key_);
    }
    return std::nullopt;
  }

  const EnvironmentKey<T>* key_;
  std::optional<T> cached_;
};

}  // namespace platform::ui

#endif  // PLATFORM_UI_STATE_H_
