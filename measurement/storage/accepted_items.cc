/*
 * Counts, by kind, the accepted items that were lost. add() credits a count to the field of the
 * item's kind. The operators and larger() combine two tallies field by field, and describe() turns
 * a tally into readable text.
 */
#include "measurement/storage/accepted_items.h"

#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

// A write that carries no item (kNone) leaves every count unchanged. Each other kind adds the full
// `count` to its own field.
void APMLostItems::add(APMAcceptedItem item, uint64_t count) {
  switch (item) {
    case APMAcceptedItem::kNone:
      return;
    case APMAcceptedItem::kEvent:
      events += count;
      return;
    case APMAcceptedItem::kUserProperty:
      userPropertyChanges += count;
      return;
    case APMAcceptedItem::kConditionalUserProperty:
      conditionalUserPropertyChanges += count;
      return;
    case APMAcceptedItem::kOnDeviceValue:
      onDeviceValues += count;
      return;
  }
}

// Field-wise sum. The field order in the brace list must match the declaration order of the
// struct.
APMLostItems APMLostItems::operator+(const APMLostItems& other) const {
  return {events + other.events, userPropertyChanges + other.userPropertyChanges,
          conditionalUserPropertyChanges + other.conditionalUserPropertyChanges,
          onDeviceValues + other.onDeviceValues};
}

APMLostItems APMLostItems::operator-(const APMLostItems& other) const {
  // Saturating subtraction, so an unsigned field never wraps. For example, 3 events minus 5 events
  // gives 0, not a huge number.
  auto less = [](uint64_t a, uint64_t b) { return a > b ? a - b : 0; };
  return {less(events, other.events), less(userPropertyChanges, other.userPropertyChanges),
          less(conditionalUserPropertyChanges, other.conditionalUserPropertyChanges),
          less(onDeviceValues, other.onDeviceValues)};
}

// Field-wise maximum, so each kind of the result may come from a different argument. For example,
// {2,0,0,0} and {1,4,0,0} give {2,4,0,0}.
APMLostItems APMLostItems::larger(const APMLostItems& a, const APMLostItems& b) {
  return {std::max(a.events, b.events), std::max(a.userPropertyChanges, b.userPropertyChanges),
          std::max(a.conditionalUserPropertyChanges, b.conditionalUserPropertyChanges),
          std::max(a.onDeviceValues, b.onDeviceValues)};
}

std::string APMLostItems::describe() const {
  // One row per kind, listed in the order describe() emits them, with the singular and plural
  // wording for each.
  const struct {
    uint64_t count;
    const char* one;
    const char* many;
  } kinds[] = {
      {events, "event", "events"},
      {userPropertyChanges, "user property change", "user property changes"},
      {conditionalUserPropertyChanges, "conditional user property change",
       "conditional user property changes"},
      {onDeviceValues, "on-device value", "on-device values"},
  };
  std::vector<std::string> parts;
  for (const auto& kind : kinds) {
    // Kinds with a zero count are skipped. A tally with nothing lost therefore yields no parts,
    // and StrJoin returns an empty string.
    if (kind.count > 0) {
      // The singular form is used only for exactly 1. For example, 1 gives "1 event" and 2 gives
      // "2 events".
      parts.push_back(absl::StrCat(kind.count, " ", kind.count == 1 ? kind.one : kind.many));
    }
  }
  return absl::StrJoin(parts, " and ");
}
