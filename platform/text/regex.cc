#include "platform/text/regex.h"

#include <unicode/parseerr.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "platform/dispatch/clock.h"
#include "platform/text/icu_util.h"
#include "platform/text/unicode.h"

namespace platform::text {

struct Regex::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
  int64_t compile_cost = 0;
  bool back_references = false;
  bool look_behind = false;
  // Whether the pattern tests boundaries around positions (\b, \B, \X).
  bool boundaries = false;
  // The operations a start may run through (see PatternFacts::operations), and the pattern's
  // length, which bounds what a start compares (a literal run is one operation).
  int64_t operations = 0;
  int64_t pattern_length = 0;
  // Whether a repetition's backtracking may be thrown away, so that a start may scan the rest of
  // the text without a counted step (see PatternFacts::scans_dropped), and again at each
  // iteration of a repetition around it.
  bool scans_dropped = false;
  bool dropped_scans_repeated = false;
};

namespace {

constexpr int64_t kMaxUnits = std::numeric_limits<int64_t>::max() / 4;

int64_t saturatingProduct(int64_t a, int64_t b) {
  if (a <= 0 || b <= 0) return 0;
  return a > kMaxUnits / b ? kMaxUnits : a * b;
}

// What a light scan of a pattern finds: its compile cost and what prices its matches.
struct PatternFacts {
  int64_t cost = 0;
  bool back_references = false;
  // Whether it holds a look-behind (or only seems to, in quoted text or a set).
  bool look_behind = false;
  bool boundaries = false;
  // What ICU may run through at each start without saving a state (so without a counted step):
  // every group, repetition, alternative, class, set, escape and anchor is one operation (a run of
  // literal characters is one), and ICU resets a frame slot per group and counter at each start.
  int64_t operations = 0;
  // A repetition inside an atomic group or a look-ahead, or in a group made possessive: ICU's fast
  // loop over a set scans as far as the set goes and saves one state, which the group drops, so
  // the next start scans the same text again without a counted step.
  bool scans_dropped = false;
  // And such a group is repeated, or in a group that is: each state ICU saves for an iteration
  // may come with a scan of the rest of the text.
  bool dropped_scans_repeated = false;
};

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int64_t hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// The code point at `i` of valid UTF-8, and its length.
int64_t decodeUtf8(std::string_view p, size_t& i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(p[k]); };
  const unsigned char b = byte(i);
  size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + len > p.size()) len = p.size() - i;
  int64_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += len;
  return cp;
}

// Reads up to `max_digits` hex digits at `i` (all of them up to '}' when `braced`).
int64_t readHex(std::string_view p, size_t& i, size_t max_digits, bool braced) {
  int64_t value = 0;
  size_t digits = 0;
  while (i < p.size() && isHex(p[i]) && (braced || digits < max_digits)) {
    value = std::min<int64_t>(value * 16 + hexValue(p[i]), 0x10FFFF);
    ++i;
    ++digits;
  }
  if (braced && i < p.size() && p[i] == '}') ++i;
  return value;
}

// Skips a braced argument ({...}) at `i`, if there is one.
void skipBraces(std::string_view p, size_t& i) {
  if (i < p.size() && p[i] == '{') {
    const size_t close = p.find('}', i);
    i = close == std::string_view::npos ? p.size() : close + 1;
  }
}

// Whether the pattern turns `flag` on with an inline flag ("(?i)", "(?mi:").
bool hasInlineFlag(std::string_view p, char flag) {
  for (size_t at = p.find("(?"); at != std::string_view::npos; at = p.find("(?", at + 1)) {
    bool on = false;
    size_t i = at + 2;
    for (; i < p.size() && std::string_view("imsxwu-").find(p[i]) != std::string_view::npos; ++i) {
      if (p[i] == flag) on = true;
    }
    if (on && i < p.size() && (p[i] == ')' || p[i] == ':')) return true;
  }
  return false;
}

bool isClassEscape(char c) {
  return std::string_view("wWsSdDhHvVR").find(c) != std::string_view::npos;
}

