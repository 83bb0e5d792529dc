// Binding<T>: a two-way reference to a value owned elsewhere (a State, a published property of an
// observable object, another binding). Reading calls the getter, writing the setter; copies refer
// to the same value. A default-made binding is empty: valid() is false and it reads T{} and ignores
// writes.
#ifndef PLATFORM_UI_BINDING_H_
#define PLATFORM_UI_BINDING_H_

#include <functional>
#include <memory>
#include <utility>

namespace platform::ui {

template <class T>
class Binding {
 public:
  Binding() = default;
  Binding(std::function<T()> get, std::function<void(T)> set)
      : get_(std::move(get)), set_(std::move(set)) {}

  // A binding to a value that never changes (writes are ignored).
  static Binding constant(T value) {
    return Binding([value] { return value; }, [](T) {});
  }
  // A binding to a private box, for previews and tests.
  static Binding box(T initial) {
    auto v = std::make_shared<T>(std::move(initial));
    return Binding([v] { return *v; }, [v](T n) { *v = std::move(n); });
  }

  bool valid() const { return static_cast<bool>(get_); }
  T get() const { return get_ ? get_() : T{}; }
  void set(T value) const {
    if (set_) set_(std::move(value));
  }
  T operator*() const { return get(); }

 private:
  std::function<T()> get_;
  std::function<void(T)> set_;
};

}  // namespace platform::ui

#endif  // PLATFORM_UI_BINDING_H_
