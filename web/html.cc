/*
 * Makes text safe for a page by walking it one UTF-8 sequence at a time. sequenceLength checks the
 * sequence at the front, walk turns each ill-formed byte into U+FFFD and hands every piece to a
 * callback, and escapeHtml and sanitizeUtf8 decide what each piece becomes; cssNumber formats
 * numbers for styles.
 */
#include "web/html.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace web {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when there is none.
size_t sequenceLength(std::string_view s) {
  // The caller must pass non-empty text; walk calls only while some is left.
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return 1;
  size_t n;
  uint32_t min;
  uint32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, values past U+10FFFF and surrogates are refused: "\xC0\xBC" decodes to 0x3C,
  // below the two-byte minimum 0x80, so it returns 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

template <class Emit>
void walk(std::string_view text, Emit&& emit) {
  while (!text.empty()) {
    size_t n = sequenceLength(text);
    if (n == 0) {
      // Only one byte is skipped, so each bad byte becomes its own U+FFFD: the two bytes of an
      // overlong '<' give two.
      emit(kReplacement, false);
      text.remove_prefix(1);
      continue;
    }
    emit(text.substr(0, n), n == 1);
    text.remove_prefix(n);
  }
}

}  // namespace

void appendEscapedHtml(std::string& out, std::string_view text) {
  walk(text, [&out](std::string_view piece, bool ascii) {
    if (!ascii) {
      out.append(piece);
      return;
    }
    const char c = piece[0];
    switch (c) {
      case '&':
        out.append("&amp;");
        return;
      case '<':
        out.append("&lt;");
        return;
      case '>':
        out.append("&gt;");
        return;
      case '"':
        out.append("&quot;");
        return;
      case '\'':
        out.append("&#39;");
        return;
      default:
        break;
    }
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') ||
        c == 0x7F) {
      out.append(kReplacement);
      return;
    }
    out.push_back(c);
  });
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscapedHtml(out, text);
  return out;
}

std::string sanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  walk(text, [&out](std::string_view piece, bool ascii) {
    // Unlike escaping, other control characters and markup characters are kept.
    if (ascii && piece[0] == '\0') {
      out.append(kReplacement);
    } else {
      out.append(piece);
    }
  });
  return out;
}

std::string cssNumber(double value) {
  if (!std::isfinite(value)) return "0";
  // Nothing on a page is larger than this; clamping keeps the text short.
  value = std::fmax(-1e6, std::fmin(1e6, value));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  // %.3f always prints a point, so stripping zeros below never reaches the integer digits: 165
  // prints "165.000" and ends as "165".
  std::string s = buffer;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  // -0.0001 prints "-0.000", stripped to "-0", which becomes "0".
  if (s == "-0" || s.empty()) s = "0";
  return s;
}

}  // namespace web
