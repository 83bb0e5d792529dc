// What a terminal would act on in text a program wrote, read as a terminal reads it, for the rows
// that check what reaches the standard output and error: a C0 control (but the line ends, when
// the text is whole lines) or DEL, a byte that is not part of well-formed UTF-8, or a C1 control
// (U+0080 to U+009F) however it is written.
#ifndef TESTING_TERMINAL_CHECK_H_
#define TESTING_TERMINAL_CHECK_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

// Empty when `text` holds none; else where the first is, with the text around it.
inline std::string firstActedOn(std::string_view text, bool lines = false) {
  auto at = [&](size_t i) {
    const size_t from = i < 20 ? 0 : i - 20;
    return "at " + std::to_string(i) + ": " + std::string(text.substr(from, 40));
  };
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && !(lines && byte == '\n')) || byte == 0x7f) return at(i);
    if (byte < 0x80) {
      ++i;
      continue;
    }
    // Decoded without shortcuts: the code point and whether its encoding is the shortest.
    const size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 0;
    if (length == 0 || byte > 0xf4 || i + length > text.size()) return at(i);
    uint32_t code = byte & (0x7f >> length);
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return at(i);
      code = (code << 6) | (next & 0x3f);
    }
    const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < shortest[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) ||
        code < 0xa0) {
      return at(i);
    }
    i += length;
  }
  return "";
}

}  // namespace testing_support

#endif  // TESTING_TERMINAL_CHECK_H_
