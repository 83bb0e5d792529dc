/*
 * Finds a UTF-16 needle in a text, forwards or backwards. Short needles use the standard library;
 * longer ones use a prefix table that the constructor builds over the needle read in the chosen
 * direction. find reads the needle forwards and findLast backwards, so each relies on a table
 * built for its own direction.
 */
#include "measurement/rules/text_search.h"

APMPTextSearch::APMPTextSearch(std::u16string_view needle, Direction direction)
    : needle_(needle), forward_(direction == Direction::kForward) {
  if (needle_.size() <= kAPMPShortNeedle) return;
  table_.assign(needle_.size(), 0);
  // k is the length of the current prefix that is also a suffix. For "aabaa" the table becomes
  // 0,1,0,1,2.
  uint32_t k = 0;
  for (size_t i = 1; i < needle_.size(); ++i) {
    while (k > 0 && unit(i) != unit(k)) k = table_[k - 1];
    if (unit(i) == unit(k)) ++k;
    table_[i] = k;
  }
}

size_t APMPTextSearch::find(std::u16string_view text, size_t from) const {
  const size_t m = needle_.size();
  if (m == 0 || from > text.size() || text.size() - from < m) return npos;
  if (table_.empty()) return text.find(needle_, from);
  size_t k = 0;
  for (size_t i = from; i < text.size(); ++i) {
    const char16_t c = text[i];
    while (k > 0 && c != needle_[k]) k = table_[k - 1];
    // A match ending at i starts at i + 1 - m: with m = 10, a match ending at i = 14 starts at 5.
    if (c == needle_[k] && ++k == m) return i + 1 - m;
  }
  return npos;
}

size_t APMPTextSearch::findLast(std::u16string_view text, size_t end) const {
  const size_t m = needle_.size();
  if (end > text.size()) end = text.size();
  if (m == 0 || end < m) return npos;
  if (table_.empty()) return text.substr(0, end).rfind(needle_);
  // The text from `end` backwards against the needle from its last unit.
  size_t k = 0;
  // Walks back from end - 1 against the needle's last units. When all m units match, i is the
  // first unit of the match, and that index is returned.
  for (size_t i = end; i-- > 0;) {
    const char16_t c = text[i];
    while (k > 0 && c != needle_[m - 1 - k]) k = table_[k - 1];
    if (c == needle_[m - 1 - k] && ++k == m) return i;
  }
  return npos;
}
