// down_cast: a static down-cast from a base-class pointer that verifies the object's actual type
// first, and stops the process with "<function>: down_cast failed (actual type = <type>)" when the
// object is not of the target type. Use it where the type is an invariant of the caller (copying
// state between two objects of one concrete class), never to test a type.
#ifndef BASE_CASTS_H_
#define BASE_CASTS_H_

#include <string>
#include <type_traits>
#include <typeinfo>

namespace base {

// The readable form of a type name from std::type_info::name().
std::string Demangle(const char* mangled_name);

// Logs the failed cast of an object of type `actual` in `function` and stops the process.
[[noreturn]] void DownCastFailed(const char* function, const std::type_info& actual);

}  // namespace base

template <typename To, typename From>
To down_cast(From* f) {
  static_assert(std::is_pointer_v<To>, "down_cast converts pointers");
  if (f != nullptr && dynamic_cast<To>(f) == nullptr) {
    ::base::DownCastFailed(__PRETTY_FUNCTION__, typeid(*f));
  }
  return static_cast<To>(f);
}

#endif  // BASE_CASTS_H_