bool isAsciiAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Escapes that stand for one known character: \a \e \f \n \r \t, \cX, \0ooo, \x.., \u...., \U.....
// Reads the rest of one at `i` (just past the letter `d`) and returns its code point, or -1 when
// `d` is not one of them.
int64_t characterEscape(std::string_view p, size_t& i, char d) {
  switch (d) {
    case 'a':
      return 0x07;
    case 'e':
      return 0x1B;
    case 'f':
      return 0x0C;
    case 'n':
      return 0x0A;
    case 'r':
      return 0x0D;
    case 't':
      return 0x09;
    case 'c':
      if (i < p.size()) return static_cast<unsigned char>(p[i++]) & 0x1F;
      return 0;
    case '0': {
      int64_t value = 0;
      for (int k = 0; k < 3 && i < p.size() && p[i] >= '0' && p[i] <= '7'; ++k, ++i) {
        value = value * 8 + (p[i] - '0');
      }
      return value;
    }
    case 'x': {
      const bool braced = i < p.size() && p[i] == '{';
      if (braced) ++i;
      return readHex(p, i, 2, braced);
    }
    case 'u':
      return readHex(p, i, 4, false);
    case 'U':
      return readHex(p, i, 8, false);
    default:
      return -1;
  }
}

// What a bracket expression holds, for the one around it: the characters counted from its
// literals and ranges, or `large` when the scan cannot tell how many (a property, a class escape,
// a named character, quoted text, a complemented or large nested set).
struct SetFacts {
  int64_t size = 0;
  bool large = false;
};

// Nested sets deeper than this are not scanned: the pattern is priced at the cap.
constexpr int kMaxScannedSetDepth = 64;

// The cost of closing one set over case: ICU adds the case variants of every character it holds,
// one at a time, at each level of nesting and for each property on its own.
int64_t caseClosureCost(const SetFacts& set) {
  if (set.large || set.size > kRegexCheapCaseClosedSetSize)
    return kRegexCompileUnitsPerCaseClosedSet;
  return kRegexCompileUnitsPerSmallCaseClosedSet + set.size / kRegexCaseClosedCharactersPerUnit;
}

// Scans the bracket expression at `i` (its '['), nested sets and all, and adds its cost: what
// every level costs, and when `case_insensitive` what closing each level (and each property in
// it) over case costs. `free_spacing`: white space in the set is not part of it, so its ranges are
// not counted. A construct the scan does not know prices the pattern at the cap.
SetFacts scanSet(std::string_view p, size_t& i, bool case_insensitive, bool free_spacing, int depth,
                 int64_t& cost) {
  SetFacts facts;
  cost += kRegexCompileUnitsPerSet;
  if (depth > kMaxScannedSetDepth) {
    cost += kMaxRegexCompileUnits;
    i = p.size();
    return {0, true};
  }
  if (i + 1 < p.size() && p[i + 1] == ':') {
    // A property written as a set ("[:L:]", "[:^Any:]"), at the top of the pattern or nested.
    const size_t close = p.find(":]", i + 2);
    if (close == std::string_view::npos) {
      cost += kMaxRegexCompileUnits;
      i = p.size();
      return {0, true};
    }
    i = close + 2;
    cost += kRegexCompileUnitsPerProperty;
    if (case_insensitive) cost += kRegexCompileUnitsPerCaseClosedSet;
    return {0, true};
  }
  ++i;
  bool complemented = false;
  if (i < p.size() && p[i] == '^') {
    complemented = true;
    ++i;
  }
  facts.large = free_spacing;
  int64_t previous = -1;
  bool range = false;
  bool closed = false;
  const auto literal = [&](int64_t cp) {
    if (range && previous >= 0) {
      facts.size += std::max<int64_t>(cp - previous, 0);
      previous = -1;
    } else {
      facts.size += 1;
      previous = cp;
    }
    range = false;
  };
  const auto opaque = [&] {
    facts.large = true;
    previous = -1;
    range = false;
  };
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char d = p[i + 1];
      i += 2;
      if (d == 'p' || d == 'P') {
        skipBraces(p, i);
        cost += kRegexCompileUnitsPerProperty;
        if (case_insensitive) cost += kRegexCompileUnitsPerCaseClosedSet;
        opaque();
      } else if (d == 'N') {
        // A named character: its code point is not worked out here, so a range to or from it
        // may hold anything.
        skipBraces(p, i);
        cost += kRegexCompileUnitsPerNamedCharacter;
        opaque();
      } else if (d == 'Q') {
        const size_t end = p.find("\\E", i);
        i = end == std::string_view::npos ? p.size() : end + 2;
        opaque();
      } else if (isClassEscape(d)) {
        cost += kRegexCompileUnitsPerSet;
        opaque();
      } else if (static_cast<unsigned char>(d) >= 0x80) {
        i -= 1;
        literal(decodeUtf8(p, i));
      } else if (const int64_t cp = characterEscape(p, i, d); cp >= 0) {
        literal(cp);
      } else if (d >= '1' && d <= '9') {
        // In a set, an octal escape (or the digit itself).
        while (i < p.size() && p[i] >= '0' && p[i] <= '7') ++i;
        literal(d);
      } else if (isAsciiAlphanumeric(d)) {
        // Not an escape this scan knows: priced as the costliest thing a pattern may hold.
        cost += kMaxRegexCompileUnits;
        opaque();
      } else {
        literal(static_cast<unsigned char>(d));
      }
    } else if (c == '[') {
      const SetFacts nested = scanSet(p, i, case_insensitive, free_spacing, depth + 1, cost);
      if (nested.large) {
        opaque();
      } else {
        facts.size += nested.size;
        previous = -1;
        range = false;
      }
    } else if (c == ']') {
      ++i;
      closed = true;
      break;
    } else if ((c == '&' || c == '-') && i + 1 < p.size() && p[i + 1] == c) {
      i += 2;
      previous = -1;
      range = false;
    } else if (c == '-' && previous >= 0) {
      range = true;
      ++i;
    } else {
      literal(decodeUtf8(p, i));
    }
  }
  if (!closed) facts.large = true;
  if (case_insensitive) cost += caseClosureCost(facts);
  // A complemented set holds all but a few characters: large for the set around it, whose
  // closure then walks them all.
  if (complemented) facts.large = true;
  return facts;
}

