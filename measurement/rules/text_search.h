// Plain-text search in time linear in the text and the needle.
//
// The standard library's find and rfind compare the needle at each position in turn, so a needle
// that matches but for its last unit costs the text's length times the needle's. A needle of a few
// units is searched that way (at most kAPMPShortNeedle units compared a position); a longer one by
// Knuth, Morris and Pratt's method, which reads each unit of the text at most twice whatever the
// needle, after a table built in the needle's length.
#ifndef MEASUREMENT_RULES_TEXT_SEARCH_H_
#define MEASUREMENT_RULES_TEXT_SEARCH_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

inline constexpr size_t kAPMPShortNeedle = 8;

class APMPTextSearch {
 public:
  static constexpr size_t npos = std::u16string_view::npos;
  enum class Direction { kForward, kBackward };
  // The needle must outlive the search. An empty needle matches nowhere.
  APMPTextSearch(std::u16string_view needle, Direction direction);
  // The first match starting at or after `from`, or npos (kForward).
  size_t find(std::u16string_view text, size_t from) const;
  // The last match that ends at or before `end` (kBackward), or npos.
  size_t findLast(std::u16string_view text, size_t end) const;

 private:
  // The needle's unit at `i` in the direction of the search.
  char16_t unit(size_t i) const { return forward_ ? needle_[i] : needle_[needle_.size() - 1 - i]; }
  std::u16string_view needle_;
  bool forward_;
  // For a long needle: table_[i] is the length of the longest proper prefix of the first i + 1
  // units (in the search's direction) that is also their suffix.
  std::vector<uint32_t> table_;
};

#endif  // MEASUREMENT_RULES_TEXT_SEARCH_H_
