// Bytes written out by hand in tests: bytes({0x0A, 0x03, 'a', 'b', 'c'}) is the five-byte string.
// Wire-format tests spell their expected encodings this way, tag by tag, beside the message
// definition they follow.
#ifndef TESTING_BYTES_H_
#define TESTING_BYTES_H_

#include <cstdint>
#include <initializer_list>
#include <string>

namespace testing_support {

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  out.reserve(values.size());
  for (int b : values) out += static_cast<char>(b);
  return out;
}

// Wire-form pieces, spelt from the message definition: a varint, a field's key (tag and wire
// type), and a length-delimited field (a string, bytes or a sub-message).
inline std::string varintBytes(uint64_t value) {
  std::string out;
  for (; value >= 0x80; value >>= 7) out += static_cast<char>((value & 0x7F) | 0x80);
  out += static_cast<char>(value);
  return out;
}
inline std::string keyBytes(uint32_t tag, uint32_t wireType) {
  return varintBytes(uint64_t{tag} << 3 | wireType);
}
inline std::string delimitedBytes(uint32_t tag, const std::string& contents) {
  // Appended in place: a chain of temporaries trips GCC 12's overlap check (-Wrestrict).
  std::string out = keyBytes(tag, 2);
  out += varintBytes(contents.size());
  out += contents;
  return out;
}

}  // namespace testing_support

#endif  // TESTING_BYTES_H_