// Whether a group's quantifier at `i` (just past its ')') is possessive: "*+", "++", "?+", "{..}+".
bool possessiveAt(std::string_view p, size_t i) {
  if (i >= p.size()) return false;
  if (p[i] == '*' || p[i] == '+' || p[i] == '?') {
    ++i;
  } else if (p[i] == '{') {
    const size_t close = p.find('}', i);
    if (close == std::string_view::npos) return false;
    i = close + 1;
  } else {
    return false;
  }
  return i < p.size() && p[i] == '+';
}

// Follows a pattern's groups to find a repetition whose backtracking a group throws away: one
// inside an atomic group or a look-ahead, or in a group made possessive. (A look-behind holds no
// unbounded repetition, and ICU counts the states of a bounded one.) And whether such a group is
// itself repeated, or sits in a group that is: then every iteration, each one saved state, may
// scan the rest of the text again.
class DroppedScans {
 public:
  // At a group's '(' or ')', or a repetition ('*', '+', '{'), outside sets, quoting and escapes.
  void see(std::string_view p, size_t i) {
    if (p[i] == '(') {
      const std::string_view head = p.substr(i, 4);
      open_.push_back(
          {head.starts_with("(?>") || head.starts_with("(?=") || head.starts_with("(?!"), false,
           false});
    } else if (p[i] == ')') {
      if (open_.empty()) return;
      const Group group = open_.back();
      open_.pop_back();
      const bool drops =
          group.holds_drop || (group.repeats && (group.drops || possessiveAt(p, i + 1)));
      if (!open_.empty()) {
        open_.back().repeats |= group.repeats;
        open_.back().holds_drop |= drops;
      }
      if (drops) {
        found_ = true;
        if (i + 1 < p.size() && (p[i + 1] == '*' || p[i + 1] == '+' || p[i + 1] == '{')) {
          repeated_ = true;
        }
      }
    } else if (!open_.empty()) {
      open_.back().repeats = true;
    }
  }
  bool found() const { return found_; }
  bool repeated() const { return repeated_; }

 private:
  struct Group {
    bool drops;       // atomic or a look-ahead
    bool repeats;     // holds a repetition, at any depth
    bool holds_drop;  // holds a group that drops a repetition's scans
  };
  std::vector<Group> open_;
  bool found_ = false;
  bool repeated_ = false;
};

// The same, for a free-spacing pattern, whose comments ("# ..." to the end of the line, where the
// flag is on) the scan does not follow: any group that drops what it holds, or any quantifier
// after a group.
bool mayDropScans(std::string_view p) {
  for (const char* head : {"(?>", "(?=", "(?!"}) {
    if (p.find(head) != std::string_view::npos) return true;
  }
  return p.find(')') != std::string_view::npos && p.find('+') != std::string_view::npos;
}

