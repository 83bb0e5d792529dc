// A property list of a chosen size, for the rows that pin a file-size bound: the largest file it
// admits and the first one past it.
#ifndef TESTING_SIZED_PROPERTY_LIST_H_
#define TESTING_SIZED_PROPERTY_LIST_H_

#include <cstddef>
#include <string>

#include "gtest/gtest.h"
#include "platform/foundation/property_list.h"
#include "platform/foundation/value.h"

namespace testing_support {

// A dictionary whose binary property-list encoding is `bytes` long (64 KiB to 4 GiB): its data
// value "d" takes most of it and its text "s" the last few hundred bytes, so that a suite or a file
// holding just these two keys has that size. Encoded once, to measure: callers check the size
// they rely on.
inline platform::Value::Dictionary dictionaryEncodingTo(size_t bytes) {
  platform::Value::Dictionary d{{"d", platform::Value::Data(bytes - 1000, 0x5A)},
                                {"s", std::string(300, 's')}};
  const absl::StatusOr<std::string> encoded =
      platform::encodePropertyList(platform::Value(d), platform::PropertyListFormat::kBinary);
  EXPECT_TRUE(encoded.ok() && encoded->size() < bytes) << bytes;
  // The text's length stays between 256 and 64 KiB, where one more character is one more byte
  // (and so do the offsets' widths).
  if (encoded.ok()) d["s"] = std::string(300 + bytes - encoded->size(), 's');
  return d;
}

}  // namespace testing_support

#endif  // TESTING_SIZED_PROPERTY_LIST_H_
