// What the library accepts to store (an event, a user property set or removed, a conditional user
// property set or cleared, an on-device value) and the count of those it lost. A write
// says which item it carries, or none (a bundling pass, housekeeping, a step redone at the next
// occasion); only a failed write that carries one counts it, once, so that the count is of items
// lost, not of transactions that failed.
#ifndef MEASUREMENT_STORAGE_ACCEPTED_ITEMS_H_
#define MEASUREMENT_STORAGE_ACCEPTED_ITEMS_H_

#include <cstdint>
#include <string>

enum class APMAcceptedItem : uint8_t {
  kNone,
  kEvent,
  kUserProperty,             // a set or a removal
  kConditionalUserProperty,  // a set or a clear
  kOnDeviceValue,
};

// Items lost, by kind.
struct APMLostItems {
  uint64_t events = 0;
  uint64_t userPropertyChanges = 0;
  uint64_t conditionalUserPropertyChanges = 0;
  uint64_t onDeviceValues = 0;

  void add(APMAcceptedItem item, uint64_t count = 1);
  uint64_t total() const {
    return events + userPropertyChanges + conditionalUserPropertyChanges + onDeviceValues;
  }
  APMLostItems operator+(const APMLostItems& other) const;
  // Kind by kind; a kind that is smaller in `other` gives 0.
  APMLostItems operator-(const APMLostItems& other) const;
  // Kind by kind, the larger.
  static APMLostItems larger(const APMLostItems& a, const APMLostItems& b);
  bool operator==(const APMLostItems&) const = default;
  // "3 events and 1 user property change", each kind that lost any, in this order; "" when none.
  std::string describe() const;
};

#endif  // MEASUREMENT_STORAGE_ACCEPTED_ITEMS_H_