PatternFacts scanPattern(std::string_view p, const RegexOptions& options) {
  PatternFacts facts;
  facts.cost = kRegexCompileUnitsBase + static_cast<int64_t>(p.size()) * kRegexCompileUnitsPerByte;
  if (options.literal) return facts;
  const bool case_insensitive = options.case_insensitive || hasInlineFlag(p, 'i');
  const bool free_spacing = hasInlineFlag(p, 'x');
  DroppedScans dropped;
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (p.substr(i, 3) == "(?#") {
      // A comment.
      const size_t close = p.find(')', i);
      i = close == std::string_view::npos ? p.size() : close + 1;
      continue;
    }
    if (std::string_view("()[{|*+?.^$\\").find(c) != std::string_view::npos) ++facts.operations;
    if (std::string_view("()*+{").find(c) != std::string_view::npos) dropped.see(p, i);
    if (c == '[') {
      scanSet(p, i, case_insensitive, free_spacing, 1, facts.cost);
      continue;
    }
    if (c == '{') {
      // A counted repetition (or a literal brace, priced the same).
      facts.cost += kRegexCompileUnitsPerSet;
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= p.size()) {
      ++i;
      continue;
    }
    const char d = p[i + 1];
    i += 2;
    if (d == 'Q') {
      const size_t end = p.find("\\E", i);
      i = end == std::string_view::npos ? p.size() : end + 2;
    } else if (d == 'p' || d == 'P') {
      skipBraces(p, i);
      facts.cost += kRegexCompileUnitsPerProperty;
      if (case_insensitive) facts.cost += kRegexCompileUnitsPerCaseClosedSet;
    } else if (d == 'N') {
      skipBraces(p, i);
      facts.cost += kRegexCompileUnitsPerNamedCharacter;
    } else if (isClassEscape(d)) {
      facts.cost += kRegexCompileUnitsPerSet * (case_insensitive ? 2 : 1);
    } else if (d == 'b' || d == 'B' || d == 'X') {
      facts.boundaries = true;
      skipBraces(p, i);
    } else if ((d >= '1' && d <= '9') || (d == 'k' && i < p.size() && p[i] == '<')) {
      facts.back_references = true;
    } else if (d == 'G' || d == 'A' || d == 'Z' || d == 'z' || d == 'E' ||
               static_cast<unsigned char>(d) >= 0x80) {
      // Anchors, a stray end of quoting, an escaped non-ASCII character: nothing to build.
    } else if (characterEscape(p, i, d) < 0 && isAsciiAlphanumeric(d)) {
      // Not an escape this scan knows: priced as the costliest thing a pattern may hold.
      facts.cost += kMaxRegexCompileUnits;
    }
  }
  facts.scans_dropped = free_spacing ? mayDropScans(p) : dropped.found();
  facts.dropped_scans_repeated = free_spacing ? facts.scans_dropped : dropped.repeated();
  facts.look_behind =
      p.find("(?<=") != std::string_view::npos || p.find("(?<!") != std::string_view::npos;
  return facts;
}

uint32_t icuFlags(const RegexOptions& options) {
  uint32_t flags = 0;
  if (options.case_insensitive) flags |= UREGEX_CASE_INSENSITIVE;
  if (options.literal) flags |= UREGEX_LITERAL;
  if (options.multiline) flags |= UREGEX_MULTILINE;
  if (options.dot_matches_line_terminators) flags |= UREGEX_DOTALL;
  return flags;
}

// A UText over the caller's text (UTF-8 or UTF-16; native offsets are then bytes or units).
class TextView {
 public:
  explicit TextView(std::string_view text) {
    text_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status_);
  }
  explicit TextView(std::u16string_view text) {
    text_ = utext_openUChars(nullptr, text.data(), static_cast<int64_t>(text.size()), &status_);
  }
  ~TextView() { utext_close(text_); }
  TextView(const TextView&) = delete;
  TextView& operator=(const TextView&) = delete;

  UText* get() const { return text_; }
  UErrorCode status() const { return status_; }

 private:
  UErrorCode status_ = U_ZERO_ERROR;
  UText* text_ = nullptr;
};

absl::Status checkInput(std::string_view text) {
  if (absl::Status s = validateUtf8(text); !s.ok()) return s;
  return checkIcuLength(text.size());
}

absl::Status checkInput(std::u16string_view text) { return checkIcuLength(text.size()); }

absl::Status matchError(UErrorCode status) {
  if (status == U_REGEX_STOPPED_BY_CALLER) {
    return absl::DeadlineExceededError(
        "regular expression matching was stopped: the work budget of this pass is spent");
  }
  if (status == U_REGEX_TIME_OUT) {
    return absl::DeadlineExceededError(
        "regular expression matching took too long and was stopped (U_REGEX_TIME_OUT)");
  }
  return icuError("regular expression matching failed", status);
}

