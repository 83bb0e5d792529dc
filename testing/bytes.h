// Bytes written out by hand in tests: bytes({0x0A, 0x03, 'a', 'b', 'c'}) is the five-byte string.
// Wire-format tests spell their expected encodings this way, tag by tag, beside the message
// definition they follow.
#ifndef TESTING_BYTES_H_
#define TESTING_BYTES_H_

#include <initializer_list>
#include <string>

namespace testing_support {

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  out.reserve(values.size());
  for (int b : values) out += static_cast<char>(b);
  return out;
}

}  // namespace testing_support

#endif  // TESTING_BYTES_H_
