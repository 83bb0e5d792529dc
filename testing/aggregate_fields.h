// The members of a plain aggregate (a struct with public members, no constructors), walked in
// declaration order without naming them: tests that must cover every field of a struct (every
// input of a kept answer, every part of a record) derive their rows from the struct itself, so a
// member added tomorrow is walked without anyone writing its row.
//
// The count is what aggregate initialisation takes; a struct the count gets wrong cannot be
// walked at all (a structured binding must name every member, or it does not compile), so a walk
// never leaves a member out silently.
#ifndef TESTING_AGGREGATE_FIELDS_H_
#define TESTING_AGGREGATE_FIELDS_H_

#include <cstddef>
#include <type_traits>
#include <utility>

namespace testing_support {

namespace aggregate_fields_detail {

// Converts to any member type (only in unevaluated initialisations).
struct AnyMember {
  template <typename T>
  operator T&() const&&;
  template <typename T>
  operator T&&() const&&;
};

template <typename T, typename... Members>
constexpr size_t countMembers() {
  if constexpr (requires { T{std::declval<Members>()..., std::declval<AnyMember>()}; }) {
    return countMembers<T, Members..., AnyMember>();
  } else {
    return sizeof...(Members);
  }
}

}  // namespace aggregate_fields_detail

// Whether T is a struct whose members can be walked.
template <typename T>
inline constexpr bool kWalkableAggregate =
    std::is_aggregate_v<T>&& std::is_class_v<T> && !std::is_array_v<T>;

template <typename T>
requires kWalkableAggregate<T>
inline constexpr size_t kAggregateMemberCount = aggregate_fields_detail::countMembers<T>();

// Calls visit(member) for each member of `aggregate`, in declaration order.
template <typename T, typename Visit>
requires kWalkableAggregate<std::remove_const_t<T>>
void forEachMember(T& aggregate, Visit&& visit) {
  constexpr size_t kCount = kAggregateMemberCount<std::remove_const_t<T>>;
  static_assert(kCount >= 1 && kCount <= 20, "walks structs of 1 to 20 members");
  auto each = [&visit](auto&... members) { (visit(members), ...); };
  if constexpr (kCount == 0) {
  } else if constexpr (kCount == 1) {
    auto& [f0] = aggregate;
    each(f0);
  } else if constexpr (kCount == 2) {
    auto& [f0, f1] = aggregate;
    each(f0, f1);
  } else if constexpr (kCount == 3) {
    auto& [f0, f1, f2] = aggregate;
    each(f0, f1, f2);
  } else if constexpr (kCount == 4) {
    auto& [f0, f1, f2, f3] = aggregate;
    each(f0, f1, f2, f3);
  } else if constexpr (kCount == 5) {
    auto& [f0, f1, f2, f3, f4] = aggregate;
    each(f0, f1, f2, f3, f4);
  } else if constexpr (kCount == 6) {
    auto& [f0, f1, f2, f3, f4, f5] = aggregate;
    each(f0, f1, f2, f3, f4, f5);
  } else if constexpr (kCount == 7) {
    auto& [f0, f1, f2, f3, f4, f5, f6] = aggregate;
    each(f0, f1, f2, f3, f4, f5, f6);
  } else if constexpr (kCount == 8) {
    auto& [f0, f1, f2, f3, f4, f5, f6, f7] = aggregate;
    each(f0, f1, f2, f3, f4, f5, f6, f7);
  } else if constexpr (kCount == 9) {
    auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8] = aggregate;
    each(f0, f1, f2, f3, f4, f5, f6, f7, f8);
  } else if constexpr (kCount == 10) {
    auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9] = aggregate;
    each(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9);
  } else if constexpr (kCount == 11) {
    auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10] = aggregate;
    each(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10);
  } else if constexpr (kCount == 12) {
    auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11] = aggregate;
    each(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11);
  } else if constexpr (kCount == 13) {
    auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12] = aggregate;
    each(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12);
  } else if constexpr (kCount == 14) {
    auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13] = aggregate;
    each(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13);
  } else if constexpr (kCount == 15) {
    auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14] = aggregate;
    each(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14);
  } else if constexpr (kCount == 16) {
    auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15] = aggregate;
    each(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15);
  } else if constexpr (kCount == 17) {
    auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16] = aggregate;
    each(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16);
  } else if constexpr (kCount == 18) {
    auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17] =
        aggregate;
    each(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17);
  } else if constexpr (kCount == 19) {
    auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18] =
        aggregate;
    each(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18);
  } else if constexpr (kCount == 20) {
    auto& [f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18,
           f19] = aggregate;
    each(f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19);
  }
}

}  // namespace testing_support

#endif  // TESTING_AGGREGATE_FIELDS_H_