RegexMatch currentMatch(const icu::RegexMatcher& matcher, UErrorCode& status) {
  RegexMatch match;
  match.range = {static_cast<size_t>(matcher.start64(status)),
                 static_cast<size_t>(matcher.end64(status))};
  const int32_t groups = matcher.groupCount();
  for (int32_t g = 1; g <= groups; ++g) {
    const int64_t begin = matcher.start64(g, status);
    if (begin < 0) {
      match.groups.push_back(std::nullopt);
    } else {
      match.groups.push_back(
          TextRange{static_cast<size_t>(begin), static_cast<size_t>(matcher.end64(g, status))});
    }
  }
  return match;
}

thread_local RegexWorkBudget* t_budget = nullptr;

// Why a match was stopped by the layer's own callback.
enum class Stop { kNone, kStepLimit, kBudget, kFuse };

// What ICU's step callback of one match works with.
struct MatchContext {
  RegexWorkBudget* budget = nullptr;
  // Units each counted step costs: weighted by the text length for back-references, and for a
  // look-behind over UTF-8.
  int64_t units_per_step = kRegexWorkUnitsPerStep;
  // The operation's own limit in units when the callback enforces it (weighted steps, charged
  // starts); 0 when ICU's time limit does, or there is none.
  int64_t limit_units = 0;
  int64_t units = 0;
  // Whether each start is charged the text left from it (a pattern whose scans are dropped), and
  // the text's length in its units.
  bool charge_starts = false;
  int64_t text_length = 0;
  Stop stop = Stop::kNone;
};

// Charges `units` of the match's work; false (with the reason) when a limit or the fuse stops it.
// `read_fuse`: read the fuse's clock now rather than once a step's units have been charged.
bool spend(MatchContext& match, int64_t units, bool read_fuse) {
  match.units = std::min(match.units + units, kMaxUnits);
  if (match.budget != nullptr) {
    const bool left = match.budget->charge(units);
    if (match.budget->fuseBlown(read_fuse)) {
      match.stop = Stop::kFuse;
      return false;
    }
    if (!left) {
      match.stop = Stop::kBudget;
      return false;
    }
  }
  if (match.limit_units > 0 && match.units > match.limit_units) {
    match.stop = Stop::kStepLimit;
    return false;
  }
  return true;
}

// ICU calls this once per matching step; stopping it fails the match with
// U_REGEX_STOPPED_BY_CALLER.
UBool countStep(const void* context, int32_t /*steps*/) {
  auto* match = static_cast<MatchContext*>(const_cast<void*>(context));
  return spend(*match, match->units_per_step, true);
}

// ICU calls this before each start of a search after the first, with that start's offset: a
// pattern whose scans are dropped may scan all the text left from there without a counted step.
UBool chargeStart(const void* context, int64_t start) {
  auto* match = static_cast<MatchContext*>(const_cast<void*>(context));
  const int64_t left = std::max<int64_t>(match->text_length - start, 0);
  return spend(*match, saturatingProduct(left, kRegexWorkUnitsPerScannedTextUnit), false);
}

absl::Status fuseError() {
  return absl::DeadlineExceededError(
      "regular expression work was stopped: the processor-time fuse of this pass is blown");
}

absl::Status spentError(const char* what) {
  return absl::DeadlineExceededError(
      absl::StrCat("regular expression not ", what, ": the work budget of this pass is spent"));
}

}  // namespace

RegexWorkBudget::RegexWorkBudget(int64_t steps, CpuFuse* fuse)
    : RegexWorkBudget(RegexWorkUnits{saturatingProduct(steps, kRegexWorkUnitsPerStep)}, fuse) {}

RegexWorkBudget::RegexWorkBudget(RegexWorkUnits units, CpuFuse* fuse)
    : limit_(std::clamp<int64_t>(units.units, 0, kMaxUnits)), fuse_(fuse), outer_(t_budget) {
  t_budget = this;
}

RegexWorkBudget::~RegexWorkBudget() { t_budget = outer_; }

RegexWorkBudget* RegexWorkBudget::current() { return t_budget; }

bool RegexWorkBudget::fits(int64_t units) const {
  for (const RegexWorkBudget* b = this; b != nullptr; b = b->outer_) {
    if (b->used_ >= b->limit_ || units > b->limit_ - b->used_) return false;
  }
  return true;
}

bool RegexWorkBudget::canSpend() const {
  for (const RegexWorkBudget* b = this; b != nullptr; b = b->outer_) {
    if (b->used_ >= b->limit_) return false;
  }
  return true;
}

bool RegexWorkBudget::charge(int64_t units) {
  units = std::clamp<int64_t>(units, 0, kMaxUnits);
  for (RegexWorkBudget* b = this; b != nullptr; b = b->outer_) {
    b->used_ = std::min(b->used_ + units, kMaxUnits);
  }
  return canSpend();
}

