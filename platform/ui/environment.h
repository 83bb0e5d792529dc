// Environment values: settings that flow down the view tree (the scene phase, environment objects,
// app-defined keys such as the presenting view controller). A key is a static EnvironmentKey<T>
// object; its default is computed on every read where no ancestor set a value, so a default can
// follow the app's current state. Environment objects are kept by their type.
#ifndef PLATFORM_UI_ENVIRONMENT_H_
#define PLATFORM_UI_ENVIRONMENT_H_

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>

#include "platform/ui/observable.h"

namespace platform::ui {

template <class T>
struct EnvironmentKey {
  std::string name;
  std::function<T()> defaultValue;
};

class EnvironmentValues {
 public:
  template <class T>
  T get(const EnvironmentKey<T>& key) const {
    auto it = values_.find(&key);
    if (it != values_.end()) return std::any_cast<T>(it->second);
    return key.defaultValue ? key.defaultValue() : T{};
  }
  template <class T>
  void set(const EnvironmentKey<T>& key, T value) {
    values_[&key] = std::move(value);
  }
  template <class T>
  std::shared_ptr<T> object() const {
    auto it = objects_.find(std::type_index(typeid(T)));
    return it == objects_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  void setObject(std::type_index type, std::shared_ptr<ObservableObject> object) {
    objects_[type] = std::move(object);
  }

 private:
  std::map<const void*, std::any> values_;
  std::map<std::type_index, std::shared_ptr<ObservableObject>> objects_;
};

enum class ScenePhase { kActive, kInactive, kBackground };
const char* name(ScenePhase p);

// The scene's phase; by default it follows the shared application's state.
extern const EnvironmentKey<ScenePhase> scenePhaseKey;

}  // namespace platform::ui

#endif  // PLATFORM_UI_ENVIRONMENT_H_
