/*
 * Turns two screen texts into a short JSON list of line edits, and replays such a list.
 * screenEdits splits both texts at each newline, trims the lines they share at the start and end,
 * and runs a bounded Myers search on the rest. When that search needs more than kMaxEditDistance
 * changes, it drops and resends the whole middle instead. It withholds a list whose estimated JSON
 * size reaches the new text's size. applyScreenEdits walks a list over the old lines and rejoins
 * the result with newlines.
 */
#include "web/screen_diff.h"

#include <algorithm>
#include <cstdint>
#include <functional>

namespace web {

namespace {

// The most changed lines the middle of two screens is searched for: an edit script needs work
// in proportion to the lines times this.
constexpr int kMaxEditDistance = 256;

// Lines are never trimmed, so n newlines give n+1 lines ("x\ny\n" gives "x", "y", ""); that is
// what lets applyScreenEdits rejoin them into the exact text.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// Appends "keep n" / "drop n" / a new line, merging runs.
void keep(nlohmann::json& edits, int64_t n) {
  if (n <= 0) return;
  // Only a count of the same sign at the end is extended: [3] plus keep 2 is [5], but [3, "s"]
  // plus keep 2 is [3, "s", 2].
  if (!edits.empty() && edits.back().is_number_integer() && edits.back().get<int64_t>() > 0) {
    edits.back() = edits.back().get<int64_t>() + n;
  } else {
    edits.push_back(n);
  }
}
void drop(nlohmann::json& edits, int64_t n) {
  if (n <= 0) return;
  if (!edits.empty() && edits.back().is_number_integer() && edits.back().get<int64_t>() < 0) {
    edits.back() = edits.back().get<int64_t>() - n;
  } else {
    edits.push_back(-n);
  }
}

// Myers' shortest edit script between a[0, n) and b[0, m), as edits; false when it needs more
// than kMaxEditDistance changes.
bool shortestEdits(const std::vector<std::string_view>& a, size_t a0, size_t n,
                   const std::vector<std::string_view>& b, size_t b0, size_t m,
                   nlohmann::json& edits) {
  const int N = static_cast<int>(n), M = static_cast<int>(m);
  const int maxD = std::min(N + M, kMaxEditDistance);
  const int offset = maxD + 1;
  // v holds the furthest x reached on each diagonal k = x - y; trace copies v before each round d,
  // so the walk back can replay each choice.
  std::vector<int> v(2 * static_cast<size_t>(maxD) + 3, 0);
  std::vector<std::vector<int>> trace;
  int found = -1;
  for (int d = 0; d <= maxD && found < 0; ++d) {
    trace.push_back(v);
    for (int k = -d; k <= d; k += 2) {
      int x;
      // Comes from diagonal k+1 (an insert, x unchanged) at the lower edge or when k+1 reached
      // further; otherwise from k-1 (a drop, x+1).
      if (k == -d || (k != d && v[offset + k - 1] < v[offset + k + 1])) {
        x = v[offset + k + 1];
      } else {
        x = v[offset + k - 1] + 1;
      }
      int y = x - k;
      while (x < N && y < M && a[a0 + x] == b[b0 + y]) {
        ++x;
        ++y;
      }
      v[offset + k] = x;
      if (x >= N && y >= M) {
        found = d;
        break;
      }
    }
  }
  if (found < 0) return false;
  // Walk back through the trace, collecting the moves, then write them forwards.
  struct Move {
    char kind;  // 'k' keep one, 'd' drop one, 'i' insert b[y]
    int y;
  };
  std::vector<Move> moves;
  int x = N, y = M;
  for (int d = found; d > 0; --d) {
    const std::vector<int>& pv = trace[static_cast<size_t>(d)];
    const int k = x - y;
    int prevK;
    // Replays the forward choice on the v that round d started from; the snake back to that point
    // becomes keeps, then one insert or drop.
    if (k == -d || (k != d && pv[offset + k - 1] < pv[offset + k + 1])) {
      prevK = k + 1;
    } else {
      prevK = k - 1;
    }
    const int prevX = pv[offset + prevK];
    const int prevY = prevX - prevK;
    while (x > prevX && y > prevY) {
      moves.push_back({'k', 0});
      --x;
      --y;
    }
    if (x == prevX) {
      moves.push_back({'i', y - 1});
      --y;
    } else {
      moves.push_back({'d', 0});
      --x;
    }
  }
  while (x > 0 && y > 0) {
    moves.push_back({'k', 0});
    --x;
    --y;
  }
  std::reverse(moves.begin(), moves.end());
  for (const Move& mv : moves) {
    if (mv.kind == 'k') {
      keep(edits, 1);
    } else if (mv.kind == 'd') {
      drop(edits, 1);
    } else {
      edits.push_back(std::string(b[b0 + static_cast<size_t>(mv.y)]));
    }
  }
  return true;
}

}  // namespace

std::optional<nlohmann::json> screenEdits(std::string_view before, std::string_view after) {
  const std::vector<std::string_view> a = linesOf(before), b = linesOf(after);
  size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  size_t suffix = 0;
  // The suffix is capped at what the prefix left, so the two never share a line: "a" against
  // "a\na" gives prefix 1 and suffix 0.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  const size_t n = a.size() - prefix - suffix, m = b.size() - prefix - suffix;
  nlohmann::json edits = nlohmann::json::array();
  keep(edits, static_cast<int64_t>(prefix));
  if (!shortestEdits(a, prefix, n, b, prefix, m, edits)) {
    // shortestEdits appends nothing when it fails, so this fallback follows the prefix's keep
    // directly.
    drop(edits, static_cast<int64_t>(n));
    for (size_t i = 0; i < m; ++i) edits.push_back(std::string(b[prefix + i]));
  }
  keep(edits, static_cast<int64_t>(suffix));
  size_t inserted = 0;
  for (const auto& e : edits) {
    if (e.is_string()) inserted += e.get_ref<const std::string&>().size() + 4;
  }
  // Each new line costs its length plus 4 and each element 16: "a" to "b" gives [-1, "b"], and 5 +
  // 32 = 37 is not below 1, so the result is nullopt.
  if (inserted + 16 * edits.size() >= after.size()) return std::nullopt;
  return edits;
}

std::optional<std::string> applyScreenEdits(std::string_view before, const nlohmann::json& edits) {
  if (!edits.is_array()) return std::nullopt;
  const std::vector<std::string_view> a = linesOf(before);
  std::string out;
  size_t at = 0;
  bool first = true;
  auto line = [&](std::string_view l) {
    if (!first) out += '\n';
    first = false;
    out.append(l.data(), l.size());
  };
  for (const auto& e : edits) {
    if (e.is_string()) {
      line(e.get_ref<const std::string&>());
    } else if (e.is_number_integer()) {
      const int64_t n = e.get<int64_t>();
      const size_t count = static_cast<size_t>(n < 0 ? -n : n);
      // The count is checked before advancing, so [4] on three lines is refused rather than read
      // past the end.
      if (count > a.size() - at) return std::nullopt;
      if (n > 0) {
        for (size_t i = 0; i < count; ++i) line(a[at + i]);
      }
      at += count;
    } else {
      return std::nullopt;
    }
  }
  // Every old line must be kept or dropped: [1] on three lines is refused.
  if (at != a.size()) return std::nullopt;
  return out;
}

}  // namespace web