bool RegexWorkBudget::fuseBlown(bool read) {
  for (RegexWorkBudget* b = this; b != nullptr; b = b->outer_) {
    if (b->fuse_ == nullptr) continue;
    if (b->fuse_->wasBlown()) return true;
    if (read || b->used_ - b->fuse_read_at_ >= kRegexWorkUnitsPerStep) {
      b->fuse_read_at_ = b->used_;
      if (b->fuse_->blown()) return true;
    }
  }
  return false;
}

void RegexWorkBudget::countRun() {
  for (RegexWorkBudget* b = this; b != nullptr; b = b->outer_) ++b->run_;
}

void RegexWorkBudget::countRefused() {
  for (RegexWorkBudget* b = this; b != nullptr; b = b->outer_) ++b->refused_;
}

namespace {

int64_t minimumCost(const Regex::Compiled& compiled, size_t text_length);

// A matcher at work, for the loops that find one match after another.
struct Matching {
  icu::RegexMatcher& matcher;
  MatchContext& context;
  bool found = false;

  // The next match. A search after a match starts without ICU's progress callback, so such a
  // start is charged here as chargeStart() charges the others.
  bool find(UErrorCode& status) {
    if (found && context.charge_starts && !chargeStart(&context, matcher.end64(status))) {
      if (U_SUCCESS(status)) status = U_REGEX_STOPPED_BY_CALLER;
      return false;
    }
    found = matcher.find(status);
    return found;
  }
};

// Runs `use(matching, status)` with a matcher over `text` that has the options' step limit and
// charges the thread's work budget, if there is one: its minimum before, its steps (and starts
// whose scans are dropped) as counted.
template <typename Text, typename Use>
auto withMatcher(const Regex::Compiled& compiled, const RegexOptions& options, Text text, Use use)
    -> decltype(use(std::declval<Matching&>(), std::declval<UErrorCode&>())) {
  using Result = decltype(use(std::declval<Matching&>(), std::declval<UErrorCode&>()));
  if (absl::Status s = checkInput(text); !s.ok()) return s;
  MatchContext context;
  context.budget = RegexWorkBudget::current();
  // A state ICU saves copies the whole frame of the pattern's groups and counters, so a step of a
  // pattern with many of them costs more; a look-behind moves through UTF-8 slowly; a
  // back-reference compares up to the whole text, and so may a repeated group that drops its
  // scans scan it.
  int64_t weight = 1 + compiled.operations / kRegexOperationsPerStepWeight;
  if (compiled.look_behind && std::is_same_v<Text, std::string_view>) {
    weight = saturatingProduct(weight, kRegexLookBehindUtf8StepWeight);
  }
  if (compiled.back_references) {
    weight = saturatingProduct(
        weight, 1 + static_cast<int64_t>(text.size()) / kRegexBackReferenceTextUnitsPerUnit);
  }
  if (compiled.dropped_scans_repeated) {
    weight = saturatingProduct(weight, 1 + saturatingProduct(static_cast<int64_t>(text.size()),
                                                             kRegexWorkUnitsPerScannedTextUnit));
  }
  context.units_per_step = saturatingProduct(kRegexWorkUnitsPerStep, weight);
  context.charge_starts = compiled.scans_dropped;
  context.text_length = static_cast<int64_t>(text.size());
  const bool weighted = weight > 1;
  if (RegexWorkBudget* budget = context.budget; budget != nullptr) {
    const int64_t minimum = minimumCost(compiled, text.size());
    // A weighted pattern may do a whole weighted step of work before ICU counts it.
    const int64_t reserve = weighted ? context.units_per_step : 0;
    if (budget->fuseBlown(true)) {
      budget->countRefused();
      return fuseError();
    }
    if (!budget->fits(std::min(minimum + reserve, kMaxUnits))) {
      budget->countRefused();
      return spentError("matched");
    }
    budget->countRun();
    budget->charge(minimum);
  }
  ensureIcuReady();
  TextView view(text);
  if (U_FAILURE(view.status())) return icuError("cannot open the text", view.status());
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(compiled.pattern->matcher(status));
  if (U_FAILURE(status)) return icuError("cannot create a regular expression matcher", status);
  matcher->reset(view.get());
  int32_t limit = options.step_limit;
  if ((weighted || compiled.scans_dropped) && limit > 0) {
    // Weighted steps or charged starts: the callbacks apply the limit.
    context.limit_units = saturatingProduct(limit, kRegexWorkUnitsPerStep);
    limit = 0;
  }
  const bool callback = context.budget != nullptr || context.limit_units > 0;
  // ICU counts steps only under a time limit: with a callback there always is one.
  if (callback && limit == 0) limit = std::numeric_limits<int32_t>::max();
  matcher->setTimeLimit(limit, status);
  if (U_FAILURE(status)) return icuError("cannot set the matching limit", status);
  if (callback) {
    matcher->setMatchCallback(&countStep, &context, status);
    if (context.charge_starts) matcher->setFindProgressCallback(&chargeStart, &context, status);
    if (U_FAILURE(status)) return icuError("cannot count the matching work", status);
  }
  Matching matching{*matcher, context};
  Result result = use(matching, status);
  if (!result.ok() && context.stop != Stop::kNone) {
    switch (context.stop) {
      case Stop::kFuse:
        return fuseError();
      case Stop::kBudget:
        return absl::DeadlineExceededError(
            "regular expression matching was stopped: the work budget of this pass is spent");
      default:
        return absl::DeadlineExceededError(
            "regular expression matching took too long and was stopped (step limit)");
    }
  }
  return result;
}

int64_t minimumCost(const Regex::Compiled& compiled, size_t text_length) {
  const int64_t per_unit =
      compiled.boundaries ? kRegexWorkUnitsPerTextUnitAtBoundaries : kRegexWorkUnitsPerTextUnit;
  return std::min(
      kRegexWorkUnitsPerMatch +
          saturatingProduct(static_cast<int64_t>(text_length),
                            per_unit + compiled.pattern_length / kRegexOperationsPerTextUnitUnit),
      kMaxUnits);
}

template <typename Text>
absl::StatusOr<std::optional<RegexMatch>> firstMatchIn(const Regex::Compiled& compiled,
                                                       const RegexOptions& options, Text text) {
  return withMatcher(
      compiled, options, text,
      [](Matching& matching, UErrorCode& status) -> absl::StatusOr<std::optional<RegexMatch>> {
        icu::RegexMatcher& matcher = matching.matcher;
        const bool found = matcher.find(status);
        if (U_FAILURE(status)) return matchError(status);
        if (!found) return std::nullopt;
        RegexMatch match = currentMatch(matcher, status);
        if (U_FAILURE(status)) return matchError(status);
        return match;
      });
}

}  // namespace

Regex::Regex(std::string pattern, RegexOptions options, std::shared_ptr<const Compiled> compiled)
    : pattern_(std::move(pattern)), options_(options), compiled_(std::move(compiled)) {}

absl::StatusOr<Regex> Regex::compile(std::string_view pattern, const RegexOptions& options) {
  ensureIcuReady();
  if (absl::Status s = checkInput(pattern); !s.ok()) return s;
  if (options.step_limit < 0) return absl::InvalidArgumentError("negative regex step limit");
  if (pattern.size() > kMaxRegexPatternLength) {
    return absl::InvalidArgumentError(absl::StrCat("regular expression too long: ", pattern.size(),
                                                   " bytes, at most ", kMaxRegexPatternLength));
  }
  const PatternFacts facts = scanPattern(pattern, options);
  if (facts.cost > kMaxRegexCompileUnits) {
    return absl::InvalidArgumentError(absl::StrCat(
        "regular expression too costly to compile: ", facts.cost, " units, at most ",
        kMaxRegexCompileUnits, " (too many sets or properties, or case-insensitive large sets)"));
  }
  if (RegexWorkBudget* budget = RegexWorkBudget::current(); budget != nullptr) {
    // A compile cannot be stopped once it runs: the fuse is read before each one.
    if (budget->fuseBlown(true)) return fuseError();
    if (!budget->fits(facts.cost)) return spentError("compiled");
    budget->charge(facts.cost);
  }
  const icu::UnicodeString source = icu::UnicodeString::fromUTF8(
      icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size())));
  UParseError parse_error{};
  UErrorCode status = U_ZERO_ERROR;
  auto compiled = std::make_shared<Compiled>();
  compiled->compile_cost = facts.cost;
  compiled->back_references = facts.back_references;
  compiled->look_behind = facts.look_behind;
  compiled->boundaries = facts.boundaries;
  compiled->operations = facts.operations;
  compiled->scans_dropped = facts.scans_dropped;
  compiled->dropped_scans_repeated = facts.dropped_scans_repeated;
  compiled->pattern_length = static_cast<int64_t>(pattern.size());
  compiled->pattern.reset(
      icu::RegexPattern::compile(source, icuFlags(options), parse_error, status));
  if (U_FAILURE(status)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "invalid regular expression \"", absl::string_view(pattern.data(), pattern.size()),
        "\": ", u_errorName(status), " at offset ", parse_error.offset));
  }
  return Regex(std::string(pattern), options, std::move(compiled));
}

absl::StatusOr<Regex> Regex::compileConstant(std::string_view pattern,
                                             const RegexOptions& options) {
  // The thread's budgets are put back however compile() ends.
  struct Outside {
    RegexWorkBudget* const open = std::exchange(t_budget, nullptr);
    ~Outside() { t_budget = open; }
  } outside;
  return compile(pattern, options);
}

int64_t Regex::compileCostOf(std::string_view pattern, const RegexOptions& options) {
  return scanPattern(pattern, options).cost;
}

int64_t Regex::compileCost() const { return compiled_->compile_cost; }

bool Regex::hasBackReferences() const { return compiled_->back_references; }

bool Regex::dropsScans() const { return compiled_->scans_dropped; }

int64_t Regex::minimumMatchCost(size_t text_length) const {
  return minimumCost(*compiled_, text_length);
}

size_t Regex::captureGroupCount() const {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(status));
  return U_SUCCESS(status) ? static_cast<size_t>(matcher->groupCount()) : 0;
}

absl::StatusOr<std::optional<RegexMatch>> Regex::firstMatch(std::string_view text) const {
  return firstMatchIn(*compiled_, options_, text);
}

absl::StatusOr<std::optional<RegexMatch>> Regex::firstMatch(std::u16string_view text) const {
  return firstMatchIn(*compiled_, options_, text);
}

absl::StatusOr<std::vector<RegexMatch>> Regex::allMatches(std::string_view text) const {
  return withMatcher(
      *compiled_, options_, text,
      [](Matching& matching, UErrorCode& status) -> absl::StatusOr<std::vector<RegexMatch>> {
        std::vector<RegexMatch> matches;
        while (matching.find(status)) {
          matches.push_back(currentMatch(matching.matcher, status));
          if (U_FAILURE(status)) break;
        }
        if (U_FAILURE(status)) return matchError(status);
        return matches;
      });
}

absl::StatusOr<bool> Regex::search(std::string_view text) const {
  absl::StatusOr<std::optional<RegexMatch>> match = firstMatch(text);
  if (!match.ok()) return match.status();
  return match->has_value();
}

absl::StatusOr<bool> Regex::matchesEntirely(std::string_view text) const {
  return withMatcher(*compiled_, options_, text,
                     [](Matching& matching, UErrorCode& status) -> absl::StatusOr<bool> {
                       const bool result = matching.matcher.matches(status);
                       if (U_FAILURE(status)) return matchError(status);
                       return result;
                     });
}

absl::StatusOr<bool> Regex::matchesPrefix(std::string_view text) const {
  return withMatcher(*compiled_, options_, text,
                     [](Matching& matching, UErrorCode& status) -> absl::StatusOr<bool> {
                       const bool result = matching.matcher.lookingAt(status);
                       if (U_FAILURE(status)) return matchError(status);
                       return result;
                     });
}

absl::StatusOr<std::string> Regex::replacingAll(std::string_view text,
                                                std::string_view replacement_template) const {
  if (absl::Status s = checkInput(replacement_template); !s.ok()) return s;
  const icu::UnicodeString replacement = icu::UnicodeString::fromUTF8(icu::StringPiece(
      replacement_template.data(), static_cast<int32_t>(replacement_template.size())));
  return withMatcher(
      *compiled_, options_, text,
      [&](Matching& matching, UErrorCode& status) -> absl::StatusOr<std::string> {
        // ICU's replaceAll() drops the time-out of its inner search and returns a partial result
        // as a success, so the loop is written out here.
        icu::RegexMatcher& matcher = matching.matcher;
        icu::UnicodeString result;
        while (matching.find(status)) {
          matcher.appendReplacement(result, replacement, status);
          if (U_FAILURE(status)) break;
        }
        if (status == U_REGEX_TIME_OUT || status == U_REGEX_STOPPED_BY_CALLER) {
          return matchError(status);
        }
        if (U_FAILURE(status)) {
          return absl::InvalidArgumentError(absl::StrCat(
              "cannot replace with \"",
              absl::string_view(replacement_template.data(), replacement_template.size()),
              "\": ", u_errorName(status)));
        }
        matcher.appendTail(result);
        std::string out;
        result.toUTF8String(out);
        return out;
      });
}

}  // namespace platform::text
